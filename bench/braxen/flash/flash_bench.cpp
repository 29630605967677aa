// The Flash decoder on one 480p-class frame (x2: LR 640 x 368; x4: LR 320 x 184; both 46 x 80 = 3680
// tokens), full-size checkpoint, a stream past its first frame (four key planes).
//
// Rates are in floating-point operations per second against a BF16 GEMM of the blocks' widest shape
// measured in the same run: the whole decode (goal: ratio >= 0.5), the linears of one block and the
// windowed attention of one block (its useful work: only the keys inside each query's windows).
// BM_FlashDecodeX4VsX2 compares the two scales' frame times (goal: ratio >= 1 / 1.5). The float32
// bicubic enlargement of the same frame, the floor of any decode, runs against libtorch's.
//
// BM_Full1080pFlashDecodeX2 / X4 (slow; run only when the filter names "Full1080p") decode one frame
// of a 1920 x 1080 source at the token grid the engine plans for it (today 46 x 80 at both scales:
// the models work on LR 640 x 360 at x2, 320 x 180 at x4), in seconds per frame, against the same
// GEMM at that token count.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/braxen/flash/flash.h"
#include "native/braxen/flash/flash_layers.h"
#include "native/braxen/flash/flash_upscale.h"
#include "native/braxen/frame_geometry.h"
#include "native/braxen/layers/layers.h"
#include "native/braxen/layers/weights.h"
#include "native/platform/mps.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/temp_dir.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

namespace {

namespace flash = bx::detail::flash;

constexpr int kThreads = 2;
constexpr std::int64_t kGridH = 46;
constexpr std::int64_t kGridW = 80;
constexpr std::int64_t kTokens = kGridH * kGridW;

at::Tensor random(std::vector<std::int64_t> sizes, std::uint64_t seed) {
  at::Generator generator = at::detail::createCPUGenerator(seed);
  return at::randn(sizes, generator).mul_(0.5).to(at::kBFloat16);
}

// One decoder per scale and token grid over a full-size checkpoint, with a stream that has decoded
// its first frame (untimed: the first decode differs from the rest). Built under the caller's threads.
struct Decoder {
  Decoder(int scale_, std::int64_t grid_h_, std::int64_t grid_w_)
      : scale(scale_), grid_h(grid_h_), grid_w(grid_w_), tokens(grid_h_ * grid_w_) {
    const auto kind = scale == 2 ? bx::BraxCheckpoint::FlashX2 : bx::BraxCheckpoint::FlashX4;
    const std::filesystem::path path = dir / "flash.safetensors";
    omb::test::write_checkpoint(path, omb::test::flash_checkpoint(kind));
    weights = std::make_unique<bx::Weights>(path.string(), omb::platform::mps::device(), at::kBFloat16, false, kind,
                                            true);
    decoder = std::make_unique<bx::Flash>(*weights, nullptr, scale, true);
    height = grid_h * 16 / scale;
    width = grid_w * 16 / scale;
    frame = random({1, 3, height, width}, 3).clamp(-1, 1);
    state = decoder->begin(decoder->prepare(random({1, 48, grid_h, grid_w}, 1)),
                           decoder->prepare(random({1, 48, grid_h, grid_w}, 2)), INT_MAX, static_cast<int>(height),
                           static_cast<int>(width));
    decoder->decode(frame, state);
  }

  // Operations of the linear layers named in `names`, at `rows` rows.
  double linear_flops(const std::vector<std::string>& names, std::int64_t rows) const {
    double flops = 0;
    for (const std::string& name : names) flops += 2.0 * rows * weights->get(name + ".weight").numel();
    return flops;
  }

  std::vector<std::string> block_linears(int block) const {
    const std::string name = flash::block_name(block);
    return {name + ".attention.query", name + ".attention.key", name + ".attention.value",
            name + ".attention.output", name + ".feed_forward.gate_up_proj", name + ".feed_forward.down"};
  }

  // Useful attention work of one frame's block: 2 x 64 operations per head for the scores and as
  // many for the values, for every key inside a query's windows (four planes).
  static double attention_flops(std::int64_t grid_h, std::int64_t grid_w) {
    double keys = 0;
    for (std::int64_t start = 0; start < grid_h * grid_w; start += 1024) {
      const std::int64_t end = std::min(grid_h * grid_w, start + 1024);
      keys += flash::window_mask(start, end, grid_h, grid_w, 4, false).sum().item<double>();
    }
    return keys * 8 * 64 * 4;
  }

  double decode_flops() const {
    double flops = 0;
    for (int block = 0; block < bx::kFlashBlocks; ++block) flops += linear_flops(block_linears(block), tokens);
    flops += bx::kFlashBlocks * attention_flops(grid_h, grid_w);
    flops += linear_flops({"spatial_head.0", "residual_projection"}, tokens);
    // LR encoder: every output pixel of each convolution costs 2 x its weight's size.
    std::int64_t h = height + (16 / scale - height % (16 / scale)) % (16 / scale);
    std::int64_t w = width + (16 / scale - width % (16 / scale)) % (16 / scale);
    const int strides[] = {2, 2, 16 / scale / 4, 1};
    const char* layers[] = {"lr_encoder.layers.0", "lr_encoder.layers.2", "lr_encoder.layers.4", "lr_encoder.layers.6"};
    for (int i = 0; i < 4; ++i) {
      h = (h + strides[i] - 1) / strides[i];
      w = (w + strides[i] - 1) / strides[i];
      flops += 2.0 * h * w * weights->get(std::string(layers[i]) + ".weight").numel();
    }
    return flops;
  }

  int scale;
  std::int64_t grid_h, grid_w, tokens;
  omb::test::TempDir dir;
  std::unique_ptr<bx::Weights> weights;
  std::unique_ptr<bx::Flash> decoder;
  std::int64_t height = 0;
  std::int64_t width = 0;
  at::Tensor frame;
  bx::FlashState state;
};

Decoder& decoder(int scale, std::int64_t grid_h = kGridH, std::int64_t grid_w = kGridW) {
  static std::map<std::tuple<int, std::int64_t, std::int64_t>, std::unique_ptr<Decoder>> decoders;
  auto& d = decoders[{scale, grid_h, grid_w}];
  if (!d) d = std::make_unique<Decoder>(scale, grid_h, grid_w);
  return *d;
}

void decode(benchmark::State& state, Decoder& d) {
  for (auto _ : state) benchmark::DoNotOptimize(d.decoder->decode(d.frame, d.state).data_ptr());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.decode_flops()));
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FlashDecodeX2(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  decode(state, decoder(2));
}

void BM_FlashDecodeX4(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  decode(state, decoder(4));
}

// The BF16 GEMM of the blocks' widest layer (tokens x 512 times 512 x gate_up width), in operations.
void gemm_rate(benchmark::State& state, std::int64_t tokens) {
  const omb::bench::ThreadScope threads(kThreads);
  const at::Tensor weight = decoder(4).weights->get(flash::block_name(0) + ".feed_forward.gate_up_proj.weight");
  const at::Tensor x = random({tokens, weight.size(1)}, 4);
  const at::Tensor w = random(weight.sizes().vec(), 5);
  for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(at::linear(x, w).data_ptr());  // warm-up
  for (auto _ : state) benchmark::DoNotOptimize(at::linear(x, w).data_ptr());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2.0 * tokens * w.numel()));
}
void GemmRate(benchmark::State& state) { gemm_rate(state, kTokens); }

void BM_FlashBlockLinears(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  Decoder& d = decoder(4);
  const at::Tensor x = random({1, kTokens, flash::kHidden}, 6);
  const std::string name = flash::block_name(0);
  for (auto _ : state) {
    const flash::Projected p = flash::project(x, *d.weights, name + ".attention", false);
    const at::Tensor a = bx::linear(p.q.transpose(1, 2).reshape({1, kTokens, flash::kHidden}), *d.weights,
                                    name + ".attention.output");
    benchmark::DoNotOptimize(flash::feed_forward(a, *d.weights, name).data_ptr());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.linear_flops(d.block_linears(0), kTokens)));
}

// One block's windowed attention over four planes (rotations included): the Metal window kernel at
// x2, the masked attention in 128-row chunks at x4.
void attention(benchmark::State& state, int scale) {
  const omb::bench::ThreadScope threads(kThreads);
  const at::Tensor q = random({1, 8, kTokens, 64}, 7);
  const at::Tensor k = random({1, 2, 4 * kTokens, 64}, 8);
  const at::Tensor v = random({1, 2, 4 * kTokens, 64}, 9);
  const flash::Rope q_rope = flash::rope(q, kGridH, kGridW, {0});
  const flash::Rope k_rope = flash::rope(q, kGridH, kGridW, {0, 0, -1, 0});
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        flash::attend(q, k, v, q_rope, k_rope, kGridH, kGridW, false, nullptr, scale == 2).data_ptr());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Decoder::attention_flops(kGridH, kGridW)));
}
void BM_FlashAttentionX2(benchmark::State& state) { attention(state, 2); }
void BM_FlashAttentionX4(benchmark::State& state) { attention(state, 4); }

void BM_FlashDecodeX4VsX2(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  Decoder& d = decoder(4);
  for (auto _ : state) benchmark::DoNotOptimize(d.decoder->decode(d.frame, d.state).data_ptr());
}
void BM_FlashDecodeX4VsX2_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  Decoder& d = decoder(2);
  for (auto _ : state) benchmark::DoNotOptimize(d.decoder->decode(d.frame, d.state).data_ptr());
}

// The bicubic base of the x2 frame (640 x 368 to 1280 x 736), BF16 in and out.
void BM_FlashBicubicX2(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const at::Tensor x = random({1, 3, 368, 640}, 10);
  for (auto _ : state) benchmark::DoNotOptimize(bx::detail::bicubic_upscale(x, 736, 1280).data_ptr());
  state.SetItemsProcessed(state.iterations());
}
void BM_FlashBicubicX2_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const at::Tensor x = random({1, 3, 368, 640}, 10);
  for (auto _ : state) benchmark::DoNotOptimize(bx::detail::bicubic_upscale_reference(x, 736, 1280).data_ptr());
  state.SetItemsProcessed(state.iterations());
}

// The Flash token grid of the engine's own plan for a 1920 x 1080 source frame.
std::pair<std::int64_t, std::int64_t> grid_1080p(int scale) {
  const bx::Geometry g = bx::PlanGeometry(1920, 1080, scale);
  return {std::int64_t{g.pad_h} * scale / 16, std::int64_t{g.pad_w} * scale / 16};
}

void full_1080p_decode(benchmark::State& state, int scale) {
  const omb::bench::ThreadScope threads(kThreads);
  const auto [h, w] = grid_1080p(scale);
  decode(state, decoder(scale, h, w));
  state.counters["tokens"] = static_cast<double>(h * w);
}

void full_1080p_gemm(benchmark::State& state, int scale) {
  const auto [h, w] = grid_1080p(scale);
  gemm_rate(state, h * w);
}

OMB_BENCH_SLOW([] {
  for (const int scale : {2, 4}) {
    const std::string name = "BM_Full1080pFlashDecodeX" + std::to_string(scale);
    benchmark::RegisterBenchmark(name.c_str(), &full_1080p_decode, scale)
        ->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
    benchmark::RegisterBenchmark((name + "_Baseline").c_str(), &full_1080p_gemm, scale)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
  }
});

OMB_BENCH_GOAL(BM_FlashDecodeX2, 0.5, "x2 frame decode, FLOP/s over the same run's BF16 GEMM");
OMB_BENCH_GOAL(BM_FlashDecodeX4, 0.5, "x4 frame decode, FLOP/s over the same run's BF16 GEMM");
OMB_BENCH_GOAL(BM_Full1080pFlashDecodeX2, 0.5, "x2 1080p frame decode over the same run's BF16 GEMM");
OMB_BENCH_GOAL(BM_Full1080pFlashDecodeX4, 0.5, "x4 1080p frame decode over the same run's BF16 GEMM");
OMB_BENCH_GOAL(BM_FlashDecodeX4VsX2, 1 / 1.5, "x4 frame time at most 1.5 x the x2 frame time");
BENCHMARK(BM_FlashDecodeX2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(GemmRate)->Name("BM_FlashDecodeX2_Baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlashDecodeX4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(GemmRate)->Name("BM_FlashDecodeX4_Baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlashBlockLinears)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GemmRate)->Name("BM_FlashBlockLinears_Baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlashAttentionX2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GemmRate)->Name("BM_FlashAttentionX2_Baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlashAttentionX4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GemmRate)->Name("BM_FlashAttentionX4_Baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlashDecodeX4VsX2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FlashDecodeX4VsX2_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FlashBicubicX2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlashBicubicX2_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
