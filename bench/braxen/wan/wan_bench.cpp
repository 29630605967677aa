// One full-width Wan block (hidden 3072 in 24 heads, feed-forward 14336) at 920 tokens (a 23 x 40
// token grid) attending to four keyframes, from a full-shape x4 checkpoint whose blocks share their
// payloads, on the path a restore takes by default (ConvRot layers on the INT8 TensorOps kernels),
// against the same block composed of plain libtorch operations: BF16 linears on the dequantised
// weights (the Hadamard rotation folded in), composed norms and rotation, and chunked matmul /
// masked_fill / softmax / matmul attention. BM_WanBlockTensorOps sets the default path against the
// rotation fall-back (the weights opened with the TensorOps backend off). All on 4 threads.
//
// BM_WanKeyframeStep (no baseline) times one whole keyframe step of the model at 920 tokens, the
// wait per keyframe; each block's weights are dropped after it ran, so the run holds one block.
// BM_Full1080pWanStepX2 / X4 (slow; run only when the filter names "Full1080p") time one keyframe
// step of the x2 and x4 checkpoints at the token grid the engine plans for a 1920 x 1080 source
// (today 23 x 40 = 920 tokens at both scales), in seconds per keyframe.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/braxen/frame_geometry.h"
#include "native/braxen/wan/wan.h"
#include "native/braxen/wan/wan_block.h"
#include "native/braxen/wan/wan_positions.h"
#include "native/braxen/layers/weights.h"
#include "native/platform/mps.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/temp_dir.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <utility>
#include <memory>
#include <string>

namespace {

constexpr int kThreads = 4;
constexpr std::int64_t kGridH = 23, kGridW = 40, kTokens = kGridH * kGridW;
constexpr std::int64_t kHidden = 3072, kHeads = 24, kHead = 128;
constexpr std::int64_t kFrames = 3;  // the fourth keyframe: every ring slot in use

at::Generator generator(std::uint64_t seed) { return at::make_generator<at::CPUGeneratorImpl>(seed); }

// A full-shape checkpoint of `kind` opened on the compute device as a restore opens it, with the
// INT8 TensorOps backend allowed (the default) or not (the rotation fall-back).
struct Checkpoint {
  omb::test::TempDir dir;
  std::unique_ptr<bx::Weights> weights;
  Checkpoint(bx::BraxCheckpoint kind, bool tensorops) {
    const std::filesystem::path path = dir / "wan.safetensors";
    omb::test::write_checkpoint(path, omb::test::wan_checkpoint(kind, omb::test::WanOptions::full()));
    weights = std::make_unique<bx::Weights>(path.string(), omb::platform::mps::device(), at::kBFloat16, false, kind,
                                            tensorops);
  }
};

Checkpoint& checkpoint(bool tensorops = true, bx::BraxCheckpoint kind = bx::BraxCheckpoint::WanX4) {
  static std::map<std::pair<bool, bx::BraxCheckpoint>, std::unique_ptr<Checkpoint>> checkpoints;
  auto& c = checkpoints[{tensorops, kind}];
  if (!c) c = std::make_unique<Checkpoint>(kind, tensorops);
  return *c;
}

// What one block needs besides its weights.
struct BlockInputs {
  at::Tensor x, time_modulation, cross_k, cross_v, self_k, self_v;
  bx::detail::RotaryTable rope_q, rope_k;
  BlockInputs() {
    at::Generator gen = generator(1);
    x = at::randn({1, kTokens, kHidden}, gen).to(at::kBFloat16);
    time_modulation = (at::randn({1, 1, 6, kHidden}, gen) * 0.1).to(at::kBFloat16);
    cross_k = at::randn({1, kHeads, 512, kHead}, gen).to(at::kBFloat16);
    cross_v = at::randn({1, kHeads, 512, kHead}, gen).to(at::kBFloat16);
    self_k = at::randn({1, kHeads, 4 * kTokens, kHead}, gen).to(at::kBFloat16);
    self_v = at::randn({1, kHeads, 4 * kTokens, kHead}, gen).to(at::kBFloat16);
    const bx::detail::WanPositions positions = bx::detail::wan_positions(kFrames);
    rope_q = bx::detail::rope(kGridH, kGridW, positions.query, x);
    rope_k = bx::detail::rope(kGridH, kGridW, positions.keys, x);
  }
};

void block(benchmark::State& state, bool tensorops) {
  const omb::bench::ThreadScope threads(kThreads);
  const bx::Weights& weights = *checkpoint(tensorops).weights;
  if (tensorops && !weights.tensorops_int8) state.SkipWithError("the INT8 TensorOps backend is not available");
  BlockInputs in;
  const auto run = [&] {
    bx::detail::WanWindow window(kGridH, kGridW, 4, at::kCPU, false);
    const bx::detail::WanMask mask = [&window](std::int64_t s, std::int64_t e) { return window.mask(s, e); };
    return bx::detail::run_block(weights, 0, in.x, in.time_modulation, in.cross_k, in.cross_v, in.self_k, in.self_v,
                                 kFrames, kGridH, kGridW, in.rope_q, in.rope_k, mask, nullptr);
  };
  run();  // the block's weights onto the device, as in a model that already ran a keyframe
  for (auto _ : state) benchmark::DoNotOptimize(run());
  state.SetItemsProcessed(state.iterations() * kTokens);
}
void BM_WanBlock(benchmark::State& state) { block(state, true); }
BENCHMARK(BM_WanBlock)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
void BM_WanBlockTensorOps(benchmark::State& state) { block(state, true); }
BENCHMARK(BM_WanBlockTensorOps)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
void BM_WanBlockTensorOps_Baseline(benchmark::State& state) { block(state, false); }
BENCHMARK(BM_WanBlockTensorOps_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The 256 x 256 Hadamard matrix of the ConvRot layers, in float32.
at::Tensor hadamard() {
  const at::Tensor h4 = at::tensor({1.f, 1.f, 1.f, -1.f, 1.f, 1.f, -1.f, 1.f, 1.f, -1.f, 1.f, 1.f, -1.f, 1.f, 1.f, 1.f})
                            .reshape({4, 4});
  return at::kron(at::kron(at::kron(h4, h4), h4), h4) * 0.0625;
}

// A ConvRot layer as a dense BF16 linear: the rotation folded into the dequantised weight.
struct DenseLinear {
  at::Tensor weight, bias;
  DenseLinear(const bx::Weights& weights, const std::string& name) {
    const at::Tensor w = weights.get(name + ".weight").to(at::kFloat) *
                         weights.get(name + ".weight_scale").to(at::kFloat).reshape({-1, 1});
    const std::int64_t n = w.size(0), k = w.size(1);
    weight = at::matmul(w.reshape({n, k / 256, 256}), hadamard()).reshape({n, k}).to(at::kBFloat16);
    bias = weights.get(name + ".bias");
  }
  at::Tensor operator()(const at::Tensor& x) const { return at::linear(x, weight, bias); }
};

struct ComposedBlock {
  const bx::Weights& weights;
  std::string p = "blocks.0";
  DenseLinear q{weights, p + ".attn1.to_q"}, k{weights, p + ".attn1.to_k"}, v{weights, p + ".attn1.to_v"},
      o{weights, p + ".attn1.to_out.0"}, q2{weights, p + ".attn2.to_q"}, o2{weights, p + ".attn2.to_out.0"},
      up{weights, p + ".ffn.net.0.proj"}, down{weights, p + ".ffn.net.2"};

  static at::Tensor rms(const at::Tensor& x, const at::Tensor& w) {
    const at::Tensor xf = x.to(at::kFloat);
    return (xf * at::rsqrt(xf.square().mean(-1, true) + 1e-6)).to(x.scalar_type()) * w;
  }
  static at::Tensor heads(const at::Tensor& x) { return x.reshape({1, kTokens, kHeads, kHead}).transpose(1, 2); }
  static at::Tensor rotate(const at::Tensor& t, const bx::detail::RotaryTable& table) {
    const at::Tensor pairs = t.reshape({t.size(0), t.size(1), t.size(2), 64, 2});
    const at::Tensor a = pairs.select(-1, 0), b = pairs.select(-1, 1);
    return at::stack({a * table.first - b * table.second, a * table.second + b * table.first}, -1)
        .flatten(-2)
        .to(t.scalar_type());
  }
  static at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                              bx::detail::WanWindow* window) {
    at::Tensor out = at::empty_like(q);
    const double scale = 1.0 / std::sqrt(static_cast<double>(kHead));
    for (std::int64_t start = 0; start < q.size(2); start += 128) {
      const std::int64_t end = std::min(q.size(2), start + 128);
      at::Tensor scores = at::matmul(q.narrow(2, start, end - start), k.transpose(2, 3)) * scale;
      if (window) scores = scores.masked_fill(window->mask(start, end).logical_not(), -INFINITY);
      out.narrow(2, start, end - start).copy_(at::matmul(at::softmax(scores, -1, at::kFloat).to(q.scalar_type()), v));
    }
    return out;
  }

  at::Tensor run(const BlockInputs& in, at::Tensor self_k, at::Tensor self_v) const {
    const at::Tensor e = weights.get(p + ".scale_shift_table").unsqueeze(0) + in.time_modulation.to(at::kFloat);
    const auto modulate = [](const at::Tensor& x, const at::Tensor& shift, const at::Tensor& scale) {
      return (at::layer_norm(x.to(at::kFloat), {kHidden}) * (1 + scale) + shift).to(x.scalar_type());
    };
    at::Tensor x = in.x;
    const at::Tensor a = modulate(x, e.select(2, 0), e.select(2, 1));
    const at::Tensor qh = heads(rms(q(a), weights.get(p + ".attn1.norm_q.weight")));
    self_k.narrow(2, kFrames * kTokens, kTokens).copy_(heads(rms(k(a), weights.get(p + ".attn1.norm_k.weight"))));
    self_v.narrow(2, kFrames * kTokens, kTokens).copy_(heads(v(a)));
    bx::detail::WanWindow window(kGridH, kGridW, 4, at::kCPU, false);
    at::Tensor attn = attention(rotate(qh, in.rope_q), rotate(self_k, in.rope_k), self_v, &window);
    x = (x.to(at::kFloat) + o(attn.transpose(1, 2).flatten(2, 3)) * e.select(2, 2)).to(x.scalar_type());
    const at::Tensor c = at::layer_norm(x.to(at::kFloat), {kHidden}, weights.get(p + ".norm2.weight").to(at::kFloat),
                                        weights.get(p + ".norm2.bias").to(at::kFloat), 1e-6)
                             .to(x.scalar_type());
    const at::Tensor q2h = heads(rms(q2(c), weights.get(p + ".attn2.norm_q.weight")));
    x = x + o2(attention(q2h, in.cross_k, in.cross_v, nullptr).transpose(1, 2).flatten(2, 3));
    const at::Tensor f = modulate(x, e.select(2, 3), e.select(2, 4));
    const at::Tensor y = down(at::gelu(up(f), "tanh"));
    return (x.to(at::kFloat) + y.to(at::kFloat) * e.select(2, 5)).to(x.scalar_type());
  }
};

void BM_WanBlock_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const ComposedBlock block{*checkpoint().weights};
  BlockInputs in;
  benchmark::DoNotOptimize(block.run(in, in.self_k, in.self_v));  // warm-up, as the candidate's
  for (auto _ : state) benchmark::DoNotOptimize(block.run(in, in.self_k, in.self_v));
  state.SetItemsProcessed(state.iterations() * kTokens);
}
BENCHMARK(BM_WanBlock_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One keyframe step over a grid_h x grid_w token grid after an untimed one, each block's weights
// dropped after it ran.
void keyframe_step(benchmark::State& state, bx::Weights& weights, std::int64_t grid_h, std::int64_t grid_w) {
  if (!weights.tensorops_int8) state.SkipWithError("the INT8 TensorOps backend is not available");
  const auto drop_blocks = [&weights] {
    for (auto it = weights.cache.begin(); it != weights.cache.end();)
      it = it->first.rfind("blocks.", 0) == 0 ? weights.cache.erase(it) : std::next(it);
  };
  bx::Wan wan(weights, nullptr);
  drop_blocks();
  wan.tap = [&](const std::string& stage, const at::Tensor&) {
    if (stage == "wan.block") drop_blocks();
  };
  // The conditioning frame is the LR frame at x2 and the frame enlarged to the output at x4.
  const std::int64_t factor = weights.kind == bx::BraxCheckpoint::WanX2 ? 16 : 32;
  at::Generator gen = generator(2);
  const at::Tensor cond = (at::rand({1, 3, grid_h * factor, grid_w * factor}, gen) * 2 - 1).to(at::kBFloat16);
  const at::Tensor noise = at::randn({1, 48, 1, 2 * grid_h, 2 * grid_w}, gen);
  benchmark::DoNotOptimize(wan.step(cond, noise));  // warm-up: the first keyframe has no earlier ones
  for (auto _ : state) benchmark::DoNotOptimize(wan.step(cond, noise));
  state.counters["tokens"] = static_cast<double>(grid_h * grid_w);
}

void BM_WanKeyframeStep(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  keyframe_step(state, *checkpoint().weights, kGridH, kGridW);
}
BENCHMARK(BM_WanKeyframeStep)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
OMB_BENCH_FIGURE(BM_WanKeyframeStep, "seconds per keyframe step at 920 tokens");

// One keyframe step of a 1920 x 1080 source at x2 or x4: the token grid of the engine's own plan.
void full_1080p_step(benchmark::State& state, int scale) {
  const omb::bench::ThreadScope threads(kThreads);
  const bx::Geometry g = bx::PlanGeometry(1920, 1080, scale);
  const auto kind = scale == 2 ? bx::BraxCheckpoint::WanX2 : bx::BraxCheckpoint::WanX4;
  keyframe_step(state, *checkpoint(true, kind).weights, std::int64_t{g.pad_h} * scale / 32,
                std::int64_t{g.pad_w} * scale / 32);
}
OMB_BENCH_SLOW([] {
  for (const int scale : {2, 4}) {
    benchmark::RegisterBenchmark(("BM_Full1080pWanStepX" + std::to_string(scale)).c_str(), &full_1080p_step, scale)
        ->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
  }
});
OMB_BENCH_FIGURE(BM_Full1080pWanStepX2, "seconds per keyframe step of a 1080p source at x2");
OMB_BENCH_FIGURE(BM_Full1080pWanStepX4, "seconds per keyframe step of a 1080p source at x4");

}  // namespace
