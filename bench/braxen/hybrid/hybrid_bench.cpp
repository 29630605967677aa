// The Core ML hybrid's Flash FFN at its compiled size (4800 rows of 512 channels): the whole
// synchronous call (pack on the device, prediction into the output surface, unpack) against the
// prediction alone, so the ratio is the share of the call that is the prediction (goal: the pack and
// unpack cost at most 10 %, a ratio of 0.91 or more).
//
// Flash group decoding with the hybrid: four frames of a 34 x 60 token grid decoded as one group
// against the same four frames decoded one by one (goal: ratio >= 1.2).
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/braxen/flash/flash.h"
#include "native/braxen/hybrid/hybrid.h"
#include "native/braxen/hybrid/hybrid_graph_cache.h"
#include "native/common/surface_bridge.h"
#include "native/braxen/layers/weights.h"
#include "native/platform/bundle.h"
#include "native/platform/coreml.h"
#include "native/platform/foundation.h"
#include "native/platform/mps.h"
#include "tests/support/hybrid_assets.h"
#include "tests/support/temp_dir.h"

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <climits>
#include <memory>
#include <vector>


namespace {

namespace fs = std::filesystem;
constexpr int kThreads = 4;

// Assets with the Flash set at its real row count, written once per run.
struct Assets {
  omb::test::TempDir dir;
  bx::HybridShapes shapes = omb::test::small_hybrid_shapes();
  Assets() {
    shapes.flash_tokens = 4800;
    omb::test::write_hybrid_assets(dir / "models", dir / "Resources" / "BraxenANE", shapes);
    omb::platform::Bundle::set_main_resources_for_testing(dir / "Resources");
    omb::platform::foundation::set_user_caches_directories_for_testing(std::vector<fs::path>{dir / "caches"});
  }
  static Assets& get() {
    static Assets assets;
    return assets;
  }
};

at::Tensor activation() { return at::linspace(-2, 2, 4800 * 512).view({1, 4800, 512}).to(at::kBFloat16); }

void BM_HybridFlashFfn(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  Assets& a = Assets::get();
  const auto device = omb::platform::mps::device();
  bx::Weights wan((a.dir / "models" / "wan.safetensors").string(), device, at::kBFloat16, false,
                  bx::BraxCheckpoint::Generic, false);
  bx::Weights flash((a.dir / "models" / "flash.safetensors").string(), device, at::kBFloat16, false,
                    bx::BraxCheckpoint::Generic, false);
  std::unique_ptr<bx::Hybrid> hybrid = bx::Hybrid::open(a.dir / "models", wan, flash, 64, 64, a.shapes);
  if (!hybrid) {
    state.SkipWithError("hybrid did not open");
    return;
  }
  const at::Tensor x = activation();
  // A hybrid that declines returns an undefined tensor at once (and keeps declining after a failure),
  // which would time nothing: every call must produce the whole output.
  const auto produced = [&x](const at::Tensor& y) { return y.defined() && y.sizes() == x.sizes(); };
  if (!produced(hybrid->flash_ffn(x, 0))) {  // loads the model and makes the surfaces
    state.SkipWithError("the hybrid declined the Flash FFN");
    return;
  }
  for (auto _ : state) {
    at::Tensor y = hybrid->flash_ffn(x, 0);
    omb::platform::mps::synchronize();
    if (!produced(y)) {
      state.SkipWithError("the hybrid declined the Flash FFN");
      break;
    }
    benchmark::DoNotOptimize(y);
  }
}
OMB_BENCH_GOAL(BM_HybridFlashFfn, 0.91, "hybrid FFN call vs the prediction alone");
BENCHMARK(BM_HybridFlashFfn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HybridFlashFfn_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  Assets& a = Assets::get();
  const fs::path dir = braxen::PrepareHybridGraphs(a.dir / "Resources" / "BraxenANE", a.dir / "models");
  namespace coreml = omb::platform::coreml;
  coreml::ModelConfiguration configuration;
  configuration.compute_units = coreml::ComputeUnits::CPUAndNeuralEngine;
  const coreml::ModelRef model = coreml::Model::load(dir / "flash" / "block-0.mlmodelc", configuration, nullptr);
  bx::BFloat16SurfaceBridge bridge(4800, 512);
  bridge.pack(activation());
  if (!model) {
    state.SkipWithError("the Flash FFN model did not load");
    return;
  }
  coreml::PredictionOptions options;
  options.output_backings["y"] = bridge.output.array;
  for (auto _ : state) {
    coreml::Error error;
    auto result = model->predict({{"x", bridge.input.array}}, options, &error);
    if (!result || result->count("y") == 0) {
      state.SkipWithError(("the Flash FFN prediction failed: " + error.localized_description).c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_HybridFlashFfn_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// A Flash x4 decoder over the generic checkpoint with the Core ML hybrid, and four LR frames of a
// 34 x 60 token grid; each iteration decodes them on a fresh stream.
struct GroupDecoding {
  static constexpr int kHeight = 34 * 4, kWidth = 60 * 4;
  std::unique_ptr<bx::Weights> wan, flash_weights;
  std::unique_ptr<bx::Hybrid> hybrid;
  std::unique_ptr<bx::Flash> flash;
  std::shared_ptr<bx::FlashCondition> start, end;
  std::vector<at::Tensor> frames;

  GroupDecoding() {
    Assets& a = Assets::get();
    const auto device = omb::platform::mps::device();
    wan = std::make_unique<bx::Weights>((a.dir / "models" / "wan.safetensors").string(), device, at::kBFloat16, false,
                                        bx::BraxCheckpoint::Generic, false);
    flash_weights = std::make_unique<bx::Weights>((a.dir / "models" / "flash.safetensors").string(), device,
                                                  at::kBFloat16, false, bx::BraxCheckpoint::Generic, false);
    // The padded size only decides whether the reduced Wan set fits; the Flash set serves any grid.
    hybrid = bx::Hybrid::open(a.dir / "models", *wan, *flash_weights, 64, 64, a.shapes);
    flash = std::make_unique<bx::Flash>(*flash_weights, hybrid.get(), 4, false);
    at::Generator generator = at::detail::createCPUGenerator(7);
    start = flash->prepare(at::randn({1, 48, kHeight / 4, kWidth / 4}, generator).to(at::kBFloat16));
    end = flash->prepare(at::randn({1, 48, kHeight / 4, kWidth / 4}, generator).to(at::kBFloat16));
    for (int i = 0; i < 4; ++i) {
      frames.push_back((at::rand({1, 3, kHeight, kWidth}, generator) * 2 - 1).to(at::kBFloat16));
    }
  }
  bx::FlashState stream() const { return flash->begin(start, end, INT_MAX, kHeight, kWidth); }
  static GroupDecoding& get() {
    static GroupDecoding decoding;
    return decoding;
  }
};

void BM_FlashGroupOfFour(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  GroupDecoding& d = GroupDecoding::get();
  if (!d.hybrid) {
    state.SkipWithError("hybrid did not open");
    return;
  }
  for (auto _ : state) {
    bx::FlashState s = d.stream();
    std::vector<at::Tensor> ys = d.flash->decode_group(d.frames, s);
    omb::platform::mps::synchronize();
    benchmark::DoNotOptimize(ys);
  }
}
OMB_BENCH_GOAL(BM_FlashGroupOfFour, 1.2, "group of four decode vs one by one");
BENCHMARK(BM_FlashGroupOfFour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FlashGroupOfFour_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  GroupDecoding& d = GroupDecoding::get();
  for (auto _ : state) {
    bx::FlashState s = d.stream();
    std::vector<at::Tensor> ys;
    for (const at::Tensor& x : d.frames) ys.push_back(d.flash->decode(x, s));
    omb::platform::mps::synchronize();
    benchmark::DoNotOptimize(ys);
  }
}
BENCHMARK(BM_FlashGroupOfFour_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
