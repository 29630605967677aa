// The W8 linear layer at the DiT's feed-forward size (K = 2560, N = 6912) for 1, 16 and 256 rows,
// against at::matmul on a BF16 copy of the dequantised weights, two threads on both sides.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/common/w8_linear.h"
#include "tests/support/graph_package.h"

#include <ATen/CPUGeneratorImpl.h>
#include <benchmark/benchmark.h>

namespace {

// Both benchmarks draw on one lazily built layer and identical inputs, and count one item per
// multiply-add, so their item rates compare directly.
constexpr std::int64_t kInputs = 2560;
constexpr std::int64_t kOutputs = 6912;

const omb::test::W8Layer& layer() {
  static const omb::test::W8Layer w8 = omb::test::make_w8_layer(kOutputs, kInputs, 1);
  return w8;
}

// The row count doubles as the seed, so both sides get the same values without touching the global
// generator.
at::Tensor activations(std::int64_t rows) {
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(rows);
  return at::randn({rows, kInputs}, generator).to(at::kBFloat16);
}

constexpr int kThreads = 2;

void BM_W8Linear(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const at::Tensor x = activations(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(omb::torch_backend::w8_linear(x, layer().packed, std::nullopt));
  // 16 rows count 16 * 2560 * 6912 = 283,115,520 items an iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0) * kInputs * kOutputs);
}
// Wall time, since the calling thread's CPU time would leave out the second thread's work.
BENCHMARK(BM_W8Linear)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

void BM_W8Linear_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const at::Tensor x = activations(state.range(0));
  // unsqueeze(1) gives each output row its own scale; the product is formed in float32 and rounded
  // once, outside the timed loop.
  const at::Tensor weight =
      (layer().weight.to(at::kFloat) * layer().scales.to(at::kFloat).unsqueeze(1)).to(at::kBFloat16);
  for (auto _ : state) benchmark::DoNotOptimize(at::matmul(x, weight.t()));
  state.SetItemsProcessed(state.iterations() * state.range(0) * kInputs * kOutputs);
}
BENCHMARK(BM_W8Linear_Baseline)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

}  // namespace
