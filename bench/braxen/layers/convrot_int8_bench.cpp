// The INT8 ConvRot TensorOps kernels at the Wan model's sizes, two intra-op threads on both sides:
//  - BM_BraxProjectInt8/M/K/N: one projection of a prepared activation (INT8 GEMM with the fused
//    dequantise and bias) against at::linear on BF16 weights of the same shape;
//  - BM_BraxProjectInt8Gelu/M: the feed-forward's first projection (K 3072, N 14336) with the GELU
//    fused into the epilogue against at::linear followed by the tanh GELU;
//  - BM_BraxRotateQuantize/M/K: the rotation and quantisation of one activation against the float32
//    product with the 256-point Hadamard matrix;
//  - BM_BraxProjectFloat32/M/K/N (a figure): at::linear on float32 of the projections' shapes, the
//    processor's float32 GEMM rate (items per second), which BF16 linear approaches once its
//    products sum in float32.
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/braxen/layers/convrot.h"
#include "native/braxen/layers/hadamard.h"

namespace {

constexpr int kThreads = 2;

at::Generator seeded(std::uint64_t seed) { return at::make_generator<at::CPUGeneratorImpl>(seed); }

at::Tensor bf16_randn(std::vector<std::int64_t> sizes, std::uint64_t seed) {
  return at::randn(sizes, seeded(seed)).to(at::kBFloat16);
}

void projection_shapes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t m : {920, 1200}) {
    b->Args({m, 3072, 3072});
    b->Args({m, 3072, 14336});
    b->Args({m, 14336, 3072});
  }
}

// One projection of M x K by N, INT8 (`int8`) or its BF16 baseline.
void projection(benchmark::State& state, std::int64_t m, std::int64_t k, std::int64_t n, bool gelu, bool int8) {
  const omb::bench::ThreadScope threads(kThreads);
  const at::Tensor x = bf16_randn({m, k}, 1);
  const at::Tensor bias = bf16_randn({n}, 4);
  if (int8) {
    const bx::ConvRotRows rows = bx::prepare_convrot_int8(x);
    const at::Tensor w = at::randint(-127, 128, {n, k}, seeded(2), at::TensorOptions().dtype(at::kChar));
    const at::Tensor scales = at::rand({n}, seeded(3)) * 0.01;
    for (auto _ : state) benchmark::DoNotOptimize(bx::project_int8(rows, w, scales, bias, gelu));
  } else {
    const at::Tensor w = bf16_randn({n, k}, 2);
    for (auto _ : state) {
      benchmark::DoNotOptimize(gelu ? at::gelu(at::linear(x, w, bias), "tanh") : at::linear(x, w, bias));
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * m * n * k);
}

void BM_BraxProjectInt8(benchmark::State& state) {
  projection(state, state.range(0), state.range(1), state.range(2), false, true);
}
OMB_BENCH_GOAL(BM_BraxProjectInt8, 1.5, "INT8 TensorOps projection vs BF16 at::linear");
BENCHMARK(BM_BraxProjectInt8)->Apply(projection_shapes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BraxProjectInt8_Baseline(benchmark::State& state) {
  projection(state, state.range(0), state.range(1), state.range(2), false, false);
}
BENCHMARK(BM_BraxProjectInt8_Baseline)->Apply(projection_shapes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BraxProjectInt8Gelu(benchmark::State& state) { projection(state, state.range(0), 3072, 14336, true, true); }
OMB_BENCH_GOAL(BM_BraxProjectInt8Gelu, 1.5, "INT8 projection with fused GELU vs BF16 linear + GELU");
BENCHMARK(BM_BraxProjectInt8Gelu)->Arg(920)->Arg(1200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BraxProjectInt8Gelu_Baseline(benchmark::State& state) {
  projection(state, state.range(0), 3072, 14336, true, false);
}
BENCHMARK(BM_BraxProjectInt8Gelu_Baseline)->Arg(920)->Arg(1200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BraxProjectFloat32(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const std::int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  const at::Tensor x = at::randn({m, k}, seeded(1));
  const at::Tensor w = at::randn({n, k}, seeded(2));
  const at::Tensor bias = at::randn({n}, seeded(4));
  for (auto _ : state) benchmark::DoNotOptimize(at::linear(x, w, bias));
  state.SetItemsProcessed(state.iterations() * 2 * m * n * k);
}
OMB_BENCH_FIGURE(BM_BraxProjectFloat32, "seconds per float32 projection (the float32 GEMM rate, items/s)");
BENCHMARK(BM_BraxProjectFloat32)->Apply(projection_shapes)->Unit(benchmark::kMillisecond)->UseRealTime();

void rotation_shapes(benchmark::internal::Benchmark* b) {
  b->Args({920, 3072});
  b->Args({1200, 14336});
}

void BM_BraxRotateQuantize(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const at::Tensor x = bf16_randn({state.range(0), state.range(1)}, 5);
  for (auto _ : state) benchmark::DoNotOptimize(bx::prepare_convrot_int8(x));
  state.SetItemsProcessed(state.iterations() * x.numel());
}
BENCHMARK(BM_BraxRotateQuantize)->Apply(rotation_shapes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BraxRotateQuantize_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const at::Tensor x = bf16_randn({state.range(0), state.range(1)}, 5);
  const at::Tensor h = bx::detail::hadamard_matrix();
  for (auto _ : state) benchmark::DoNotOptimize(at::matmul(x.to(at::kFloat).view({-1, 256}), h));
  state.SetItemsProcessed(state.iterations() * x.numel());
}
BENCHMARK(BM_BraxRotateQuantize_Baseline)->Apply(rotation_shapes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
