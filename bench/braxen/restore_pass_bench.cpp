// The restore pass without its models, against the ffmpeg program doing the same transcoding, in
// frames per second:
//   BM_PassWithoutModels: a 1080p H.264 clip of 120 frames read with omb::VideoReader, every frame
//     prepared for the models at x4 (Prepare), the model output stood in for by the prepared frame
//     enlarged x4 (nearest), converted back to a 1080p picture (OutputPixels) and written with
//     omb::VideoWriter (libx264, 8000000 bit/s, preset medium, no frame reordering);
//   BM_PassWithoutModels_Baseline: `ffmpeg` transcoding the same clip with the same encoder settings.
// The baseline is what a user would otherwise run: the ffmpeg program with its default threads. The
// pass's own work runs on kThreads threads (libtorch, OpenMP, OpenBLAS). Times are wall-clock.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/apple/exact_time.h"
#include "native/apple/video_reader.h"
#include "native/apple/video_writer.h"
#include "native/braxen/frame_geometry.h"
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 120;
constexpr int kThreads = 4;

struct Fixture {
  omb::test::TempDir dir;
  fs::path clip = dir / "pass-1080p.mp4";

  Fixture() {
    omb::test::make_1080p_clip(clip, kFrames);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PassWithoutModels(benchmark::State& state) {
  const fs::path out = fixture().dir / "pass-out.mp4";
  constexpr int kScale = 4;
  const omb::bench::ThreadScope threads(kThreads);
  std::int64_t frames = 0;
  for (auto _ : state) {
    fs::remove(out);
    omb::VideoReader reader(fixture().clip);
    const omb::exact_time::Clock clock = omb::exact_time::Clock::for_track(reader.exactVideoTimeScale(), 0);
    omb::MediaFrame frame;
    std::unique_ptr<omb::VideoWriter> writer;
    bx::Geometry g;
    while (reader.next(frame)) {
      if (!writer) {
        g = bx::WholeFrameGeometry(frame.width, frame.height, reader.presentation(), kScale);
        writer = std::make_unique<omb::VideoWriter>(out, g.out_w, g.out_h, reader.info().frame_rate,
                                                    clock.timescale, g.pixel_aspect);
      }
      const at::Tensor x = bx::Prepare(frame, g);
      const at::Tensor y = at::upsample_nearest2d(x, {kScale * g.pad_h, kScale * g.pad_w});
      omb::MediaFrame restored;
      restored.width = g.out_w;
      restored.height = g.out_h;
      restored.index = frame.index;
      restored.pts = clock.relative(frame.pts);
      restored.duration = clock.duration(frame.duration);
      restored.rgb = bx::OutputPixels(y, g, kScale);
      writer->write(restored);
      ++frames;
    }
    writer->finish();
  }
  state.SetItemsProcessed(frames);
}
OMB_BENCH_GOAL(BM_PassWithoutModels, 1.0, "whole pass without models vs the ffmpeg program");
BENCHMARK(BM_PassWithoutModels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_PassWithoutModels_Baseline(benchmark::State& state) {
  const fs::path out = fixture().dir / "pass-baseline.mp4";
  for (auto _ : state) {
    const int rc = omb::test::run_program(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", fixture().clip.string(), "-c:v",
         "libx264", "-preset", "medium", "-b:v", "8000000", "-g", "60", "-bf", "0", "-pix_fmt", "yuv420p",
         "-an", "-y", out.string()});
    if (rc != 0) state.SkipWithError("ffmpeg failed");
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_PassWithoutModels_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
