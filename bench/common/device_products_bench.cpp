// BF16 products at the models' shapes, summed in float32 and rounded once (the device's arithmetic),
// against float32 at::linear of the same shape: the float32 GEMM rate is what the BF16 path can at
// best reach, since it widens its operands and runs that GEMM. Four threads on both sides.
//   /M/K/N/0: bx-style floating layer, at::linear(x [M, K], w [N, K]) with bias;
//   /M/K/N/1: a graph's product, at::matmul of row-major x [M, K] and w [K, N].
// Shapes: the Wan model at 920 and 1200 tokens (width 3072), the Flash decoder at 3680 tokens
// (width 512, feed-forward 2048), and a DiT graph's feed-forward product (2560 -> 6912, 1376 rows).
#include "bench/ratio.h"
#include "bench/threads.h"

#include <ATen/ATen.h>
#include <benchmark/benchmark.h>

#include <stdexcept>

namespace {

constexpr int kThreads = 4;

at::Tensor operand(std::vector<std::int64_t> sizes, std::uint64_t seed, at::ScalarType type) {
  at::manual_seed(seed);
  return at::randn(sizes).to(type);
}

void run(benchmark::State& state, at::ScalarType type) {
  const omb::bench::ThreadScope threads(kThreads);
  const std::int64_t M = state.range(0), K = state.range(1), N = state.range(2);
  const bool graph = state.range(3) == 1;
  const at::Tensor x = operand({M, K}, 1, type);
  const at::Tensor w = graph ? operand({K, N}, 2, type) : operand({N, K}, 2, type);
  const at::Tensor b = operand({N}, 3, type);
  const auto product = [&] { return graph ? at::matmul(x, w) : at::linear(x, w, b); };
  const at::Tensor first = product();  // warm-up; the result must have the product's shape and type
  if (first.size(0) != M || first.size(1) != N || first.scalar_type() != type || !first.isfinite().all().item<bool>()) {
    state.SkipWithError("the product failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(product());
  state.SetItemsProcessed(state.iterations() * 2 * M * K * N);  // floating-point operations
}

void BM_Bf16Product(benchmark::State& state) { run(state, at::kBFloat16); }
void BM_Bf16Product_Baseline(benchmark::State& state) { run(state, at::kFloat); }

void shapes(benchmark::internal::Benchmark* b) {
  b->Args({920, 3072, 3072, 0})
      ->Args({1200, 3072, 3072, 0})
      ->Args({3680, 512, 2048, 0})
      ->Args({3680, 2048, 512, 0})
      ->Args({1376, 2560, 6912, 1})
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Bf16Product)->Apply(shapes);
BENCHMARK(BM_Bf16Product_Baseline)->Apply(shapes);
OMB_BENCH_GOAL(BM_Bf16Product, 0.7, "BF16 product summed in float32 vs float32 at::linear of the same shape");

}  // namespace
