// Frame preparation for one 1080 x 1440 frame to the 512 x 682 geometry (padded 512 x 688), against a
// single float32 bilinear resize of the same frame to 512 x 682. The preparation does that resize
// twice (FP16 and BF16 copies) plus the roundings, normalisation, padding and device copies; the goal is
// at most 2.5 times the resize's time, that is a printed ratio of at least 0.4. Two threads on both sides.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/torch/frame_prep.h"

#include <ATen/ATen.h>
#include <benchmark/benchmark.h>

namespace {

constexpr int kThreads = 2;

at::Tensor host_frame() {
  at::Generator generator = at::detail::createCPUGenerator(7);
  return at::rand({1, 3, 1080, 1440}, generator, at::kFloat);
}

void BM_PreparePythonRgb(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const at::Tensor frame = host_frame();
  for (auto _ : state) {
    omb::torch_backend::PreparedRgb prepared =
        omb::torch_backend::prepare_python_rgb(frame, 512, 682, 512, 688);
    benchmark::DoNotOptimize(prepared.vae.data_ptr());
  }
  state.SetItemsProcessed(state.iterations());
}
OMB_BENCH_GOAL(BM_PreparePythonRgb, 0.4, "frame preparation vs one bilinear resize");
BENCHMARK(BM_PreparePythonRgb)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreparePythonRgb_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  const at::Tensor frame = host_frame();
  for (auto _ : state) {
    at::Tensor resized = at::upsample_bilinear2d(frame, {512, 682}, /*align_corners=*/false);
    benchmark::DoNotOptimize(resized.data_ptr());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreparePythonRgb_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
