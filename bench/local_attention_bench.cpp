// The Flash decoder's windowed attention at the x2 1080p shape (a 46 x 80 token grid: q [1, 8, 3680,
// 64], k and v [1, 2, 14720, 64] with 4 planes, radii 24, 24, 12, 12) through local_attention_block32,
// against dense attention over all 14720 keys with the window as a mask, composed of libtorch
// operations in float32 (one query head at a time to bound the score matrix). Two threads each.
#include "native/braxen/metal_attention.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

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

class Threads {
 public:
  Threads() : before_(at::get_num_threads()) { at::set_num_threads(kThreads); }
  ~Threads() { at::set_num_threads(before_); }

 private:
  int before_;
};

void BM_LocalAttentionBlock32(benchmark::State& state) {
  const Threads threads;
  const Inputs& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(bx::metal_local_attention(in.q, in.k, in.v, kH, kW, false));
  state.SetItemsProcessed(state.iterations() * kQueryHeads * kTokens);
}
BENCHMARK(BM_LocalAttentionBlock32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalAttentionBlock32_Baseline(benchmark::State& state) {
  const Threads threads;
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

}  // namespace
