// The media layer against the ffmpeg program on the same work, in frames per second:
//   BM_VideoDecode: a 1080p H.264 clip of 300 frames decoded to RGB24 frames with omb::VideoReader,
//     against `ffmpeg` decoding it to rawvideo rgb24 into /dev/null;
//   BM_VideoEncode: 300 1080p RGB24 frames encoded with omb::VideoWriter (libx264, 8000000 bit/s,
//     preset medium, no frame reordering, key frames every 60), against `ffmpeg` encoding the same
//     raw frames from a pipe with the same settings.
// Both sides use every core; times are wall-clock.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/apple/video_reader.h"
#include "native/apple/video_writer.h"
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 300;

// The bench's scratch directory and its 1080p clip, made once per process.
struct Fixture {
  omb::test::TempDir dir;
  fs::path clip = dir / "clip-1080p.mp4";

  Fixture() {
    omb::test::make_1080p_clip(clip, kFrames);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Frame k of a moving, noisy 1080p picture: a fixed texture shifted 4 pixels per frame.
class MovingPicture {
 public:
  MovingPicture() : texture_(static_cast<std::size_t>(kWidth) * kHeight * 3) {
    std::uint32_t state = 12345;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        state = state * 1664525u + 1013904223u;
        const std::size_t at = (static_cast<std::size_t>(y) * kWidth + x) * 3;
        texture_[at] = static_cast<std::uint8_t>((x / 8 + (state >> 28)) & 0xFF);
        texture_[at + 1] = static_cast<std::uint8_t>((y / 4 + (state >> 27)) & 0xFF);
        texture_[at + 2] = static_cast<std::uint8_t>(((x + y) / 16 + (state >> 29)) & 0xFF);
      }
    }
  }

  void frame(int k, std::vector<std::uint8_t>& out) const {
    out.resize(texture_.size());
    const std::size_t row = static_cast<std::size_t>(kWidth) * 3;
    const std::size_t shift = (static_cast<std::size_t>(k) * 4 % kWidth) * 3;
    for (int y = 0; y < kHeight; ++y) {
      const std::uint8_t* src = texture_.data() + y * row;
      std::uint8_t* dst = out.data() + y * row;
      std::copy(src + shift, src + row, dst);
      std::copy(src, src + shift, dst + (row - shift));
    }
  }

 private:
  std::vector<std::uint8_t> texture_;
};

void BM_VideoDecode(benchmark::State& state) {
  const fs::path clip = fixture().clip;
  std::int64_t frames = 0;
  for (auto _ : state) {
    omb::VideoReader reader(clip);
    omb::MediaFrame f;
    while (reader.next(f)) {
      benchmark::DoNotOptimize(f.rgb.data());
      ++frames;
    }
  }
  state.SetItemsProcessed(frames);
}
OMB_BENCH_GOAL(BM_VideoDecode, 2.5, "decode vs the ffmpeg program");
BENCHMARK(BM_VideoDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_VideoDecode_Baseline(benchmark::State& state) {
  const fs::path clip = fixture().clip;
  for (auto _ : state) {
    const int rc = omb::test::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                           "-i", clip.string(), "-f", "rawvideo", "-pix_fmt", "rgb24",
                                           "-y", "/dev/null"});
    if (rc != 0) state.SkipWithError("ffmpeg failed");
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_VideoDecode_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_VideoEncode(benchmark::State& state) {
  const fs::path out = fixture().dir / "encoded.mp4";
  const MovingPicture picture;
  omb::MediaFrame f;
  f.width = kWidth;
  f.height = kHeight;
  for (auto _ : state) {
    fs::remove(out);
    omb::VideoWriter writer(out, kWidth, kHeight, 30.0, 600);
    for (int k = 0; k < kFrames; ++k) {
      picture.frame(k, f.rgb);
      f.index = k;
      f.pts = {20 * k, 600};
      f.duration = {20, 600};
      writer.write(f);
    }
    writer.finish();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
OMB_BENCH_GOAL(BM_VideoEncode, 1.5, "encode vs the ffmpeg program");
BENCHMARK(BM_VideoEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_VideoEncode_Baseline(benchmark::State& state) {
  const fs::path out = fixture().dir / "baseline.mp4";
  const MovingPicture picture;
  std::vector<std::uint8_t> rgb;
  // The path is our own temporary directory; quoted for the shell popen runs.
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -f rawvideo -pix_fmt rgb24 -s 1920x1080 -r 30 -i - "
      "-c:v libx264 -preset medium -b:v 8000000 -g 60 -bf 0 -pix_fmt yuv420p -y '" +
      out.string() + "'";
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "w"), ::pclose);
    if (!pipe) {
      state.SkipWithError("cannot start ffmpeg");
      break;
    }
    for (int k = 0; k < kFrames; ++k) {
      picture.frame(k, rgb);
      if (std::fwrite(rgb.data(), 1, rgb.size(), pipe.get()) != rgb.size()) {
        state.SkipWithError("ffmpeg stopped reading");
        break;
      }
    }
    if (::pclose(pipe.release()) != 0) state.SkipWithError("ffmpeg failed");
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_VideoEncode_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
