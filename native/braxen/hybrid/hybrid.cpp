// The Core ML feed-forward hybrid: the one implementation of bx::Hybrid. The Wan and Flash FFNs run
// as compiled Core ML models (one per block, from the asset cache) that read their input from and
// write their output into the surfaces of a BFloat16SurfaceBridge; the Flash windowed attention runs
// on the Metal kernel. The first FFN failure switches every FFN of the session to the device for good,
// the first attention failure the attention, each with one "Braxen " line on standard error.
//
// All operations are called on the restore pass's thread. Each submit_flash queues one task on the
// session's prediction thread (started on first use, kept for the session, so its thread pools are
// made once); a task waits for its pack on the GPU and then predicts under the session's mutex. The
// destructor waits for every task still queued or running.
#include "native/braxen/hybrid/hybrid.h"

#include "native/braxen/hybrid/hybrid_graph_cache.h"
#include "native/braxen/hybrid/hybrid_manifest.h"
#include "native/braxen/flash/metal_attention.h"
#include "native/common/surface_bridge.h"
#include "native/braxen/layers/weights.h"
#include "native/platform/bundle.h"
#include "native/platform/coreml.h"
#include "native/platform/mps.h"
#include "native/platform/os_log.h"
#include "native/platform/process_info.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace bx {
namespace {

namespace fs = std::filesystem;
namespace coreml = omb::platform::coreml;
namespace oslog = omb::platform::os_log;

constexpr const char* kLogSubsystem = "com.quillmend.braxen";

// The text of a failure as the hybrid prints it (libtorch's checks without their backtrace).
std::string message_of(const std::exception& e) {
  if (const auto* c10 = dynamic_cast<const c10::Error*>(&e)) return c10->what_without_backtrace();
  return e.what();
}

// A framework exception as the standard failure the rest of the hybrid handles.
std::runtime_error framework_failure(const coreml::FrameworkException& e) {
  return std::runtime_error(e.reason.value_or("Core ML exception"));
}

// Runs `f`, turning a framework exception into a std::runtime_error.
template <typename F>
auto converting_framework_exceptions(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const coreml::FrameworkException& e) {
    throw framework_failure(e);
  }
}

enum class SetKind { Wan, Flash };

// One set of compiled FFN models: the folder, the activation's channels and the rows of every
// prediction, and the models, loaded on first use.
struct Graphs {
  Graphs(fs::path folder, SetKind kind, const HybridShapes& shapes);

  coreml::ModelRef load(int block);
  at::Tensor input(const at::Tensor& x) const;

  fs::path dir;
  std::int32_t channels = 0;
  std::int32_t tokens = 0;
  std::vector<coreml::ModelRef> models;
};

Graphs::Graphs(fs::path folder, SetKind kind, const HybridShapes& shapes) : dir(std::move(folder)) {
  const bool wan = kind == SetKind::Wan;
  channels = wan ? static_cast<std::int32_t>(shapes.wan.hidden) : 512;
  tokens = wan ? shapes.wan_tokens : shapes.flash_tokens;
  models.resize(static_cast<std::size_t>(wan ? WanDims::blocks : 10));
  detail::check_ffn_set(dir, wan, shapes);
}

coreml::ModelRef Graphs::load(int block) {
  coreml::ModelRef& slot = models.at(static_cast<std::size_t>(block));
  if (slot) return slot;
  coreml::ModelConfiguration configuration;
  configuration.compute_units = coreml::ComputeUnits::CPUAndNeuralEngine;
  coreml::Error error;
  coreml::ModelRef model =
      coreml::Model::load(dir / ("block-" + std::to_string(block) + ".mlmodelc"), configuration, &error);
  if (!model) {
    throw std::runtime_error(error.localized_description.empty() ? "FFN load failed" : error.localized_description);
  }
  const std::vector<std::int64_t> shape{1, channels, 1, tokens};
  const coreml::FeatureDescription* x = model->input("x");
  const coreml::FeatureDescription* y = model->output("y");
  const auto fits = [&](const coreml::FeatureDescription* d) {
    return d != nullptr && d->shape == shape && d->type == coreml::DataType::Float16;
  };
  if (!fits(x) || !fits(y)) throw std::runtime_error("FFN input/output layout mismatch");
  slot = std::move(model);
  return slot;
}

at::Tensor Graphs::input(const at::Tensor& x) const {
  if (x.dim() != 3 || x.size(0) != 1 || x.size(1) < 1 || x.size(1) > tokens || x.size(2) != channels ||
      x.scalar_type() != at::kBFloat16 || x.device() != omb::platform::mps::device()) {
    throw std::runtime_error("FFN activation does not match the compiled input");
  }
  if (x.size(1) == tokens) return x;
  return at::constant_pad_nd(x, {0, 0, 0, tokens - x.size(1)}, 0);
}

// One prediction of `model` from the bridge's input surface straight into its output surface.
void predict(const coreml::Model& model, BFloat16SurfaceBridge& bridge, int block, const oslog::LogRef& log) {
  const coreml::FeatureProvider features{{"x", bridge.input.array}};
  coreml::PredictionOptions options;
  options.output_backings["y"] = bridge.output.array;

  std::uint64_t signpost = oslog::kSignpostIdInvalid;
  if (oslog::signpost_enabled(log)) {
    signpost = oslog::signpost_id_generate(log);
    if (signpost != oslog::kSignpostIdNull && signpost != oslog::kSignpostIdInvalid) {
      oslog::signpost_interval_begin(log, signpost, "BraxFFN", "block=" + std::to_string(block));
    } else {
      signpost = oslog::kSignpostIdInvalid;
    }
  }
  coreml::Error error;
  std::optional<coreml::FeatureProvider> result = model.predict(features, options, &error);
  if (signpost != oslog::kSignpostIdInvalid) oslog::signpost_interval_end(log, signpost, "BraxFFN", "");
  if (!result) {
    throw std::runtime_error(error.localized_description.empty() ? "FFN prediction failed"
                                                                 : error.localized_description);
  }
  const coreml::MultiArrayRef& backing = bridge.output.array;
  const auto found = result->find("y");
  const coreml::MultiArrayRef y = found == result->end() ? nullptr : found->second;
  const bool compatible =
      y && y->shape() == backing->shape() && y->data_type() == backing->data_type() &&
      (y == backing || (y->pixel_buffer() && backing->pixel_buffer() &&
                        y->pixel_buffer()->io_surface() == backing->pixel_buffer()->io_surface()));
  if (!compatible) throw std::runtime_error("FFN returned an incompatible output surface");
}

// The prediction's result out of the output surface, as the first n rows of a tensor like `padded`.
at::Tensor restore(BFloat16SurfaceBridge& bridge, const at::Tensor& padded, std::int64_t n) {
  at::Tensor out = at::empty(padded.sizes(), padded.options());
  bridge.encode(out, /*pack=*/false);
  return n == out.size(1) ? out : out.narrow(1, 0, n);
}

// One thread running submitted tasks in submission order. It starts with the first task and takes
// libtorch's thread settings once; destruction runs what is still queued, then joins.
class TaskThread {
 public:
  TaskThread() = default;
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;
  ~TaskThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Throws std::system_error when the thread cannot be started.
  std::shared_future<void> submit(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    std::shared_future<void> done = task.get_future().share();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
      queue_.push_back(std::move(task));
    }
    changed_.notify_all();
    return done;
  }

 private:
  void loop() {
    // A fresh thread: take libtorch's thread settings, not OpenMP's default team.
    at::init_num_threads();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !queue_.empty() || stop_; });
      if (queue_.empty()) return;  // stopped with nothing left to run
      std::packaged_task<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();  // stores the exception, if any, in the task's future
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::packaged_task<void()>> queue_;  // guarded by mutex_
  bool stop_ = false;                              // guarded by mutex_
  std::thread thread_;
};

class Session final : public Hybrid {
 public:
  Session(const fs::path& dir, const HybridShapes& shapes)
      : wan(dir / "wan", SetKind::Wan, shapes),
        flash(dir / "flash", SetKind::Flash, shapes),
        wan_log(oslog::create(kLogSubsystem, "wan-ffn")),
        flash_log(oslog::create(kLogSubsystem, "flash-ffn")) {}

  ~Session() override {
    // Predictions still running use the bridges and the models: let them finish first.
    for (const std::shared_future<void>& task : in_flight) {
      if (task.valid()) task.wait();
    }
    std::fprintf(stderr, "Braxen hybrid completed predictions wan=%zu flash=%zu mps_fallback=%d\n",
                 wan_predictions, flash_predictions, ffn_disabled ? 1 : 0);
  }

  at::Tensor wan_ffn(const at::Tensor& x, int block) override {
    return synchronous(x, block, wan, wan_bridge, wan_log, wan_predictions);
  }

  at::Tensor flash_ffn(const at::Tensor& x, int block) override {
    // Slot 0's surfaces still belong to a submission whose result has not been taken.
    if (slot_pending[0]) return at::Tensor();
    return synchronous(x, block, flash, flash_bridges[0], flash_log, flash_predictions);
  }

  std::function<at::Tensor()> submit_flash(const at::Tensor& x, int block, unsigned slot) override;

  at::Tensor local_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, int h, int w,
                             bool condition) override {
    if (!attention_enabled) return at::Tensor();
    try {
      return converting_framework_exceptions([&] { return metal_local_attention(q, k, v, h, w, condition); });
    } catch (const std::exception& e) {
      attention_enabled = false;
      std::fprintf(stderr, "Braxen attention using MPS SDPA: %s\n", message_of(e).c_str());
      return at::Tensor();
    }
  }

 private:
  at::Tensor synchronous(const at::Tensor& x, int block, Graphs& graphs,
                         std::unique_ptr<BFloat16SurfaceBridge>& bridge, const oslog::LogRef& log,
                         std::size_t& counter) {
    if (ffn_disabled) return at::Tensor();
    try {
      return converting_framework_exceptions([&] {
        const at::Tensor padded = graphs.input(x);
        const coreml::ModelRef model = graphs.load(block);
        if (!bridge) bridge = std::make_unique<BFloat16SurfaceBridge>(graphs.tokens, graphs.channels);
        bridge->pack(padded);
        predict(*model, *bridge, block, log);
        at::Tensor out = restore(*bridge, padded, x.size(1));
        ++counter;
        return out;
      });
    } catch (const std::exception& e) {
      disable(e);
      return at::Tensor();
    }
  }

  // The first FFN failure: one line, every FFN of both sets on the device from now on.
  void disable(const std::exception& e) {
    if (ffn_disabled) return;
    std::fprintf(stderr, "Braxen FFNs falling back to MPS: %s\n", message_of(e).c_str());
    ffn_disabled = true;
    wan.models.clear();
    flash.models.clear();
  }

 public:
  Graphs wan;
  Graphs flash;
  std::unique_ptr<BFloat16SurfaceBridge> wan_bridge;
  std::array<std::unique_ptr<BFloat16SurfaceBridge>, 4> flash_bridges;
  std::mutex mutex;
  bool ffn_disabled = false;
  bool attention_enabled = true;
  std::size_t wan_predictions = 0;
  std::size_t flash_predictions = 0;
  oslog::LogRef wan_log;
  oslog::LogRef flash_log;
  // Slots whose submission's result has not been taken yet, and the tasks that may still run.
  std::array<bool, 4> slot_pending{};
  std::vector<std::shared_future<void>> in_flight;
  // Declared last: it ends first, after the destructor has waited for its tasks.
  TaskThread predictions;
};

// Marks a slot pending for as long as its submission's function (any copy of it) lives and has not
// yielded its result.
class SlotClaim {
 public:
  SlotClaim(Session& session, unsigned slot) : session_(&session), slot_(slot) {
    session_->slot_pending[slot_] = true;
  }
  ~SlotClaim() { release(); }
  SlotClaim(const SlotClaim&) = delete;
  SlotClaim& operator=(const SlotClaim&) = delete;
  void release() {
    if (session_ != nullptr) session_->slot_pending[slot_] = false;
    session_ = nullptr;
  }

 private:
  Session* session_;
  unsigned slot_;
};

std::function<at::Tensor()> Session::submit_flash(const at::Tensor& x, int block, unsigned slot) {
  if (ffn_disabled) return {};
  try {
    return converting_framework_exceptions([&]() -> std::function<at::Tensor()> {
      at::Tensor padded = flash.input(x);
      coreml::ModelRef model = flash.load(block);
      if (slot >= flash_bridges.size()) throw std::out_of_range("array::at");
      std::unique_ptr<BFloat16SurfaceBridge>& owned = flash_bridges[slot];
      if (!owned) owned = std::make_unique<BFloat16SurfaceBridge>(flash.tokens, flash.channels);
      BFloat16SurfaceBridge* bridge = owned.get();
      const std::shared_future<void> packed = bridge->enqueue_pack(padded);

      // Finished tasks need no waiting at destruction any more.
      in_flight.erase(std::remove_if(in_flight.begin(), in_flight.end(),
                                     [](const std::shared_future<void>& f) {
                                       return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                                     }),
                      in_flight.end());
      std::shared_future<void> task;
      try {
        task = predictions.submit([this, model, bridge, block, packed] {
          packed.get();
          const std::lock_guard<std::mutex> lock(mutex);
          converting_framework_exceptions([&] { predict(*model, *bridge, block, flash_log); });
        });
      } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
      }
      in_flight.push_back(task);

      auto claim = std::make_shared<SlotClaim>(*this, slot);
      const std::int64_t n = x.size(1);
      return [this, task, bridge, padded, n, claim]() -> at::Tensor {
        claim->release();
        try {
          return converting_framework_exceptions([&] {
            task.get();
            at::Tensor out = restore(*bridge, padded, n);
            ++flash_predictions;
            return out;
          });
        } catch (const std::exception& e) {
          disable(e);
          return at::Tensor();
        }
      };
    });
  } catch (const std::exception& e) {
    disable(e);
    return {};
  }
}

// Whether `name` is an INT8 weight-only layer of the checkpoint: a scale and an I8 weight.
bool packed(const Weights& weights, const std::string& name) {
  if (!weights.contains(name + ".weight_scale") || !weights.contains(name + ".weight")) return false;
  return weights.header.at(name + ".weight").at("dtype") == "I8";
}

}  // namespace

std::unique_ptr<Hybrid> Hybrid::open(const fs::path& model_dir, const Weights& wan, const Weights& flash,
                                     int pad_h, int pad_w, const HybridShapes& shapes,
                                     const std::function<bool()>& cancel) {
  if (!packed(wan, "blocks.0.ffn.net.0.proj") || !packed(flash, "backbone.blocks.0.feed_forward.gate_up_proj")) {
    return nullptr;
  }
  if (pad_h < 8 || pad_w < 8 || pad_h % 8 != 0 || pad_w % 8 != 0 ||
      static_cast<std::int64_t>(pad_h / 8) * (pad_w / 8) > shapes.wan_tokens) {
    std::fprintf(stderr, "Braxen INT8 using MPS for padded geometry %dx%d\n", pad_w, pad_h);
    return nullptr;
  }
  if (!omb::platform::process_info::is_operating_system_at_least({15, 0, 0})) {
    std::fprintf(stderr, "Braxen INT8 using MPS: hybrid requires Apple Silicon and macOS 15+\n");
    return nullptr;
  }
  try {
    return converting_framework_exceptions([&]() -> std::unique_ptr<Hybrid> {
      const std::vector<coreml::ComputeDevice> devices = coreml::available_compute_devices();
      if (std::find(devices.begin(), devices.end(), coreml::ComputeDevice::NeuralEngine) == devices.end()) {
        throw std::runtime_error("Core ML has no available Neural Engine");
      }
      const fs::path resources = omb::platform::Bundle::main().resource_path();
      std::error_code ec;
      if (resources.empty() || !fs::is_directory(resources / "BraxenANE", ec)) {
        throw std::runtime_error("missing bundle resources");
      }
      const fs::path dir = braxen::PrepareHybridGraphs(resources / "BraxenANE", model_dir, cancel);
      return std::make_unique<Session>(dir, shapes);
    });
  } catch (const braxen::HybridCacheCancelled&) {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Braxen INT8 using MPS: %s\n", message_of(e).c_str());
    return nullptr;
  }
}

}  // namespace bx
