// Segments::run: the 34 stages in order, each with only its own weights installed on the device,
// the next stage's weights optionally read ahead on the read-ahead thread while a stage computes.
#include "native/torch/staged_dit.h"

#include "native/platform/mps.h"
#include "native/torch/dit_segments.h"
#include "native/common/prefetch_denial.h"

#include <torch/csrc/jit/runtime/graph_executor.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace omb::streaming {
namespace {

namespace mps = platform::mps;
using Clock = std::chrono::steady_clock;
using Table = std::unordered_map<const torch::jit::Value*, c10::IValue>;

constexpr double kShortComputeSeconds = 0.01;

double seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1e9;
}

const c10::IValue& lookup(const Table& table, const torch::jit::Value* value) {
  const auto it = table.find(value);
  if (it == table.end()) throw std::out_of_range("unordered_map::at: key not found");
  return it->second;
}

[[noreturn]] void cancelled() { throw std::runtime_error("cancelled"); }

// Puts every parameter of the stage back to its placeholder.
void remove_weights(const std::vector<Parameter>& parameters) {
  // Also correct after a partial upload: a parameter that never received its weights just gets its
  // placeholder again.
  for (const Parameter& parameter : parameters)
    parameter.owner._ivalue()->setAttr(parameter.name, parameter.placeholder);
}

}  // namespace

ReadAheadThread::~ReadAheadThread() {
  {
    // Setting stop_ under the mutex keeps loop from missing the wake-up between its test and its
    // sleep. A thread that was never started is not joinable.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::future<Weights::Prepared> ReadAheadThread::submit(std::function<Weights::Prepared()> job) {
  std::packaged_task<Weights::Prepared()> task(std::move(job));
  std::future<Weights::Prepared> future = task.get_future();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // job_ is a single slot, so this blocks until the slot is empty and the running job has ended.
    changed_.wait(lock, [this] { return !queued_ && !busy_; });
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    job_ = std::move(task);
    queued_ = true;
  }
  changed_.notify_all();
  return future;
}

void ReadAheadThread::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A job queued before the destructor set stop_ is still run, so its future is fulfilled.
    changed_.wait(lock, [this] { return queued_ || stop_; });
    if (!queued_) return;  // stopped with nothing left to run
    std::packaged_task<Weights::Prepared()> task = std::move(job_);
    queued_ = false;
    busy_ = true;
    lock.unlock();
    task();  // stores the result or the exception in the future
    // Destroys the job's captures, among them its shared Weights, before busy_ is cleared and the
    // next submit can go on; the future keeps the result.
    task = {};
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

std::string stage_complete_line(int stage, const StageMetrics& m) {
  std::ostringstream line;
  line << "dit_stage_complete stage=" << stage << " readVerifySeconds=" << m.read_verify_seconds
       << " uploadSeconds=" << m.upload_seconds << " computeSyncSeconds=" << m.compute_sync_seconds
       << " mpsBytes=" << m.mps_bytes << " driverBytes=" << m.driver_bytes
       << " mpsAfterBytes=" << m.mps_after_bytes << " driverAfterBytes=" << m.driver_after_bytes;
  return line.str();
}

// Values pass between stages through the table: each stage takes its inputs from it and puts its
// outputs back. The module itself is changed while a stage runs and gets its placeholders back
// afterwards, so a later call can reuse it but two calls must not share it at once.
at::Tensor Segments::run(const torch::jit::Module& module, const at::Tensor& latent,
                         const at::Tensor& noise, StageContext& context) const {
  torch::jit::GraphOptimizerEnabledGuard no_optimization(false);
  const Weights& weights = *context.weights;
  Prefetch& prefetch = context.prefetch;
  const auto emit = [&context](const std::string& line) {
    if (context.diagnostics) context.diagnostics(line);
  };

  // Declared first so that it ends last: a read-ahead of this call still running finishes before
  // the call returns, however it ends.
  std::optional<ReadAheadThread> own_read_ahead;
  Table table;
  table[graph->inputs().at(0)] = module._ivalue();
  table[graph->inputs().at(1)] = latent;
  table[graph->inputs().at(2)] = noise;

  for (int i = 0; i < kStages; ++i) {
    const Segment& segment = segments[static_cast<std::size_t>(i)];
    const std::vector<Parameter>& parameters = weights.stages[static_cast<std::size_t>(i)];
    torch::jit::Stack stack;
    stack.reserve(segment.inputs.size());
    for (const torch::jit::Value* value : segment.inputs) stack.push_back(lookup(table, value));
    // The stack already holds the inputs, so the table can drop its references before the stage
    // runs; erasing first would make lookup throw.
    for (const torch::jit::Value* value : segment.released) table.erase(value);
    emit("dit_stage_begin stage=" + std::to_string(i) +
         " weightBytes=" + std::to_string(weights.stage_bytes[static_cast<std::size_t>(i)]));

    std::optional<Weights::Prepared> prepared;
    if (prefetch.pending.valid()) {
      const Clock::time_point before = Clock::now();
      // Moving the future out leaves pending invalid and free for the next read-ahead. A failed
      // read is rethrown by get, before the try block, when no weights of this stage are installed
      // yet.
      std::future<Weights::Prepared> pending = std::move(prefetch.pending);
      prepared.emplace(pending.get());
      const double wait = seconds(Clock::now() - before);
      // The time both intervals share. A compute from 1.0 to 4.0 and a read from 1.5 to 5.0 give
      // 4.0 - 1.5 = 2.5 seconds; intervals that do not meet give a negative value, logged as 0.
      const Clock::duration overlap =
          std::min(prepared->end, prefetch.compute_end) - std::max(prepared->start, prefetch.compute_start);
      emit("dit_prefetch stage=" + std::to_string(i) + " waitSeconds=" + std::to_string(wait) +
           " overlapSeconds=" + std::to_string(std::max(0.0, seconds(overlap))));
    }

    StageMetrics metrics;
    Clock::time_point local_start;
    try {
      metrics.read_verify_seconds = prepared ? seconds(prepared->end - prepared->start) : 0.0;
      for (std::size_t k = 0; k < parameters.size(); ++k) {
        const Parameter& parameter = parameters[k];
        if (context.cancel()) cancelled();
        at::Tensor host;
        if (prepared) {
          host = std::move(prepared->tensors.at(k));
        } else {
          const Clock::time_point read_start = Clock::now();
          host = weights.read_parameter(parameter);
          metrics.read_verify_seconds += seconds(Clock::now() - read_start);
        }
        const Clock::time_point upload_start = Clock::now();
        parameter.owner._ivalue()->setAttr(parameter.name, mps::upload(host));
        host = at::Tensor();
        metrics.upload_seconds += seconds(Clock::now() - upload_start);
      }
      if (context.cancel()) cancelled();
      local_start = Clock::now();
      prefetch.compute_start = Clock::now();

      if (prefetch.enabled && i <= kStages - 2 && !context.cancel()) {
        const std::size_t next = static_cast<std::size_t>(i) + 1;
        const char* reason = nullptr;
        // Stage 0 is exempt because last_compute_seconds still has its initial 0, which would
        // count as short.
        if (i > 0 && prefetch.last_compute_seconds < kShortComputeSeconds)
          reason = "short_compute_window";
        else
          reason = prefetch_denial(weights.stage_bytes[next]);
        if (reason == nullptr) {
          ReadAheadThread* reader = context.read_ahead;
          if (reader == nullptr) reader = own_read_ahead ? &*own_read_ahead : &own_read_ahead.emplace();
          // The weights pointer and the cancel function are captured by value because the job runs
          // on another thread and may outlive this frame when a stage throws.
          prefetch.pending = reader->submit([shared = context.weights, next, cancel = context.cancel] {
            return shared->prepare(next, cancel);
          });
        } else if (!prefetch.skip_logged) {
          // Logged once per call, but later stages are still tested and may read ahead.
          emit("dit_prefetch_skipped stage=" + std::to_string(next) + " reason=" + reason);
          prefetch.skip_logged = true;
        }
      }

      torch::jit::InterpreterState state(segment.code, at::launch);
      state.run(stack);

      // Device work runs asynchronously; waiting here makes the compute time real and ends the use
      // of the weights before they are removed.
      mps::synchronize();
    } catch (...) {
      // Work already queued may still use the weights, so it is awaited before they are removed; a
      // second error here is swallowed to keep the first.
      try {
        mps::synchronize();
      } catch (...) {
      }
      remove_weights(parameters);
      try {
        mps::empty_cache();
      } catch (...) {
        // The stage's own failure is what the caller must see.
      }
      throw;
    }
    const Clock::time_point compute_end = Clock::now();
    metrics.mps_bytes = mps::current_allocated_memory();
    metrics.driver_bytes = mps::driver_allocated_memory();
    // The weights must go first: empty_cache can release only memory that no tensor holds.
    remove_weights(parameters);
    mps::empty_cache();
    metrics.mps_after_bytes = mps::current_allocated_memory();
    metrics.driver_after_bytes = mps::driver_allocated_memory();

    metrics.compute_sync_seconds = seconds(compute_end - local_start);
    // Taken after the clean-up, so the interval used for the overlap runs longer than
    // compute_sync_seconds, which ends right after the synchronise.
    prefetch.compute_end = Clock::now();
    prefetch.last_compute_seconds = metrics.compute_sync_seconds;
    prepared.reset();
    emit(stage_complete_line(i, metrics));

    // Outputs are matched to graph values by position, so the counts must agree before the loop
    // indexes segment.outputs.
    if (stack.size() != segment.outputs.size())
      throw std::runtime_error("DiT stage arity mismatch");
    for (std::size_t k = 0; k < stack.size(); ++k) table[segment.outputs[k]] = std::move(stack[k]);
  }
  // The result is the graph's first return value, so it must still be in the table after the last
  // stage has released its values.
  return lookup(table, graph->return_node()->inputs().at(0)).toTensor();
}

}  // namespace omb::streaming
