// The Flash decoder on one 480p-class frame (x2: LR 640 x 368; x4: LR 320 x 184; both 46 x 80 = 3680
// tokens), full-size checkpoint, a stream past its first frame (four key planes).
//
// Rates are in floating-point operations per second against a BF16 GEMM of the blocks' widest shape
// measured in the same run: the whole decode (goal: ratio >= 0.5), the linears of one block and the
// windowed attention of one block (its useful work: only the keys inside each query's windows).
// BM_FlashDecodeX4VsX2 compares the two scales' frame times (goal: ratio >= 1 / 1.5). The float32
// bicubic enlargement of the same frame, the floor of any decode, runs against libtorch's.
#include "native/braxen/flash.h"
#include "native/braxen/flash_layers.h"
#include "native/braxen/flash_upscale.h"
#include "native/braxen/layers.h"
#include "native/braxen/weights.h"
#include "native/platform/mps.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/temp_dir.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <climits>
#include <map>
#include <memory>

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

// One decoder per scale over a full-size checkpoint, with a stream that has decoded its first frame.
struct Decoder {
  explicit Decoder(int scale_) : scale(scale_) {
    at::set_num_threads(kThreads);
    const auto kind = scale == 2 ? bx::BraxCheckpoint::FlashX2 : bx::BraxCheckpoint::FlashX4;
    const std::filesystem::path path = dir / "flash.safetensors";
    omb::test::write_checkpoint(path, omb::test::flash_checkpoint(kind));
    weights = std::make_unique<bx::Weights>(path.string(), omb::platform::mps::device(), at::kBFloat16, false, kind,
                                            true);
    decoder = std::make_unique<bx::Flash>(*weights, nullptr, scale, true);
    height = kGridH * 16 / scale;
    width = kGridW * 16 / scale;
    frame = random({1, 3, height, width}, 3).clamp(-1, 1);
    state = decoder->begin(decoder->prepare(random({1, 48, kGridH, kGridW}, 1)),
                           decoder->prepare(random({1, 48, kGridH, kGridW}, 2)), INT_MAX, static_cast<int>(height),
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
  static double attention_flops() {
    const at::Tensor mask = flash::window_mask(0, kTokens, kGridH, kGridW, 4, false);
    return mask.sum().item<double>() * 8 * 64 * 4;
  }

  double decode_flops() const {
    double flops = 0;
    for (int block = 0; block < bx::kFlashBlocks; ++block) flops += linear_flops(block_linears(block), kTokens);
    flops += bx::kFlashBlocks * attention_flops();
    flops += linear_flops({"spatial_head.0", "residual_projection"}, kTokens);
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
  omb::test::TempDir dir;
  std::unique_ptr<bx::Weights> weights;
  std::unique_ptr<bx::Flash> decoder;
  std::int64_t height = 0;
  std::int64_t width = 0;
  at::Tensor frame;
  bx::FlashState state;
};

Decoder& decoder(int scale) {
  static std::map<int, std::unique_ptr<Decoder>> decoders;
  auto& d = decoders[scale];
  if (!d) d = std::make_unique<Decoder>(scale);
  return *d;
}

void BM_FlashDecodeX2(benchmark::State& state) {
  Decoder& d = decoder(2);
  for (auto _ : state) benchmark::DoNotOptimize(d.decoder->decode(d.frame, d.state).data_ptr());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.decode_flops()));
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FlashDecodeX4(benchmark::State& state) {
  Decoder& d = decoder(4);
  for (auto _ : state) benchmark::DoNotOptimize(d.decoder->decode(d.frame, d.state).data_ptr());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.decode_flops()));
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The BF16 GEMM of the blocks' widest layer (tokens x 512 times 512 x gate_up width), in operations.
void GemmRate(benchmark::State& state) {
  at::set_num_threads(kThreads);
  const at::Tensor weight = decoder(4).weights->get(flash::block_name(0) + ".feed_forward.gate_up_proj.weight");
  const at::Tensor x = random({kTokens, weight.size(1)}, 4);
  const at::Tensor w = random(weight.sizes().vec(), 5);
  for (auto _ : state) benchmark::DoNotOptimize(at::linear(x, w).data_ptr());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2.0 * kTokens * w.numel()));
}

void BM_FlashBlockLinears(benchmark::State& state) {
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
  at::set_num_threads(kThreads);
  const at::Tensor q = random({1, 8, kTokens, 64}, 7);
  const at::Tensor k = random({1, 2, 4 * kTokens, 64}, 8);
  const at::Tensor v = random({1, 2, 4 * kTokens, 64}, 9);
  const flash::Rope q_rope = flash::rope(q, kGridH, kGridW, {0});
  const flash::Rope k_rope = flash::rope(q, kGridH, kGridW, {0, 0, -1, 0});
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        flash::attend(q, k, v, q_rope, k_rope, kGridH, kGridW, false, nullptr, scale == 2).data_ptr());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Decoder::attention_flops()));
}
void BM_FlashAttentionX2(benchmark::State& state) { attention(state, 2); }
void BM_FlashAttentionX4(benchmark::State& state) { attention(state, 4); }

void BM_FlashDecodeX4VsX2(benchmark::State& state) {
  Decoder& d = decoder(4);
  for (auto _ : state) benchmark::DoNotOptimize(d.decoder->decode(d.frame, d.state).data_ptr());
}
void BM_FlashDecodeX4VsX2_Baseline(benchmark::State& state) {
  Decoder& d = decoder(2);
  for (auto _ : state) benchmark::DoNotOptimize(d.decoder->decode(d.frame, d.state).data_ptr());
}

// The bicubic base of the x2 frame (640 x 368 to 1280 x 736), BF16 in and out.
void BM_FlashBicubicX2(benchmark::State& state) {
  at::set_num_threads(kThreads);
  const at::Tensor x = random({1, 3, 368, 640}, 10);
  for (auto _ : state) benchmark::DoNotOptimize(bx::detail::bicubic_upscale(x, 736, 1280).data_ptr());
  state.SetItemsProcessed(state.iterations());
}
void BM_FlashBicubicX2_Baseline(benchmark::State& state) {
  at::set_num_threads(kThreads);
  const at::Tensor x = random({1, 3, 368, 640}, 10);
  for (auto _ : state) benchmark::DoNotOptimize(bx::detail::bicubic_upscale_reference(x, 736, 1280).data_ptr());
  state.SetItemsProcessed(state.iterations());
}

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
