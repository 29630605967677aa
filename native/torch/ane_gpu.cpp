// Resident package qualification, hybrid model package validation, the hybrid backend's Core ML
// calls and its operators.
#include "native/torch/ane_gpu.h"

#include "native/common/surface_bridge.h"
#include "native/platform/coreml.h"
#include "native/platform/mps.h"
#include "native/platform/os_log.h"
#include "native/platform/process_info.h"
#include "native/torch/package_manifest.h"
#include "native/torch/resident_digests.h"
#include "native/common/w8_linear.h"

#include <torch/script.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace omb::torch_backend {
namespace {

// Being noreturn, it can end a branch that yields no value: output_height reads its optional
// straight after calling it.
[[noreturn]] void unqualified_geometry() {
  throw std::invalid_argument(
      "Ombrel2 resident inference requires the qualified 4:3 INT8 graph package");
}

// `output_height` as a 32-bit integer (512 when absent). A number no 32-bit integer holds is no
// qualified geometry: converting it would wrap (4294967808 to 512).
int output_height(const nlohmann::json& manifest) {
  // An absent key and an unusable value are kept apart: the first counts as 512 and qualifies, the
  // second is refused.
  const auto it = manifest.find("output_height");
  if (it == manifest.end()) return 512;
  const std::optional<int> value = int32_value(*it);
  if (!value) unqualified_geometry();
  return *value;
}

}  // namespace

nlohmann::json ane_gpu::read_json(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("Missing Ombrel2 hybrid manifest: " + file.string());
  // Malformed text throws the library's parse error, and a comment in the file counts as
  // malformed.
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

void ane_gpu::validate_graphs(const std::filesystem::path& package, bool hybrid) {
  const nlohmann::json manifest = read_json(package / "manifest.json");
  // A missing external_weights reads as false and is refused, while a missing key read with at()
  // throws the JSON library's own error. The widths fit a 4:3 frame: 512 * 4 / 3 is 682 after
  // truncation, and the padded 688 divides by 8 into the 86 latent columns that begin_tile
  // expects.
  if (!manifest.value("external_weights", false) || manifest.at("frames") != nlohmann::json::array({1}) ||
      manifest.at("height") != 512 || output_height(manifest) != 512 ||
      manifest.at("padded_width") != 688 || manifest.at("output_width") != 682)
    unqualified_geometry();

  const ResidentDigests& d = resident_digests();
  // One row per graph file. Encode and decode share the VAE weights, and postprocess has the same
  // digests in both variants, so `hybrid` changes the graph digest of the first three rows and no
  // weights digest.
  const struct {
    const char* file;
    const char* graph;
    const char* weights;
  } rows[] = {
      {"encode-1.pt", hybrid ? d.encode_hybrid : d.encode_gpu, d.vae_weights},
      {"dit-1.pt", hybrid ? d.dit_hybrid : d.dit_gpu, d.dit_weights},
      {"decode-1.pt", hybrid ? d.decode_hybrid : d.decode_gpu, d.vae_weights},
      {"postprocess.pt", d.postprocess, d.postprocess_weights},
  };
  const nlohmann::json& files = manifest.at("files");
  for (const auto& row : rows) {
    const nlohmann::json& record = files.at(row.file);
    // The JSON value is compared with the text of the digest, not with its pointer. The first row
    // that differs is the one named in the error.
    if (record.at("sha256") != row.graph || record.at("weights").at("sha256") != row.weights)
      throw std::invalid_argument(std::string("Unqualified Ombrel2 resident graph: ") + row.file);
  }
}

namespace {

namespace coreml = platform::coreml;
namespace fs = std::filesystem;
using Shape = std::vector<std::int64_t>;

constexpr std::int64_t kWidth = 2560;
// The compiled models take a fixed number of rows: 944 for an FFN, 1376 for an attention
// projection. Shorter inputs stay on the GPU, and rows past the count are computed there as a
// tail. validate_models requires the same numbers as "tokens" in the packages, so a change here
// needs new models.
constexpr std::int64_t kFfnRows = 944;
constexpr std::int64_t kProjectionRows = 1376;
// Three times kWidth: 3 * 2560 = 7680.
constexpr std::int64_t kQkvOutputs = 7680;
constexpr std::int64_t kBlocks = 32;

// The sorted values of a "blocks" list; a value that is not an integer is refused by the JSON library
// (0.5 would otherwise be truncated to 0).
std::vector<std::int64_t> sorted_blocks(const nlohmann::json& value) {
  if (!value.is_array()) return value.get<std::vector<std::int64_t>>();  // the library's type error
  std::vector<std::int64_t> blocks;
  for (const nlohmann::json& block : value) {
    if (!block.is_number_integer())
      throw nlohmann::json::type_error::create(302, "type must be integer, but is " +
                                                        std::string(block.type_name()), &block);
    blocks.push_back(block.get<std::int64_t>());
  }
  // Duplicates are kept, so comparing the result with 0 to 31 refuses a repeated block as well as
  // a missing one.
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

// Runs `body`, turning a framework exception into std::runtime_error with its reason.
template <typename F>
auto framework_guarded(F&& body) -> decltype(body()) {
  // Exceptions of other types, such as those of TORCH_CHECK, pass through unchanged.
  try {
    return body();
  } catch (const coreml::FrameworkException& e) {
    throw std::runtime_error(e.reason ? *e.reason : std::string("Core ML exception"));
  }
}

std::string description_or(const coreml::Error& error, const char* fallback) {
  return error.localized_description.empty() ? std::string(fallback) : error.localized_description;
}

// Loads a compiled model for the CPU and Neural Engine and checks its "x" and "y" interfaces.
coreml::ModelRef load(const fs::path& model, const Shape& input_shape, const Shape& output_shape) {
  coreml::ModelConfiguration configuration;
  // Leaves the GPU out of the model's choices; the operators give it the tail rows meanwhile.
  configuration.compute_units = coreml::ComputeUnits::CPUAndNeuralEngine;
  const std::string name = model.filename().string();
  coreml::Error error;
  coreml::ModelRef loaded = coreml::Model::load(model, configuration, &error);
  if (!loaded) throw std::runtime_error(name + ": " + description_or(error, "Core ML model load failed"));
  const coreml::FeatureDescription* x = loaded->input("x");
  const coreml::FeatureDescription* y = loaded->output("y");
  // The null tests come first because the shapes and types are read through these pointers. The
  // shapes must match exactly, since the callers bind buffers of that size without asking the
  // model again.
  if (!x || !y || x->shape != input_shape || y->shape != output_shape ||
      x->type != coreml::DataType::Float16 || y->type != coreml::DataType::Float16)
    throw std::runtime_error("Invalid Ombrel2 Core ML interface: " + name);
  return loaded;
}

// One prediction. With a backing, the result must lie in the backing's surface.
coreml::MultiArrayRef predict(const coreml::Model& model, const coreml::MultiArrayRef& input,
                              const coreml::MultiArrayRef& backing) {
  if (!input) throw std::runtime_error("Core ML input binding failed");
  const coreml::FeatureProvider features{{"x", input}};
  coreml::PredictionOptions options;
  // Asks the framework to write "y" straight into the caller's surface. Without a backing it
  // allocates the result itself, as the VAE tiles have it do.
  if (backing) options.output_backings["y"] = backing;
  coreml::Error error;
  std::optional<coreml::FeatureProvider> outputs = model.predict(features, options, &error);
  if (!outputs) throw std::runtime_error(description_or(error, "Core ML prediction failed"));
  const auto it = outputs->find("y");
  if (it == outputs->end() || !it->second || it->second->data_type() != coreml::DataType::Float16)
    throw std::runtime_error("Invalid Ombrel2 Core ML output");
  coreml::MultiArrayRef y = it->second;
  if (!backing) return y;
  // The framework may return a new array object around the same surface, so identity of the
  // objects is not required. Both pixel buffers must exist before their surfaces are compared.
  const bool same_surface = y->pixel_buffer() && backing->pixel_buffer() &&
                            y->pixel_buffer()->io_surface() == backing->pixel_buffer()->io_surface();
  // ffn() and project() ignore the returned array and read their bridge's output surface. A result
  // placed elsewhere would leave them with stale data from an earlier prediction, so it is an
  // error.
  if (y->shape() != backing->shape() || (y != backing && !same_surface))
    throw std::runtime_error("Ombrel2 Core ML prediction did not use the bound output surface");
  return y;
}

// A signpost interval on the backend's log; ended only by end(), so a failing operator leaves it open.
class Interval {
 public:
  Interval(const platform::os_log::LogRef& log, const char* name, const std::string& message)
      : log_(log), name_(name), id_(platform::os_log::signpost_id_generate(log)) {
    if (valid()) platform::os_log::signpost_interval_begin(log_, id_, name_, message);
  }
  void end() {
    if (valid()) platform::os_log::signpost_interval_end(log_, id_, name_, "");
  }

 private:
  bool valid() const {
    return id_ != platform::os_log::kSignpostIdInvalid && id_ != platform::os_log::kSignpostIdNull &&
           platform::os_log::signpost_enabled(log_);
  }
  // The log is held by value, so an interval on the tile thread has its own reference. The name is
  // a bare pointer and must outlive the interval; the callers pass string literals.
  platform::os_log::LogRef log_;
  const char* name_;
  std::uint64_t id_;
};

std::string format(const char* pattern, long long a, long long b = 0) {
  char text[64];
  // Patterns must use %lld. With a one-number pattern the surplus argument is ignored, and text
  // beyond 63 characters is cut.
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

// An undefined tensor has no device to ask for, hence the order of the two tests.
bool on_device(const at::Tensor& t) { return t.defined() && t.device() == platform::mps::device(); }

// Computes down(silu(gate(x)) * up(x)) without biases. ffn() uses it for whole short inputs and
// for the rows beyond the model's 944, so its result has to match what the compiled block
// computes.
at::Tensor gpu_ffn(const at::Tensor& x, const at::Tensor& gate, const at::Tensor& up,
                   const at::Tensor& down) {
  at::Tensor g = w8_linear(x, gate, std::nullopt);
  g = at::silu(g);
  const at::Tensor u = w8_linear(x, up, std::nullopt);
  return w8_linear(g * u, down, std::nullopt);
}

// One VAE tile prediction, on the tile task's thread.
at::Tensor predict_tile(const coreml::ModelRef& model, const at::Tensor& left, bool decode,
                        const platform::os_log::LogRef& log) {
  // An exception thrown in here is stored in the future and rethrown when finish_tile collects the
  // tile.
  return framework_guarded([&] {
    Interval interval(log, "OmbrelVAE", format("decode=%lld", decode ? 1 : 0));
    // Channels and side length of the input, then of the output. The sides differ by a factor of
    // 8: decoding turns 16 x 64 x 64 into 3 x 512 x 512, encoding turns 3 x 512 x 512 into 32 x 64
    // x 64.
    const std::int64_t ch = decode ? 16 : 3, s = decode ? 64 : 512;
    const std::int64_t oc = decode ? 3 : 32, o = decode ? 512 : 64;
    coreml::Error error;
    // The array borrows the tensor's memory without copying. The release callback holds this
    // second reference, so the memory stays alive until the framework lets go of the array, even
    // if that is after this function returns.
    at::Tensor keep = left;
    // Strides are in elements and assume a dense tensor, which begin_tile provides. For decode
    // they are 65536, 4096, 64 and 1.
    coreml::MultiArrayRef input = coreml::MultiArray::over_pointer(
        left.data_ptr(), {1, ch, s, s}, coreml::DataType::Float16, {ch * s * s, s * s, s, 1},
        [keep](void*) mutable { keep = at::Tensor(); }, &error);
    if (!input) throw std::runtime_error(description_or(error, "VAE input binding failed"));
    const coreml::MultiArrayRef y = predict(*model, input, nullptr);
    TORCH_CHECK(y->shape() == Shape({1, oc, o, o}), "Invalid Ombrel2 VAE output shape");
    // The prediction's memory belongs to y and goes away with it, so the values are copied into a
    // tensor of their own.
    at::Tensor out = at::empty({1, oc, o, o}, left.options());
    // The strided view must stay inside the bytes the array hands out, in whole elements.
    const Shape& strides = y->strides();
    const auto elements = static_cast<std::int64_t>(y->byte_count() / 2);
    const std::int64_t s1 = strides[1], s2 = strides[2], s3 = strides[3];
    // The left side is the index of the last element; the batch axis has length 1 and adds
    // nothing. A dense decode output has strides 262144, 512 and 1, giving 262144 * 2 + 511 * 513
    // = 786431, just below its 786432 elements. Padded rows raise the strides and need a larger
    // array to pass.
    TORCH_CHECK(y->data_pointer() && s1 > 0 && s2 > 0 && s3 > 0 &&
                    s1 * (oc - 1) + (o - 1) * (s2 + s3) < elements,
                "Invalid VAE output strides");
    out.copy_(at::from_blob(y->data_pointer(), {1, oc, o, o}, {1, s1, s2, s3},
                            left.options()));
    // Puts back the frame axis that begin_tile squeezed out, so decode returns 1 x 3 x 1 x 512 x
    // 512.
    at::Tensor result = out.unsqueeze(2);
    interval.end();
    return result;
  });
}

}  // namespace

void ane_gpu::validate_models(const std::filesystem::path& root) {
  for (const char* folder : {"ffns", "attention"}) {
    const bool attention = std::string(folder) == "attention";
    const nlohmann::json source = read_json(root / folder / "source.json");
    std::vector<std::int64_t> expected(kBlocks);
    for (std::int64_t b = 0; b < kBlocks; ++b) expected[b] = b;
    const bool blocks = sorted_blocks(source.at("blocks")) == expected;
    // Ties the compiled models to the weights of the resident DiT graph, because the GPU tail and
    // the model head of one operator must come from the same weights.
    const bool sha = source.at("sha256") == resident_digests().dit_weights;
    const bool tokens = source.at("tokens") == (attention ? kProjectionRows : kFfnRows);
    if (!blocks || !sha || !tokens)
      throw std::invalid_argument("Unqualified Ombrel2 model package: " + (root / folder).string());
    if (attention) {
      auto kinds = source.at("kinds").get<std::vector<std::string>>();
      std::sort(kinds.begin(), kinds.end());
      // Sorting makes the order in the file irrelevant; a missing, repeated or extra kind is
      // refused.
      if (kinds != std::vector<std::string>{"out", "qkv"})
        throw std::invalid_argument("Missing qualified Ombrel2 attention projections");
    }
  }
  // Three models for each of the 32 blocks and two for the VAE make 98 paths. Their presence is
  // checked up front because the models are loaded on first use, which could otherwise fail in the
  // middle of a restore.
  std::vector<std::string> paths;
  for (int n = 0; n < kBlocks; ++n) {
    const std::string b = std::to_string(n);
    paths.push_back("ffns/block-" + b + ".mlmodelc");
    paths.push_back("attention/qkv-" + b + ".mlmodelc");
    paths.push_back("attention/out-" + b + ".mlmodelc");
  }
  paths.push_back("vae-left/encode.mlmodelc");
  paths.push_back("vae-left/decode.mlmodelc");
  for (const std::string& path : paths) {
    std::error_code ignored;
    // A compiled model is a directory. A file system error gives false here and is reported as a
    // missing model.
    if (!fs::is_directory(root / path, ignored))
      throw std::invalid_argument("Missing compiled Ombrel2 model: " + path);
  }
}

struct AneGpu::Impl {
  explicit Impl(const fs::path& models);
  ~Impl();

  coreml::ModelRef projection(coreml::ModelRef& slot, const std::string& name, int rows, int outputs);

  at::Tensor ffn(const at::Tensor& x, const at::Tensor& gate, const at::Tensor& up,
                 const at::Tensor& down, std::int64_t block);
  at::Tensor project(const at::Tensor& x, const at::Tensor& weight,
                     const std::optional<at::Tensor>& bias, std::int64_t block, std::int64_t kind);
  at::Tensor begin_tile(const at::Tensor& right, const at::Tensor& full, std::int64_t stage);
  at::Tensor finish_tile(const at::Tensor& reference, std::int64_t stage);

  void check_cancel() const {
    // Acquire pairs with the release store in ombt_cancel. The operators test the flag on entry,
    // so a prediction already under way runs to its end first.
    if (cancel && cancel->load(std::memory_order_acquire)) throw std::runtime_error("cancelled");
  }

  fs::path root;
  // One slot per block, empty until the block is first used and then kept for the life of the
  // backend.
  std::array<coreml::ModelRef, kBlocks> ffn_models;
  std::array<coreml::ModelRef, kBlocks> qkv_models;
  std::array<coreml::ModelRef, kBlocks> out_models;
  std::array<coreml::ModelRef, 2> vae_models;
  // Created on first use and shared by the blocks, so surface memory does not grow with their
  // number. projection_bridge supplies the input for both projection kinds and the output for kind
  // 1; qkv_bridge supplies the wider output for kind 0.
  std::unique_ptr<bx::BFloat16SurfaceBridge> ffn_bridge;
  std::unique_ptr<bx::BFloat16SurfaceBridge> projection_bridge;
  std::unique_ptr<bx::BFloat16SurfaceBridge> qkv_bridge;
  // Valid exactly while a tile is waiting to be collected; begin_tile refuses a second one until
  // then.
  std::future<at::Tensor> tile;
  // Stage of the latest submission, meaningful while `tile` is valid.
  std::int32_t stage = -1;
  // Borrowed from the caller of RestoreScope, and null outside a scope.
  std::atomic<bool>* cancel = nullptr;
  platform::os_log::LogRef log;
};

namespace {

// Per thread, so sessions running on different threads do not see each other. The tile task runs
// on another thread and cannot use it, which is why predict_tile receives its model and log as
// arguments.
thread_local AneGpu* active_session = nullptr;

}  // namespace

// The backend's state, reached by the operators through the thread's active session.
struct AneGpuAccess {
  static AneGpu::Impl& current() {
    TORCH_CHECK(active_session != nullptr, "Ombrel2 hybrid graph invoked outside its session");
    return *active_session->impl;
  }
};

namespace {

at::Tensor ffn_kernel(at::Tensor x, at::Tensor gate, at::Tensor up, at::Tensor down,
                      std::int64_t block) {
  return AneGpuAccess::current().ffn(x, gate, up, down, block);
}

at::Tensor project_kernel(at::Tensor x, at::Tensor weight, c10::optional<at::Tensor> bias,
                          std::int64_t block, std::int64_t kind) {
  std::optional<at::Tensor> b;
  if (bias) b = *bias;
  return AneGpuAccess::current().project(x, weight, b, block, kind);
}

at::Tensor begin_kernel(at::Tensor right, at::Tensor full, std::int64_t stage) {
  return AneGpuAccess::current().begin_tile(right, full, stage);
}

at::Tensor finish_kernel(at::Tensor reference, std::int64_t stage) {
  return AneGpuAccess::current().finish_tile(reference, stage);
}

void register_operators() {
  // A static local registers the operators once per process, however many backends are created,
  // and keeps them registered, since destroying the object would remove them. The kernels hold no
  // state and find their backend through the thread's session. Catch-all kernels accept tensors of
  // other devices too, so the methods check the device themselves.
  static const c10::RegisterOperators registration =
      c10::RegisterOperators()
          .op("ombrel_exp::ffn(Tensor x, Tensor gate, Tensor up, Tensor down, int block) -> Tensor",
              c10::RegisterOperators::options().catchAllKernel<decltype(ffn_kernel), &ffn_kernel>())
          .op("ombrel_attn::project(Tensor x, Tensor weight, Tensor? bias, int block, int kind) -> "
              "Tensor",
              c10::RegisterOperators::options()
                  .catchAllKernel<decltype(project_kernel), &project_kernel>())
          .op("ombrel_tiles::begin(Tensor right, Tensor full, int stage) -> Tensor",
              c10::RegisterOperators::options().catchAllKernel<decltype(begin_kernel), &begin_kernel>())
          .op("ombrel_tiles::finish(Tensor reference, int stage) -> Tensor",
              c10::RegisterOperators::options()
                  .catchAllKernel<decltype(finish_kernel), &finish_kernel>());
  (void)registration;
}

}  // namespace

// canonical() throws when the directory does not exist. The operators are registered last, after
// the packages and the machine have qualified.
AneGpu::Impl::Impl(const fs::path& models) : root(fs::canonical(models)) {
  log = platform::os_log::create("org.ombrel2.engine", "ane-gpu");
  ane_gpu::validate_models(root);
  framework_guarded([] {
    const auto devices = coreml::available_compute_devices();
    const bool neural_engine = std::find(devices.begin(), devices.end(),
                                         coreml::ComputeDevice::NeuralEngine) != devices.end();
    if (!platform::process_info::is_operating_system_at_least({15, 0, 0}) || !neural_engine)
      throw std::runtime_error("Ombrel2 hybrid requires a Neural Engine and macOS 15 or later");
  });
  register_operators();
}

// Members go in reverse order: the log, the pending tile (waits for a running task), the bridges,
// the models, the root.
AneGpu::Impl::~Impl() = default;

coreml::ModelRef AneGpu::Impl::projection(coreml::ModelRef& slot, const std::string& name, int rows,
                                          int outputs) {
  // Also used for the FFN models. The layout is batch, channels, 1, rows. If load() throws, the
  // slot stays empty and the next call tries again.
  if (!slot) slot = load(root / (name + ".mlmodelc"), {1, kWidth, 1, rows}, {1, outputs, 1, rows});
  return slot;
}

at::Tensor AneGpu::Impl::ffn(const at::Tensor& x, const at::Tensor& gate, const at::Tensor& up,
                             const at::Tensor& down, std::int64_t block) {
  check_cancel();
  TORCH_CHECK(x.dim() == 2 && x.size(1) == kWidth && on_device(x) && x.scalar_type() == at::kBFloat16 &&
                  block >= 0 && block < kBlocks,
              "Invalid Ombrel2 FFN input");
  const std::int64_t n = x.size(0);
  // With n = 1000, rows 0 to 943 go to the model and the last 56 to the GPU. With n = 943 nothing
  // goes to the model.
  if (n < kFfnRows) return gpu_ffn(x, gate, up, down);
  return framework_guarded([&] {
    const coreml::ModelRef model =
        projection(ffn_models[block], "ffns/block-" + std::to_string(block), kFfnRows, kWidth);
    if (!ffn_bridge) ffn_bridge = std::make_unique<bx::BFloat16SurfaceBridge>(kFfnRows, kWidth);
    Interval interval(log, "OmbrelFFN", format("block=%lld", block));
    // Packing is queued before the tail so that the commit below can start both; the tail then
    // runs on the GPU while the model predicts.
    std::shared_future<void> packed = ffn_bridge->enqueue_pack(x.narrow(0, 0, kFfnRows));
    at::Tensor tail;
    if (n > kFfnRows) {
      tail = gpu_ffn(x.narrow(0, kFfnRows, n - kFfnRows), gate, up, down);
      platform::mps::commit();
    }
    // The model must not read the input surface before packing has finished. get() also rethrows
    // an error from packing.
    packed.get();
    predict(*model, ffn_bridge->input.array, ffn_bridge->output.array);
    at::Tensor head = at::empty({kFfnRows, kWidth}, x.options());
    ffn_bridge->encode(head, false);
    // The head goes first to keep the original row order.
    at::Tensor result = n == kFfnRows ? head : at::cat({head, tail}, 0);
    interval.end();
    return result;
  });
}

at::Tensor AneGpu::Impl::project(const at::Tensor& x, const at::Tensor& weight,
                                 const std::optional<at::Tensor>& bias, std::int64_t block,
                                 std::int64_t kind) {
  check_cancel();
  TORCH_CHECK(x.dim() >= 1 && x.size(-1) == kWidth && on_device(x) &&
                  x.scalar_type() == at::kBFloat16 && block >= 0 && block < kBlocks &&
                  (kind == 0 || kind == 1),
              "Invalid Ombrel2 attention projection");
  // Leading dimensions are folded into rows: 1 x 1500 x 2560 becomes 1500 x 2560, with 1376 rows
  // for the model and 124 for the tail. The sizes are restored at the end.
  const at::Tensor flat = x.reshape({-1, kWidth});
  const std::int64_t n = flat.size(0);
  if (n < kProjectionRows) return w8_linear(x, weight, bias);
  return framework_guarded([&] {
    const std::int64_t outputs = kind == 0 ? kQkvOutputs : kWidth;
    const std::string b = std::to_string(block);
    const coreml::ModelRef model =
        kind == 0 ? projection(qkv_models[block], "attention/qkv-" + b, kProjectionRows, kQkvOutputs)
                  : projection(out_models[block], "attention/out-" + b, kProjectionRows, kWidth);
    if (!projection_bridge)
      projection_bridge = std::make_unique<bx::BFloat16SurfaceBridge>(kProjectionRows, kWidth);
    // Input always goes through projection_bridge; the output surface depends on the kind because
    // qkv results are three times as wide.
    bx::BFloat16SurfaceBridge* output = projection_bridge.get();
    if (kind == 0) {
      if (!qkv_bridge)
        qkv_bridge = std::make_unique<bx::BFloat16SurfaceBridge>(kProjectionRows, kQkvOutputs);
      output = qkv_bridge.get();
    }
    Interval interval(log, "OmbrelProjection", format("block=%lld kind=%lld", block, kind));
    std::shared_future<void> packed = projection_bridge->enqueue_pack(flat.narrow(0, 0, kProjectionRows));
    at::Tensor tail;
    if (n > kProjectionRows) {
      // No bias here: it is added once to the joined head and tail below, and passing it now would
      // count it twice for these rows.
      tail = w8_linear(flat.narrow(0, kProjectionRows, n - kProjectionRows), weight, std::nullopt);
      platform::mps::commit();
    }
    packed.get();
    predict(*model, projection_bridge->input.array, output->output.array);
    at::Tensor head = at::empty({kProjectionRows, outputs}, flat.options());
    output->encode(head, false);
    at::Tensor y = n == kProjectionRows ? head : at::cat({head, tail}, 0);
    interval.end();
    if (bias) y = y + *bias;
    std::vector<std::int64_t> sizes = x.sizes().vec();
    sizes.back() = outputs;
    return y.reshape(sizes);
  });
}

// Starts the left tile in the background and hands `right` back unchanged, so the graph can go on
// with the right tile until it calls finish_tile.
at::Tensor AneGpu::Impl::begin_tile(const at::Tensor& right, const at::Tensor& full,
                                    std::int64_t stage_value) {
  check_cancel();
  return framework_guarded([&] {
    // Stage 2 encodes and stage 3 decodes.
    TORCH_CHECK((stage_value == 2 || stage_value == 3) && !tile.valid(),
                "Invalid Ombrel2 VAE submission");
    const bool decode = stage_value == 3;
    const Shape expected = decode ? Shape{1, 16, 1, 64, 86} : Shape{1, 3, 1, 512, 688};
    TORCH_CHECK(full.defined() && full.sizes().vec() == expected && on_device(full),
                "Invalid Ombrel2 VAE input");
    coreml::ModelRef& slot = vae_models[decode ? 1 : 0];
    if (!slot)
      slot = decode ? load(root / "vae-left/decode.mlmodelc", {1, 16, 64, 64}, {1, 3, 512, 512})
                    : load(root / "vae-left/encode.mlmodelc", {1, 3, 512, 512}, {1, 32, 64, 64});
    // Takes the left 64 of 86 latent columns, or 512 of 688 pixels. The blocking copy to the CPU
    // is complete before the task starts, and contiguous() gives the dense layout that
    // predict_tile's strides assume.
    const at::Tensor left = full.narrow(-1, 0, decode ? 64 : 512)
                                .squeeze(2)
                                .to(at::kHalf)
                                .contiguous()
                                .to(at::Device(at::kCPU), /*non_blocking=*/false, /*copy=*/true);
    // The async policy forces a separate thread; a deferred task would not start until finish_tile
    // asked for it. std::async copies its arguments, so the references in predict_tile point to
    // the task's own copies.
    tile = std::async(std::launch::async, predict_tile, slot, left, decode, log);
    stage = static_cast<std::int32_t>(stage_value);
    return right;
  });
}

at::Tensor AneGpu::Impl::finish_tile(const at::Tensor& reference, std::int64_t stage_value) {
  check_cancel();
  TORCH_CHECK(tile.valid() && stage == stage_value, "No matching Ombrel2 VAE tile");
  // Moving the future out empties `tile` before get() can throw, so a failed tile does not block
  // the next submission. If the cancel check above throws instead, the tile stays pending for
  // RestoreScope to drain.
  std::future<at::Tensor> pending = std::move(tile);
  return pending.get().to(reference.options());
}

AneGpu::AneGpu(const std::filesystem::path& package, const std::filesystem::path& compiled) {
  // The manifest is checked first, so an unqualified package is reported before any model
  // directory is touched.
  ane_gpu::validate_graphs(package, true);
  impl = std::make_unique<Impl>(compiled);
}

AneGpu::~AneGpu() = default;

AneGpu::RestoreScope::RestoreScope(AneGpu& backend, std::atomic<bool>& cancel)
    : session(backend), previous(active_session) {
  // The earlier session is remembered and put back by the destructor, which must therefore run on
  // the same thread.
  active_session = &session;
  session.impl->cancel = &cancel;
}

AneGpu::RestoreScope::~RestoreScope() {
  Impl& impl = *session.impl;
  {
    // A restore that failed between begin and finish leaves a task running; it must end before the
    // next scope uses the backend. wait() does not rethrow the task's exception, as get() would
    // from inside a destructor.
    std::future<at::Tensor> pending = std::move(impl.tile);
    if (pending.valid()) pending.wait();  // its result or exception is discarded
  }
  impl.stage = -1;
  impl.cancel = nullptr;
  active_session = previous;
}

}  // namespace omb::torch_backend
