// The staged execution of the streamed DiT: the read-ahead state of one call (Prefetch), the
// per-stage figures of the "dit_stage_complete" line (StageMetrics) and what Segments::run needs
// beside the module and its inputs (StageContext), and the thread the read-ahead runs on
// (ReadAheadThread). Everything of one call lives on the restoring thread; the read-ahead task only
// runs Weights::prepare on a shared Weights.
#pragma once

#include "native/torch/dit_weights.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace omb::streaming {

// The read-ahead state of one call, created fresh for every call.
struct Prefetch {
  using Clock = std::chrono::steady_clock;
  bool enabled = false;             // the prefetch switch; never cleared during a call
  bool skip_logged = false;         // a skipped read-ahead has been reported in this call
  double last_compute_seconds = 0;  // compute-and-sync seconds of the previous stage
  Clock::time_point compute_start{};  // the previous stage's compute interval
  Clock::time_point compute_end{};
  std::future<Weights::Prepared> pending;  // the read-ahead in flight, at most one
};

// The thread a read-ahead runs on: started by the first submit and reused for every later one, so
// that a read-ahead costs no thread start. It runs one job at a time; a submit while a job is queued
// or running waits for it. The destructor lets a job in flight finish, then joins. submit is called
// by the restoring thread only.
class ReadAheadThread {
 public:
  ReadAheadThread() = default;
  ~ReadAheadThread();
  ReadAheadThread(const ReadAheadThread&) = delete;
  ReadAheadThread& operator=(const ReadAheadThread&) = delete;

  // Runs `job` on the thread; its result or exception arrives through the future.
  std::future<Weights::Prepared> submit(std::function<Weights::Prepared()> job);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::packaged_task<Weights::Prepared()> job_;  // guarded by mutex_
  bool queued_ = false;                           // guarded by mutex_
  bool busy_ = false;                             // guarded by mutex_
  bool stop_ = false;                             // guarded by mutex_
  std::thread thread_;
};

// What one stage reports when it completes.
struct StageMetrics {
  double read_verify_seconds = 0;
  double upload_seconds = 0;
  double compute_sync_seconds = 0;
  std::uint64_t mps_bytes = 0;           // allocator counters after the stage ran...
  std::uint64_t driver_bytes = 0;
  std::uint64_t mps_after_bytes = 0;     // ...and after its weights were removed and the cache released
  std::uint64_t driver_after_bytes = 0;
};

// The "dit_stage_complete" line of stage `stage`.
std::string stage_complete_line(int stage, const StageMetrics& metrics);

// What the stages need besides the module and its inputs.
struct StageContext {
  std::function<void(const std::string&)> diagnostics;  // may be empty: no lines
  std::shared_ptr<const Weights> weights;
  Prefetch& prefetch;
  std::function<bool()> cancel;  // must be callable; also called on the read-ahead task
  // The read-ahead thread to reuse (not owned); when null the call starts one of its own at its first
  // read-ahead and ends it before returning.
  ReadAheadThread* read_ahead = nullptr;
};

}  // namespace omb::streaming
