// The surface bridge's pack and unpack at the engine's sizes, against a memcpy of the same bytes and
// against libtorch's transpose-and-convert of the activation.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/common/surface_bridge.h"
#include "native/platform/mps.h"

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({944, 2560})->Args({1376, 7680})->Unit(benchmark::kMicrosecond);
}

at::Tensor activation(std::int64_t rows, std::int64_t channels) {
  return at::linspace(-3, 3, rows * channels).view({rows, channels}).to(at::kBFloat16);
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1) * 2);
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

void BM_SurfaceBridgePack(benchmark::State& state) {
  const omb::bench::ThreadScope threads(4);
  bx::BFloat16SurfaceBridge bridge(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const at::Tensor x = activation(state.range(0), state.range(1));
  for (auto _ : state) bridge.pack(x);
  set_bytes(state);
}
OMB_BENCH_GOAL(BM_SurfaceBridgePack, 0.5, "bridge pack vs memcpy");
BENCHMARK(BM_SurfaceBridgePack)->Apply(sizes);

void BM_SurfaceBridgeUnpack(benchmark::State& state) {
  const omb::bench::ThreadScope threads(4);
  bx::BFloat16SurfaceBridge bridge(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  at::Tensor y = at::empty({state.range(0), state.range(1)}, at::kBFloat16);
  for (auto _ : state) {
    bridge.encode(y, false);
    omb::platform::mps::synchronize();
  }
  set_bytes(state);
}
OMB_BENCH_GOAL(BM_SurfaceBridgeUnpack, 0.5, "bridge unpack vs memcpy");
BENCHMARK(BM_SurfaceBridgeUnpack)->Apply(sizes);

// Baselines under the pair names: memcpy of the bytes, and transpose-and-convert.
void copy_baseline(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0) * state.range(1) * 2);
  std::vector<char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
void BM_SurfaceBridgePack_Baseline(benchmark::State& state) { copy_baseline(state); }
BENCHMARK(BM_SurfaceBridgePack_Baseline)->Apply(sizes);
void BM_SurfaceBridgeUnpack_Baseline(benchmark::State& state) { copy_baseline(state); }
BENCHMARK(BM_SurfaceBridgeUnpack_Baseline)->Apply(sizes);

void BM_SurfaceBridgePackVsTranspose(benchmark::State& state) { BM_SurfaceBridgePack(state); }
BENCHMARK(BM_SurfaceBridgePackVsTranspose)->Apply(sizes);
void BM_SurfaceBridgePackVsTranspose_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(4);
  const at::Tensor x = activation(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(x.t().to(at::kHalf).contiguous());
  set_bytes(state);
}
BENCHMARK(BM_SurfaceBridgePackVsTranspose_Baseline)->Apply(sizes);

}  // namespace
