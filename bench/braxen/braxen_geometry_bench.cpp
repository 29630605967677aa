// The pixel conversions of a Braxen pass and of spatial tiling, each against a plain operation on the
// same bytes, one thread on both sides:
// - Prepare of a 1920 x 1080 frame at x4 (to 320 x 180, padded to 184 rows) vs OpenCV's INTER_AREA
//   resize of the same frame to 320 x 180; goal: at most 1.5 times its time (ratio >= 0.67).
// - The output conversion of a decoded 1280 x 720 crop to 1920 x 1080 RGB24 vs OpenCV's 8-bit
//   INTER_LINEAR resize from 1280 x 720 to 1920 x 1080; goal: ratio >= 0.67.
// - The merge of one 4096 x 2160 frame from its twelve tile records vs a plain copy of the same record
//   bytes; goal: ratio >= 0.7.
// - One tile's input (tile 5 of the 4096 x 2160 plan at x4) vs resizing the whole frame to the grid;
//   goal: ratio >= 6.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/braxen/frame_geometry.h"
#include "native/braxen/resize_u8.h"
#include "native/braxen/spatial.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>

namespace {

// One thread for libtorch, OpenMP, OpenBLAS and OpenCV while a benchmark runs.
class PinThreads {
 public:
  PinThreads() { cv::setNumThreads(1); }
  ~PinThreads() { cv::setNumThreads(cv_before_); }

 private:
  omb::bench::ThreadScope threads_{1};
  int cv_before_ = cv::getNumThreads();
};

omb::MediaFrame frame_of(int w, int h) {
  omb::MediaFrame f;
  f.width = w;
  f.height = h;
  f.rgb.resize(3 * static_cast<std::size_t>(w) * h);
  std::uint32_t x = 12345;
  for (auto& b : f.rgb) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return f;
}

void BM_BraxenPrepare1080pX4(benchmark::State& state) {
  const PinThreads pinned;
  const omb::MediaFrame frame = frame_of(1920, 1080);
  const bx::Geometry g = bx::PlanGeometry(1920, 1080, 4);
  for (auto _ : state) {
    at::Tensor x = bx::Prepare(frame, g);
    benchmark::DoNotOptimize(x.data_ptr());
  }
  state.SetItemsProcessed(state.iterations());
}
OMB_BENCH_GOAL(BM_BraxenPrepare1080pX4, 0.67, "Prepare vs OpenCV INTER_AREA resize");
BENCHMARK(BM_BraxenPrepare1080pX4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BraxenPrepare1080pX4_Baseline(benchmark::State& state) {
  const PinThreads pinned;
  omb::MediaFrame frame = frame_of(1920, 1080);
  const cv::Mat in(1080, 1920, CV_8UC3, frame.rgb.data());
  cv::Mat out;
  for (auto _ : state) {
    cv::resize(in, out, cv::Size(320, 180), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BraxenPrepare1080pX4_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BraxenOutput720To1080(benchmark::State& state) {
  const PinThreads pinned;
  const bx::Geometry g = bx::PlanGeometry(1920, 1080, 4);
  at::Generator gen = at::detail::createCPUGenerator(3);
  const at::Tensor y = (at::rand({1, 3, 4 * g.pad_h, 4 * g.pad_w}, gen) * 2 - 1).to(at::kBFloat16);
  for (auto _ : state) {
    std::vector<std::uint8_t> pixels = bx::OutputPixels(y, g, 4);
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetItemsProcessed(state.iterations());
}
OMB_BENCH_GOAL(BM_BraxenOutput720To1080, 0.67, "output conversion vs OpenCV resize");
BENCHMARK(BM_BraxenOutput720To1080)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BraxenOutput720To1080_Baseline(benchmark::State& state) {
  const PinThreads pinned;
  omb::MediaFrame frame = frame_of(1280, 720);
  const cv::Mat in(720, 1280, CV_8UC3, frame.rgb.data());
  cv::Mat out;
  for (auto _ : state) {
    cv::resize(in, out, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BraxenOutput720To1080_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

struct MergeInput {
  bx::spatial::Plan plan;
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<const std::uint8_t*> pixels;
};

MergeInput merge_input() {
  MergeInput m;
  omb::MediaFrame first;
  first.width = 4096;
  first.height = 2160;
  m.plan = bx::spatial::plan(first, {4096, 2160, {1, 1}}, 4);
  for (const bx::spatial::Tile& t : m.plan.tiles) {
    m.records.push_back(frame_of(4 * (t.x.end - t.x.start), 4 * (t.y.end - t.y.start)).rgb);
    m.pixels.push_back(m.records.back().data());
  }
  return m;
}

void BM_BraxenMerge4K(benchmark::State& state) {
  const PinThreads pinned;
  const MergeInput m = merge_input();
  std::vector<std::uint8_t> frame;
  bx::spatial::blend_frame(m.plan, m.pixels, frame);  // warm-up: the frame's pages exist, as the copy's do
  for (auto _ : state) {
    bx::spatial::blend_frame(m.plan, m.pixels, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}
OMB_BENCH_GOAL(BM_BraxenMerge4K, 0.7, "tile merge/blend vs a copy of the records");
BENCHMARK(BM_BraxenMerge4K)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BraxenMerge4K_Baseline(benchmark::State& state) {
  const PinThreads pinned;
  const MergeInput m = merge_input();
  std::size_t total = 0;
  for (const auto& r : m.records) total += r.size();
  std::vector<std::uint8_t> copy(total, 1);
  for (auto _ : state) {
    std::size_t at = 0;
    for (const auto& r : m.records) {
      std::memcpy(copy.data() + at, r.data(), r.size());
      at += r.size();
    }
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BraxenMerge4K_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BraxenTileInput(benchmark::State& state) {
  const PinThreads pinned;
  omb::MediaFrame first = frame_of(4096, 2160);
  const bx::spatial::Plan plan = bx::spatial::plan(first, {4096, 2160, {1, 1}}, 4);
  for (auto _ : state) {
    omb::MediaFrame tile = bx::spatial::TileInput(first, plan, plan.tiles[5]);
    benchmark::DoNotOptimize(tile.rgb.data());
  }
  state.SetItemsProcessed(state.iterations());
}
OMB_BENCH_GOAL(BM_BraxenTileInput, 6, "one tile input vs resizing the whole frame");
BENCHMARK(BM_BraxenTileInput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BraxenTileInput_Baseline(benchmark::State& state) {
  const PinThreads pinned;
  omb::MediaFrame first = frame_of(4096, 2160);
  for (auto _ : state) {
    std::vector<std::uint8_t> grid =
        bx::detail::resize_rgb24_window(first.rgb.data(), 4096, 2160, 1024, 540, 0, 1024, 0, 540);
    benchmark::DoNotOptimize(grid.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BraxenTileInput_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
