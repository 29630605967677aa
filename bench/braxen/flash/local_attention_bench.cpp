// The Flash decoder's windowed attention at the x2 1080p shape (a 46 x 80 token grid: q [1, 8, 3680,
// 64], k and v [1, 2, 14720, 64] with 4 planes, radii 24, 24, 12, 12) through local_attention_block32,
// against dense attention over all 14720 keys with the window as a mask, composed of libtorch
// operations in float32 (one query head at a time to bound the score matrix); and the tensor-ops
// window attention over the four planes as separate tensors against the concatenation of the planes
// followed by local_attention_block32 (BM_FlashTensorOpsWindow/h/w). Two threads each.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/braxen/flash/flash_tensorops.h"
#include "native/braxen/flash/metal_attention.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

namespace {

constexpr int kH = 46, kW = 80, kPlanes = 4, kQueryHeads = 8, kKeyHeads = 2;
constexpr std::int64_t kTokens = kH * kW;
constexpr int kThreads = 2;

struct Inputs {
  at::Tensor q, k, v;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    at::Generator g = at::make_generator<at::CPUGeneratorImpl>(7);
    return Inputs{at::randn({1, kQueryHeads, kTokens, 64}, g).to(at::kBFloat16),
                  at::randn({1, kKeyHeads, kPlanes * kTokens, 64}, g).to(at::kBFloat16),
                  at::randn({1, kKeyHeads, kPlanes * kTokens, 64}, g).to(at::kBFloat16)};
  }();
  return in;
}

// Keys outside each query's window, [tokens, planes * tokens].
at::Tensor outside_windows() {
  at::Tensor outside = at::ones({kTokens, kPlanes * kTokens}, at::kBool);
  auto m = outside.accessor<bool, 2>();
  for (int qr = 0; qr < kH; ++qr)
    for (int qc = 0; qc < kW; ++qc)
      for (int p = 0; p < kPlanes; ++p) {
        const int r = p < 2 ? 24 : 12;
        for (int kr = std::max(0, qr - r); kr < std::min(kH, qr + r); ++kr)
          for (int kc = std::max(0, qc - r); kc < std::min(kW, qc + r); ++kc)
            m[qr * kW + qc][p * kTokens + kr * kW + kc] = false;
      }
  return outside;
}

using Threads = omb::bench::ThreadScope;

void BM_LocalAttentionBlock32(benchmark::State& state) {
  const Threads threads(kThreads);
  const Inputs& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(bx::metal_local_attention(in.q, in.k, in.v, kH, kW, false));
  state.SetItemsProcessed(state.iterations() * kQueryHeads * kTokens);
}
OMB_BENCH_GOAL(BM_LocalAttentionBlock32, 30, "local attention vs dense masked attention");
BENCHMARK(BM_LocalAttentionBlock32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalAttentionBlock32_Baseline(benchmark::State& state) {
  const Threads threads(kThreads);
  const Inputs& in = inputs();
  const at::Tensor outside = outside_windows();
  for (auto _ : state) {
    const at::Tensor q = in.q.to(at::kFloat), k = in.k.to(at::kFloat), v = in.v.to(at::kFloat);
    at::Tensor y = at::empty({1, kQueryHeads, kTokens, 64}, at::kFloat);
    for (int head = 0; head < kQueryHeads; ++head) {
      const int kv = head / (kQueryHeads / kKeyHeads);
      at::Tensor scores = at::matmul(q[0][head], k[0][kv].t()).mul_(0.125);
      scores.masked_fill_(outside, -INFINITY);
      y[0][head].copy_(at::matmul(at::softmax(scores, -1), v[0][kv]));
    }
    benchmark::DoNotOptimize(y.to(at::kBFloat16));
  }
  state.SetItemsProcessed(state.iterations() * kQueryHeads * kTokens);
}
BENCHMARK(BM_LocalAttentionBlock32_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tensor-ops window attention over four separate planes (keyframes, previous frame, own frame;
// radii 24, 24, 12, 12) at Flash x2 token grids, against what the decoder does without it: the
// planes concatenated, then local_attention_block32. Grids 34 x 60 and 68 x 120 (a 1080p output).
struct PlaneInputs {
  at::Tensor q;
  std::vector<bx::FlashKV> planes;
};

const PlaneInputs& plane_inputs(int h, int w) {
  static std::map<std::pair<int, int>, PlaneInputs> cache;
  auto found = cache.find({h, w});
  if (found != cache.end()) return found->second;
  at::Generator g = at::make_generator<at::CPUGeneratorImpl>(11);
  const std::int64_t tokens = static_cast<std::int64_t>(h) * w;
  PlaneInputs in;
  in.q = at::randn({1, kQueryHeads, tokens, 64}, g).to(at::kBFloat16);
  for (int p = 0; p < kPlanes; ++p)
    in.planes.push_back({at::randn({1, kKeyHeads, tokens, 64}, g).to(at::kBFloat16),
                         at::randn({1, kKeyHeads, tokens, 64}, g).to(at::kBFloat16)});
  return cache.emplace(std::make_pair(h, w), std::move(in)).first->second;
}

void flash_grids(benchmark::internal::Benchmark* b) {
  b->Args({34, 60});
  b->Args({68, 120});
}

void BM_FlashTensorOpsWindow(benchmark::State& state) {
  const Threads threads(kThreads);
  const int h = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
  const PlaneInputs& in = plane_inputs(h, w);
  if (!bx::flash_tensorops_available()) {
    state.SkipWithError("tensor-ops window attention unavailable");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bx::tensorops_window_attention(in.q, in.planes, h, w, false));
  state.SetItemsProcessed(state.iterations() * kQueryHeads * h * w);
}
OMB_BENCH_GOAL(BM_FlashTensorOpsWindow, 1.2, "tensor-ops window vs concatenated planes");
BENCHMARK(BM_FlashTensorOpsWindow)->Apply(flash_grids)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlashTensorOpsWindow_Baseline(benchmark::State& state) {
  const Threads threads(kThreads);
  const int h = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
  const PlaneInputs& in = plane_inputs(h, w);
  std::vector<at::Tensor> keys, values;
  for (const bx::FlashKV& p : in.planes) keys.push_back(p.k), values.push_back(p.v);
  for (auto _ : state)
    benchmark::DoNotOptimize(bx::metal_local_attention(in.q, at::cat(keys, 2), at::cat(values, 2), h, w, false));
  state.SetItemsProcessed(state.iterations() * kQueryHeads * h * w);
}
BENCHMARK(BM_FlashTensorOpsWindow_Baseline)->Apply(flash_grids)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
