// The video pipeline's layer primitives at the Wan model's sizes, each against libtorch operations
// measured in the same run, two intra-op threads on both sides:
//  - BM_BraxAttention: Wan self-attention (q [1, 24, 920, 128] over four keyframes of keys and
//    values [1, 24, 3680, 128], a 23 x 40 token grid, the 22 x 40 window mask, 128-row chunks)
//    against chunked matmul / masked_fill / softmax / matmul in BF16 into reused chunk buffers;
//  - BM_BraxConvRotShared: three ConvRot projections of one activation x [1, 920, 3072] on the
//    default path (the activation rotated and quantised once, three INT8 TensorOps products with
//    bias) against three at::linear on the dequantised BF16 weights;
//  - BM_BraxConvRotTensorOps: the same default path against the rotation fall-back (one Hadamard
//    rotation, three weight-only INT8 products with bias).
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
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
OMB_BENCH_GOAL(BM_BraxAttention, 10, "Wan windowed attention vs chunked libtorch attention");
BENCHMARK(BM_BraxAttention)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chunked libtorch attention written for speed: the score, probability and result buffers of
// a chunk are allocated once and reused, so the baseline's time is its arithmetic rather than first
// touches of freshly mapped temporaries (hundreds of megabytes per call otherwise).
void BM_BraxAttention_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const AttentionInputs& in = attention_inputs();
  const double scale = 1.0 / std::sqrt(static_cast<double>(kHeadDim));
  const at::Tensor kt = in.k.transpose(-2, -1);
  at::Tensor scores = at::empty({1, kHeads, kChunk, kSlots * kTokens}, in.q.options());
  at::Tensor probs = at::empty_like(scores);
  at::Tensor rows = at::empty({1, kHeads, kChunk, kHeadDim}, in.q.options());
  for (auto _ : state) {
    at::Tensor out = at::empty_like(in.q);
    for (std::int64_t start = 0; start < kTokens; start += kChunk) {
      const std::int64_t n = std::min(kTokens, start + kChunk) - start;
      const at::Tensor m = in.mask(start, start + n);
      at::Tensor s = scores.narrow(2, 0, n), p = probs.narrow(2, 0, n), y = rows.narrow(2, 0, n);
      at::matmul_out(s, in.q.narrow(2, start, n), kt);
      s.mul_(scale).masked_fill_(m.logical_not(), -std::numeric_limits<double>::infinity());
      at::softmax_out(p, s, -1);
      out.narrow(2, start, n).copy_(at::matmul_out(y, p, in.v));
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * attention_flops());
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
