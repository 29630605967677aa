// omb::MpsCache: the process-wide keeper that decides when the MPS allocator's cache may be released.
//
// Every running inference (a DiT restore or a video run) holds an Inference guard; a release requested
// while inferences run is deferred to the end of the last one, and all requests of one busy period
// lead to a single release. Any thread may use it; the keeper's mutex is held while a release runs.
#pragma once

#include "native/common/export.h"

#include <cstdint>
#include <mutex>

namespace omb {

class OMB_EXPORT MpsCache {
 public:
  // Registers one running inference for the lifetime of the guard.
  class OMB_EXPORT Inference {
   public:
    explicit Inference(MpsCache& cache);
    ~Inference();
    Inference(const Inference&) = delete;
    Inference& operator=(const Inference&) = delete;

   private:
    MpsCache* cache_;
  };

  // The process-wide instance, created on first use.
  static MpsCache& shared();

  // Requests a release of the MPS cache: at once when no inference runs, otherwise when the last
  // running inference ends. Never waits for a deferred release.
  void request_cleanup();

  MpsCache(const MpsCache&) = delete;
  MpsCache& operator=(const MpsCache&) = delete;

 private:
  using Cleanup = void (*)() noexcept;
  explicit MpsCache(Cleanup cleanup);

  Cleanup cleanup_;
  std::mutex mutex_;
  std::int64_t active_ = 0;  // guarded by mutex_
  bool pending_ = false;     // guarded by mutex_
};

}  // namespace omb
