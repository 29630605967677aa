// Audio attachment and still images against the tools that do the same work:
//   BM_AttachAudio: 20 s of 1080p H.264 video and two AAC tracks muxed into a new MP4 with
//     omb::attach_audio (packets copied, the audio cut to the clip), against the `ffmpeg` program
//     copying the same streams with -t;
//   BM_ReadImage: a 4000 x 3000 JPEG with EXIF orientation 6 read with omb::read_image (decode,
//     turn, RGB24), against OpenCV's imread, which decodes and turns it too (into BGR);
//   BM_WriteImage: a 4000 x 3000 frame written with omb::write_image, against OpenCV's imwrite of the
//     same pixels to PNG.
// Times are wall-clock; the ffmpeg program's times include starting it.
#include "native/apple/audio_attach.h"
#include "native/apple/still_image.h"
#include "tests/support/clips.h"
#include "tests/support/still_images.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kImageWidth = 4000;
constexpr int kImageHeight = 3000;

struct Fixture {
  omb::test::TempDir dir;
  fs::path video = dir / "video.mp4";
  fs::path source = dir / "source.mp4";
  fs::path jpeg = dir / "photo.jpg";
  cv::Mat picture;
  cv::Mat swapped;  // the picture's bytes read as R, G, B: what write_image encodes

  Fixture() {
    omb::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=20", "-c:v",
                           "libx264", "-preset", "ultrafast", "-b:v", "8M", video.string()});
    omb::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=30", "-f", "lavfi",
                           "-i", "sine=frequency=440:sample_rate=48000:duration=30", "-f", "lavfi", "-i",
                           "sine=frequency=660:sample_rate=44100:duration=30", "-map", "0:v", "-map", "1:a",
                           "-map", "2:a", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                           source.string()});
    picture = cv::Mat(kImageHeight, kImageWidth, CV_8UC3);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
    // Smooth it a little so that it compresses like a photograph rather than noise.
    for (int y = 0; y < kImageHeight; ++y) {
      auto* row = picture.ptr<cv::Vec3b>(y);
      for (int x = 0; x < kImageWidth; ++x) row[x] = (row[x] / 8) + cv::Vec3b(x / 16 % 200, y / 12 % 200, 60);
    }
    swapped = cv::Mat(kImageHeight, kImageWidth, CV_8UC3);
    for (int y = 0; y < kImageHeight; ++y) {
      const auto* s = picture.ptr<cv::Vec3b>(y);
      auto* d = swapped.ptr<cv::Vec3b>(y);
      for (int x = 0; x < kImageWidth; ++x) d[x] = cv::Vec3b(s[x][2], s[x][1], s[x][0]);
    }
    omb::test::write_bytes(jpeg, omb::test::with_jpeg_exif(omb::test::encode_image(".jpg", picture),
                                                           omb::test::exif_orientation_block(6, false)));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AttachAudio(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.dir / "attached.mp4";
  for (auto _ : state) {
    fs::remove(out);
    omb::attach_audio(f.source, f.video, out, {30, 60}, {20, 1}, [] { return false; }, true);
  }
}
BENCHMARK(BM_AttachAudio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_AttachAudio_Baseline(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.dir / "baseline.mp4";
  for (auto _ : state) {
    const int rc = omb::test::run_program(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", f.video.string(), "-ss",
         "0.5", "-i", f.source.string(), "-map", "0:v", "-map", "1:a", "-c", "copy", "-t", "20",
         out.string()});
    if (rc != 0) state.SkipWithError("ffmpeg failed");
  }
}
BENCHMARK(BM_AttachAudio_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReadImage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const omb::MediaFrame frame = omb::read_image(f.jpeg);
    benchmark::DoNotOptimize(frame.rgb.data());
  }
}
BENCHMARK(BM_ReadImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ReadImage_Baseline(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const cv::Mat m = cv::imread(f.jpeg.string(), cv::IMREAD_COLOR);
    benchmark::DoNotOptimize(m.data);
  }
}
BENCHMARK(BM_ReadImage_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_WriteImage(benchmark::State& state) {
  Fixture& f = fixture();
  omb::MediaFrame frame;
  frame.width = kImageWidth;
  frame.height = kImageHeight;
  frame.rgb.assign(f.picture.data, f.picture.data + f.picture.total() * 3);
  const fs::path out = f.dir / "written.png";
  for (auto _ : state) {
    fs::remove(out);
    omb::write_image(frame, out);
  }
}
BENCHMARK(BM_WriteImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_WriteImage_Baseline(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.dir / "baseline.png";
  for (auto _ : state) {
    fs::remove(out);
    if (!cv::imwrite(out.string(), f.swapped)) state.SkipWithError("imwrite failed");
  }
}
BENCHMARK(BM_WriteImage_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
