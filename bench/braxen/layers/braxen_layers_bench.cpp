// The video pipeline's layer primitives at the Wan model's sizes, each against libtorch operations
// measured in the same run, two intra-op threads on both sides:
//  - BM_BraxAttention: Wan self-attention (q [1, 24, 920, 128] over four keyframes of keys and
//    values [1, 24, 3680, 128], a 23 x 40 token grid, the 22 x 40 window mask, 128-row chunks), in
//    operations per second of both products, against the processor's float32 GEMM rate (a
//    compute-bound float32 product at Wan's projection shape): the rate the fused kernel, which
//    widens BF16 to float32 and sums in float32, can at best approach;
//  - BM_BraxConvRotShared: three ConvRot projections of one activation x [1, 920, 3072] on the
//    default path (the activation rotated and quantised once, three INT8 TensorOps products with
//    bias) against three at::linear on the dequantised BF16 weights;
//  - BM_BraxConvRotTensorOps: the same default path against the rotation fall-back (one Hadamard
//    rotation, three weight-only INT8 products with bias).
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/braxen/layers/convrot.h"
#include "native/braxen/layers/fused_attention.h"
#include "native/braxen/layers/hadamard.h"
#include "native/braxen/layers/layers.h"
#include "native/braxen/layers/weight_int8pack_mm.h"

namespace {

constexpr int kThreads = 2;
constexpr std::int64_t kGridH = 23, kGridW = 40, kTokens = kGridH * kGridW, kSlots = 4;
constexpr std::int64_t kHeads = 24, kHeadDim = 128, kHidden = 3072, kChunk = 128;

at::Tensor bf16_randn(std::vector<std::int64_t> sizes, std::uint64_t seed) {
  return at::randn(sizes, at::make_generator<at::CPUGeneratorImpl>(seed)).to(at::kBFloat16);
}

// The Wan window mask of query rows [start, end) over every slot's keys; the key rows and columns
// are computed once, as the model does once per step.
struct WanMask {
  at::Tensor key_row, key_col;
  WanMask() {
    const at::Tensor idx = at::arange(kSlots * kTokens, at::kLong);
    key_row = idx.remainder(kTokens).div(kGridW, "floor").unsqueeze(0);
    key_col = idx.remainder(kGridW).unsqueeze(0);
  }
  at::Tensor operator()(std::int64_t start, std::int64_t end) const {
    const std::int64_t win_h = std::min<std::int64_t>(kGridH, 22);
    const std::int64_t win_w = std::min<std::int64_t>(kGridW, 40);
    const at::Tensor q = at::arange(start, end, at::kLong);
    const at::Tensor top =
        (q.div(kGridW, "floor") - win_h / 2).clamp(0, kGridH - win_h).unsqueeze(1);
    const at::Tensor left = (q.remainder(kGridW) - win_w / 2).clamp(0, kGridW - win_w).unsqueeze(1);
    return (key_row >= top) & (key_row < top + win_h) & (key_col >= left) &
           (key_col < left + win_w);
  }
};

struct AttentionInputs {
  at::Tensor q = bf16_randn({1, kHeads, kTokens, kHeadDim}, 1);
  at::Tensor k = bf16_randn({1, kHeads, kSlots* kTokens, kHeadDim}, 2);
  at::Tensor v = bf16_randn({1, kHeads, kSlots* kTokens, kHeadDim}, 3);
  WanMask mask;
};

const AttentionInputs& attention_inputs() {
  static const AttentionInputs inputs;
  return inputs;
}

std::int64_t attention_flops() { return 4 * kHeads * kTokens * kSlots * kTokens * kHeadDim; }

void BM_BraxAttention(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const AttentionInputs& in = attention_inputs();
  for (auto _ : state) benchmark::DoNotOptimize(bx::attention(in.q, in.k, in.v, in.mask, kChunk));
  state.SetItemsProcessed(state.iterations() * attention_flops());
}
OMB_BENCH_GOAL(BM_BraxAttention, 0.8, "Wan windowed attention, FLOP/s over the same run's float32 GEMM");
BENCHMARK(BM_BraxAttention)->Unit(benchmark::kMillisecond)->UseRealTime();

// The processor's float32 GEMM rate: Wan's projection x [920, 3072] times [3072, 3072] in float32
// (at::mm into an output allocated once), a compute-bound product, in operations per second. Not
// the unfused attention's own products: their [24, 920, 3680] scores stream through memory, a cost
// the fused kernel exists to avoid, and would flatter the ratio.
void BM_BraxAttention_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const at::Tensor x = at::randn({kTokens, kHidden}, at::make_generator<at::CPUGeneratorImpl>(4));
  const at::Tensor w = at::randn({kHidden, kHidden}, at::make_generator<at::CPUGeneratorImpl>(5));
  at::Tensor y = at::empty({kTokens, kHidden});
  for (int i = 0; i < 2; ++i) at::mm_out(y, x, w);  // warm-up
  for (auto _ : state) {
    at::mm_out(y, x, w);
    benchmark::DoNotOptimize(y.data_ptr());
  }
  state.SetItemsProcessed(state.iterations() * 2 * kTokens * kHidden * kHidden);
}
BENCHMARK(BM_BraxAttention_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

struct ConvRotLayer {
  at::Tensor weight, scale, bias;  // int8 [N, K], float32 [N, 1], BF16 [N]
  at::Tensor dequantised;          // BF16 [N, K]: weight x scale, in the rotated basis folded back
};

struct ConvRotInputs {
  ConvRotInputs() {
    for (std::uint64_t i = 0; i < 3; ++i) {
      auto g = at::make_generator<at::CPUGeneratorImpl>(10 + i);
      ConvRotLayer layer;
      layer.weight =
          at::randint(-127, 128, {kHidden, kHidden}, g, at::TensorOptions().dtype(at::kChar));
      layer.scale = at::rand({kHidden, 1}, g) * 1e-3;
      layer.bias = bf16_randn({kHidden}, 20 + i);
      // y = (x H) W^T s = x (H W^T s): the equivalent floating weight is (W s) H.
      const at::Tensor ws = layer.weight.to(at::kFloat) * layer.scale;
      layer.dequantised = at::matmul(ws.reshape({-1, 256}), bx::detail::hadamard_matrix())
                              .reshape({kHidden, kHidden})
                              .to(at::kBFloat16);
      layers.push_back(layer);
    }
  }
  at::Tensor x = bf16_randn({1, 920, kHidden}, 30);
  std::vector<ConvRotLayer> layers;
};

const ConvRotInputs& convrot_inputs() {
  static const ConvRotInputs inputs;
  return inputs;
}

std::int64_t projection_flops() { return 3 * 2 * 920 * kHidden * kHidden; }

// Three projections of the shared activation: the INT8 TensorOps path a restore takes by default, or
// the rotation fall-back.
void convrot_shared(benchmark::State& state, bool tensorops) {
  const omb::bench::ThreadScope threads(kThreads);
  const ConvRotInputs& in = convrot_inputs();
  const at::Tensor x2 = in.x.reshape({-1, kHidden});
  for (auto _ : state) {
    if (tensorops) {
      const bx::ConvRotRows rows = bx::prepare_convrot_int8(x2);
      for (const ConvRotLayer& layer : in.layers) {
        benchmark::DoNotOptimize(bx::project_int8(rows, layer.weight, layer.scale.reshape({-1}), layer.bias, false));
      }
    } else {
      const at::Tensor rotated = bx::detail::hadamard_rotate(x2);
      for (const ConvRotLayer& layer : in.layers) {
        benchmark::DoNotOptimize(bx::detail::weight_int8pack_mm(rotated, layer.weight, layer.scale, layer.bias));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * projection_flops());
}

void BM_BraxConvRotShared(benchmark::State& state) { convrot_shared(state, true); }
BENCHMARK(BM_BraxConvRotShared)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_BraxConvRotTensorOps(benchmark::State& state) { convrot_shared(state, true); }
BENCHMARK(BM_BraxConvRotTensorOps)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_BraxConvRotTensorOps_Baseline(benchmark::State& state) { convrot_shared(state, false); }
BENCHMARK(BM_BraxConvRotTensorOps_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BraxConvRotShared_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const ConvRotInputs& in = convrot_inputs();
  for (auto _ : state) {
    for (const ConvRotLayer& layer : in.layers) {
      benchmark::DoNotOptimize(at::linear(in.x, layer.dequantised, layer.bias));
    }
  }
  state.SetItemsProcessed(state.iterations() * projection_flops());
}
BENCHMARK(BM_BraxConvRotShared_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
