// The cost of registering an inference with the MPS cache keeper, against a bare mutex round trip.
#include "native/common/mps_cache.h"

#include <benchmark/benchmark.h>

#include <mutex>

namespace {

void BM_MpsCacheInference(benchmark::State& state) {
  omb::MpsCache& cache = omb::MpsCache::shared();
  for (auto _ : state) {
    omb::MpsCache::Inference guard(cache);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MpsCacheInference);

void BM_MpsCacheInference_Baseline(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    { std::lock_guard<std::mutex> lock(mutex); }
    { std::lock_guard<std::mutex> lock(mutex); }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MpsCacheInference_Baseline);

}  // namespace
