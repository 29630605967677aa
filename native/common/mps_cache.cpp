// The process-wide MPS cache keeper.
#include "native/common/mps_cache.h"

#include "native/platform/mps.h"

#include <cstdio>
#include <exception>

namespace omb {
namespace {

// Drains the device and releases the allocator's cache; reports a failure on stderr, never throws.
void release_mps_cache() noexcept {
  try {
    platform::mps::synchronize();
    platform::mps::empty_cache();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Ombrel2 MPS cache cleanup: %s\n", e.what());
  }
}

}  // namespace

MpsCache::MpsCache(Cleanup cleanup) : cleanup_(cleanup) {}

MpsCache& MpsCache::shared() {
  static MpsCache instance(&release_mps_cache);
  return instance;
}

void MpsCache::request_cleanup() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = true;
  if (active_ == 0) {
    pending_ = false;
    cleanup_();
  }
}

MpsCache::Inference::Inference(MpsCache& cache) : cache_(&cache) {
  std::lock_guard<std::mutex> lock(cache_->mutex_);
  ++cache_->active_;
}

MpsCache::Inference::~Inference() {
  std::lock_guard<std::mutex> lock(cache_->mutex_);
  --cache_->active_;
  if (cache_->pending_ && cache_->active_ == 0) {
    cache_->pending_ = false;
    cache_->cleanup_();
  }
}

}  // namespace omb
