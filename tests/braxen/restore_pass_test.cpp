// Whole runs of bx::RestoreVideo over tiny clips: a reduced Wan and a full-size Flash whose residual
// projection is zero, so that every restored frame is the decoder's bicubic enlargement of the
// prepared frame (the oracle). Checks the written pictures, their exact times, the carried audio,
// the progress sequence, the tiling path, and that cancellation or failure at any point leaves no
// file of the run behind and never touches anyone else's.
#include "native/apple/mp4_movie.h"
#include "native/apple/avio_file.h"
#include "native/apple/video_reader.h"
#include "native/braxen/frame_geometry.h"
#include "native/braxen/restore_pass.h"
#include "native/braxen/restore_video.h"
#include "native/braxen/spatial.h"
#include "native/platform/bundle.h"
#include "native/platform/foundation.h"
#include "native/platform/mps.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/clips.h"
#include "tests/support/failure.h"
#include "tests/support/hybrid_assets.h"
#include "tests/support/temp_dir.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

// OpenBLAS's own threads, pinned like libtorch's (the hybrid predicts on tasks of its own).
extern "C" void openblas_set_num_threads(int threads) __attribute__((weak));

namespace bx {
namespace {

namespace fs = std::filesystem;
using omb::test::failure_of;

const std::function<bool()> kNever = [] { return false; };

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<omb::MediaFrame> read_all(const fs::path& path) {
  omb::VideoReader reader(path);
  std::vector<omb::MediaFrame> frames;
  omb::MediaFrame f;
  while (reader.next(f)) frames.push_back(f);
  return frames;
}

bool same_time(omb::Time a, omb::Time b) {
  return static_cast<__int128>(a.value) * b.timescale == static_cast<__int128>(b.value) * a.timescale;
}

double mean_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(std::max<std::size_t>(a.size(), 1));
}

// What the decoder gives with a zero residual: the bicubic enlargement of the prepared frame.
std::vector<std::uint8_t> oracle(const omb::MediaFrame& frame, const Geometry& g, int scale) {
  const at::Tensor x = Prepare(frame, g);
  const at::Tensor y = at::upsample_bicubic2d(x, {scale * g.pad_h, scale * g.pad_w}, false);
  return OutputPixels(y, g, scale);
}

// The checkpoints of both scales, made once per process: reduced Wan, full Flash, zero residual.
const fs::path& models() {
  // A static object, so the directory goes away when the process ends.
  static const omb::test::TempDir dir;
  static const bool written = [] {
    const omb::test::TempDir* d = &dir;
    for (const auto& [scale, wan_kind, flash_kind] :
         {std::tuple{2, BraxCheckpoint::WanX2, BraxCheckpoint::FlashX2},
          std::tuple{4, BraxCheckpoint::WanX4, BraxCheckpoint::FlashX4}}) {
      omb::test::write_model_directory(d->path(), scale);
      omb::test::CheckpointSpec flash = omb::test::flash_checkpoint(flash_kind);
      flash.zero("residual_projection.weight");
      flash.zero("residual_projection.bias");
      const fs::path file = d->path() / (scale == 2 ? "vae/braxen_flash_vae_x2_fp32.safetensors"
                                                    : "vae/braxen_flash_vae_x4_fp32.safetensors");
      fs::remove(file);
      omb::test::write_checkpoint(file, flash);
      (void)wan_kind;
    }
    return true;
  }();
  (void)written;
  return dir.path();
}

class RestorePassTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    at::set_num_threads(2);
    detail::set_wan_dims_for_testing(omb::test::WanOptions::reduced().dims);
    models();
  }
  static void TearDownTestSuite() { detail::set_wan_dims_for_testing(WanDims{}); }
  void TearDown() override {
    omb::platform::mps::set_empty_cache_failure_for_testing("");
    omb::platform::mps::set_available_for_testing(true);
  }

  fs::path clip(const std::string& name, int w, int h, int frames, double audio_seconds, double delay = 0) {
    const fs::path out = dir_ / name;
    omb::test::make_clip(out, w, h, frames, "30000/1001", audio_seconds, delay);
    return out;
  }

  omb::test::TempDir dir_;
};

// The restored frames match the oracle of their own source frame, within what H.264 loses, and much
// better than the neighbouring source frame's; every frame keeps its exact time relative to the start.
void expect_restored(const fs::path& input, const fs::path& output, double start_s, int scale,
                     std::size_t expected_frames) {
  std::vector<omb::MediaFrame> sources = read_all(input);
  const omb::Time start{static_cast<std::int64_t>(std::llround(start_s * 30000)), 30000};
  sources.erase(std::remove_if(sources.begin(), sources.end(),
                               [&](const omb::MediaFrame& f) {
                                 return static_cast<__int128>(f.pts.value) * start.timescale <
                                        static_cast<__int128>(start.value) * f.pts.timescale;
                               }),
                sources.end());
  const std::vector<omb::MediaFrame> written = read_all(output);
  ASSERT_EQ(written.size(), expected_frames);
  ASSERT_GE(sources.size(), expected_frames);
  omb::VideoReader reader(input);
  const Geometry g = WholeFrameGeometry(sources[0].width, sources[0].height, reader.presentation(), scale);
  EXPECT_EQ(written[0].width, g.out_w);
  EXPECT_EQ(written[0].height, g.out_h);
  for (std::size_t i = 0; i < written.size(); ++i) {
    const omb::Time expected_pts{sources[i].pts.value * start.timescale - start.value * sources[i].pts.timescale,
                                 sources[i].pts.timescale * start.timescale};
    EXPECT_TRUE(same_time(written[i].pts, expected_pts)) << "frame " << i;
    EXPECT_TRUE(same_time(written[i].duration, sources[i].duration)) << "frame " << i;
    const double own = mean_difference(written[i].rgb, oracle(sources[i], g, scale));
    EXPECT_LT(own, 10.0) << "frame " << i;  // 4:2:0 chroma on tiny frames
    if (sources.size() < 2) continue;  // no neighbour to tell the frame from
    const std::size_t other = i + 1 < sources.size() ? i + 1 : i - 1;
    EXPECT_LT(own * 2, mean_difference(written[i].rgb, oracle(sources[other], g, scale))) << "frame " << i;
  }
}

// Seconds of the first audio track's edits in the movie's time scale.
double audio_seconds(const fs::path& movie) {
  omb::AvioInputFile file(movie, "open");
  const omb::mp4::Movie m = omb::mp4::read_movie(file.fd());
  for (const omb::mp4::Track& t : m.tracks) {
    if (!t.is_audio()) continue;
    std::uint64_t ticks = 0;
    for (const auto& e : t.edits) ticks += e.segment_duration;
    return static_cast<double>(ticks) / m.timescale;
  }
  return -1;
}

TEST_F(RestorePassTest, DirectX4WithAudioAndAStartEdit) {
  // 20 frames delayed by 15 x 1001 / 30000 s, 1.5 s of audio; the clip starts at 0.5 s and lasts
  // 0.6 s: frames 0 to 17 (groups of 16 and 3), the first at 0.0005 s into the clip.
  const fs::path input = clip("in.mp4", 32, 32, 20, 1.5, 0.5);
  const fs::path out = dir_ / "out.mp4";
  std::vector<double> progress;
  RestoreVideo(input, out, models(), 0.5, 0.6, 0.6, kNever, [&](double p) { progress.push_back(p); },
               BraxOptions{false, false, true, true, true});
  expect_restored(input, out, 0.5, 4, 18);
  EXPECT_DOUBLE_EQ(audio_seconds(out), 0.6);
  EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"in.mp4", "out.mp4"}));

  // One value per written frame, its end over the expected length, then 0.97 and 1.0.
  ASSERT_EQ(progress.size(), 20u);
  const std::vector<omb::MediaFrame> written = read_all(out);
  for (std::size_t i = 0; i < 18; ++i) {
    const double end = static_cast<double>(written[i].pts.value) / written[i].pts.timescale +
                       static_cast<double>(written[i].duration.value) / written[i].duration.timescale;
    EXPECT_NEAR(progress[i], std::min(end * 0.95 / 0.6, 0.95), 1e-9) << i;
  }
  EXPECT_EQ(progress[18], 0.97);
  EXPECT_EQ(progress[19], 1.0);
}

TEST_F(RestorePassTest, DirectX2WithoutAudioIsMovedIntoPlace) {
  // One group of exactly 16 frames; no expected length, so no progress while decoding.
  const fs::path input = clip("in.mp4", 16, 16, 16, 0);
  const fs::path out = dir_ / "out.mov";
  std::vector<double> progress;
  RestoreVideo(input, out, models(), 0, 0, std::nan(""), kNever, [&](double p) { progress.push_back(p); },
               BraxOptions{false, true, true, true, false});
  expect_restored(input, out, 0, 2, 16);
  EXPECT_EQ(audio_seconds(out), -1);
  EXPECT_EQ(progress, (std::vector<double>{0.97, 1.0}));
  EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"in.mp4", "out.mov"}));
}

TEST_F(RestorePassTest, OneFrameAndThirtyOneFrames) {
  const fs::path one = clip("one.mp4", 16, 16, 1, 0);
  RestoreVideo(one, dir_ / "one-out.mp4", models(), 0, 0, 0, kNever, [](double) {},
               BraxOptions{false, false, true, true, true});
  expect_restored(one, dir_ / "one-out.mp4", 0, 4, 1);
  // Groups 0-15 and 15-30: frame 15 is decoded twice but written once.
  const fs::path many = clip("many.mp4", 16, 16, 31, 0);
  RestoreVideo(many, dir_ / "many-out.mp4", models(), 0, 0, 0, kNever, [](double) {},
               BraxOptions{false, false, true, true, true});
  expect_restored(many, dir_ / "many-out.mp4", 0, 4, 31);
}

// Streaming the Wan block weights from disk changes where they come from, not the frames.
TEST_F(RestorePassTest, WanStreamingWritesTheSameFrames) {
  const fs::path input = clip("in.mp4", 16, 16, 5, 0);
  std::string printed[2];
  for (const bool streaming : {true, false}) {
    testing::internal::CaptureStderr();
    RestoreVideo(input, dir_ / (streaming ? "streamed.mp4" : "resident.mp4"), models(), 0, 0, 0, kNever,
                 [](double) {}, BraxOptions{streaming, false, true, true, true});
    printed[streaming ? 0 : 1] = testing::internal::GetCapturedStderr();
  }
  EXPECT_THAT(printed[0], ::testing::HasSubstr("Braxen Wan SSD streaming enabled=1\n"));
  EXPECT_THAT(printed[1], ::testing::HasSubstr("Braxen Wan SSD streaming enabled=0\n"));
  const std::vector<omb::MediaFrame> streamed = read_all(dir_ / "streamed.mp4"),
                                     resident = read_all(dir_ / "resident.mp4");
  ASSERT_EQ(streamed.size(), 5u);
  ASSERT_EQ(resident.size(), 5u);
  for (std::size_t i = 0; i < streamed.size(); ++i) {
    EXPECT_EQ(mean_difference(streamed[i].rgb, resident[i].rgb), 0.0) << "frame " << i;
  }
}

TEST_F(RestorePassTest, BothScalesAreRefusedAfterTheFirstFrames) {
  const fs::path input = clip("in.mp4", 16, 16, 3, 0);
  EXPECT_THROW(RestoreVideo(input, dir_ / "out.mp4", models(), 0, 0, 0, kNever, [](double) {},
                            BraxOptions{false, true, true, true, true}),
               std::invalid_argument);
  EXPECT_EQ(failure_of([&] {
              RestoreVideo(input, dir_ / "out.mp4", models(), 0, 0, 0, kNever, [](double) {},
                           BraxOptions{false, true, true, true, true});
            }),
            "Choose one Braxen scale");
  EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"in.mp4"});
}

// An input cut short (movie box first, audio longer than the video, so the file ends with audio
// samples) is refused before any work, with the message the reader or the audio attachment would
// give where it met the cut, and leaves nothing; a clip that ends before the lost audio is restored.
TEST_F(RestorePassTest, InputCutShortIsRefusedBeforeAnyWork) {
  const fs::path made = dir_ / "made.mp4";
  omb::test::make_pattern_clip(made, {16, 16, 30, 1, 2, {}});
  const fs::path whole = dir_ / "whole.mp4";
  omb::test::faststart_copy(made, whole);
  const std::vector<omb::test::StoredPacket> video = omb::test::stored_packets(whole, "video", 0);
  const std::vector<omb::test::StoredPacket> audio = omb::test::stored_packets(whole, "audio", 0);
  ASSERT_EQ(video.size(), 30u);
  ASSERT_GT(audio.back().pos, video.back().pos);
  const auto middle = [](const omb::test::StoredPacket& p) {
    return static_cast<std::uint64_t>(p.pos) + p.data.size() / 2;
  };
  const fs::path input = dir_ / "in.mp4";
  struct Case {
    std::string what;
    std::uint64_t bytes;
    std::string failure;
  } cases[] = {
      {"inside video sample 28", middle(video[28]),
       "decode failed: video track cut short: the file holds 28 of its 30 samples"},
      {"inside the last audio sample", middle(audio.back()),
       "audio mux failed: audio track cut short: the file holds " + std::to_string(audio.size() - 1) + " of its " +
           std::to_string(audio.size()) + " samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(input);
    omb::test::cut_movie(whole, input, c.bytes);
    std::vector<double> progress;
    EXPECT_EQ(failure_of([&] {
                RestoreVideo(input, dir_ / "out.mp4", models(), 0, 0, 1.0, kNever,
                             [&](double p) { progress.push_back(p); }, BraxOptions{false, true, true, true, false});
              }),
              c.failure);
    EXPECT_TRUE(progress.empty());  // nothing was restored before the refusal
    EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"in.mp4", "made.mp4", "whole.mp4"}));
  }

  // A clip of the first half second does not need the lost audio: it is restored, with its sound.
  const fs::path out = dir_ / "out.mp4";
  RestoreVideo(input, out, models(), 0, 0.5, 0, kNever, [](double) {}, BraxOptions{false, true, true, true, false});
  EXPECT_DOUBLE_EQ(audio_seconds(out), 0.5);
}

// A video-only input with B-frames, cut short: a clip that needs a lost sample is refused before any
// work wherever it ends (cut inside the 41st sample in decode order, clips of 1.9 and 1.99 s); one
// that ends well before the cut is restored, every frame of it (cut inside the sample shown at 1.3 s,
// a clip of 1 s), although the decoder holds back pictures and some kept samples are shown after the
// lost one.
TEST_F(RestorePassTest, VideoCutShortInsideOrAfterTheClip) {
  const omb::test::ReorderedClip clip = omb::test::reordered_clip(dir_.path(), 16, 16);
  ASSERT_EQ(clip.video.size(), 60u);
  std::size_t shown_at_1_3 = clip.video.size();
  for (std::size_t i = 0; i < clip.video.size(); ++i) {
    if (clip.shown[i] * 10 == clip.timescale * 13) shown_at_1_3 = i;
  }
  ASSERT_LT(shown_at_1_3, clip.video.size());
  const auto middle = [&clip](std::size_t i) {
    return static_cast<std::uint64_t>(clip.video[i].pos) + clip.video[i].data.size() / 2;
  };
  const fs::path input = dir_ / "in.mp4";
  const std::vector<std::string> inputs = {"in.mp4", "reordered.mp4"};
  omb::test::cut_movie(clip.path, input, middle(40));
  for (const double duration : {1.9, 1.99}) {
    SCOPED_TRACE(duration);
    std::vector<double> progress;
    EXPECT_EQ(failure_of([&] {
                RestoreVideo(input, dir_ / "out.mp4", models(), 0, duration, duration, kNever,
                             [&](double p) { progress.push_back(p); }, BraxOptions{false, true, true, true, false});
              }),
              "decode failed: video track cut short: the file holds 40 of its 60 samples");
    EXPECT_TRUE(progress.empty());  // nothing was restored before the refusal
    EXPECT_EQ(listing(dir_.path()), inputs);
  }

  fs::remove(input);
  omb::test::cut_movie(clip.path, input, middle(shown_at_1_3));
  const fs::path out = dir_ / "out.mp4";
  RestoreVideo(input, out, models(), 0, 1.0, 0, kNever, [](double) {}, BraxOptions{false, false, true, true, true});
  const std::vector<omb::MediaFrame> restored = read_all(out);
  ASSERT_EQ(restored.size(), 30u);
  EXPECT_TRUE(same_time(restored.back().pts, {29, 30}));
  EXPECT_TRUE(same_time(restored.back().duration, {1, 30}));
}

// An input whose audio track's media header says it lasts no time (no edit list) is restored with
// all of its sound, which its samples' durations measure; one whose audio samples last no time either
// is refused before any work.
TEST_F(RestorePassTest, AudioWithoutMediaDuration) {
  const fs::path input = dir_ / "in.mp4";
  omb::test::make_pattern_clip(input, {16, 16, 25, 0.4, 0.4, {"-use_editlist", "0"}});
  const double sound = static_cast<double>(omb::test::stream_duration(input, "audio", 0)) / 44100;
  omb::test::patch_media_duration(input, 1, 0);
  const fs::path out = dir_ / "out.mp4";
  RestoreVideo(input, out, models(), 0, 0, 0, kNever, [](double) {}, BraxOptions{false, true, true, true, false});
  EXPECT_EQ(read_all(out).size(), 10u);
  EXPECT_NEAR(audio_seconds(out), sound, 1e-9);
  fs::remove(out);

  omb::test::patch_sample_deltas(input, 1, 0);
  std::vector<double> progress;
  EXPECT_EQ(failure_of([&] {
              RestoreVideo(input, out, models(), 0, 0, 0, kNever, [&](double p) { progress.push_back(p); },
                           BraxOptions{false, true, true, true, false});
            }),
            "audio mux failed: audio track 2 has samples but no duration");
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"in.mp4"});
}

// A fragmented input (all samples in movie fragments behind an empty movie box, as screen recorders
// write) keeps all of its audio.
TEST_F(RestorePassTest, FragmentedInputKeepsItsAudio) {
  const fs::path input = dir_ / "in.mp4";
  omb::test::make_pattern_clip(input, {16, 16, 25, 0.4, 0.4, {"-g", "5", "-movflags", "+frag_keyframe+empty_moov"}});
  const std::int64_t audio_ticks = omb::test::stream_duration(input, "audio", 0);
  const fs::path out = dir_ / "out.mp4";
  RestoreVideo(input, out, models(), 0, 0, 0, kNever, [](double) {}, BraxOptions{false, true, true, true, false});
  EXPECT_EQ(read_all(out).size(), 10u);
  EXPECT_NEAR(audio_seconds(out), static_cast<double>(audio_ticks) / 44100, 1e-9);
}

// Cancellation at every kind of check, from the first poll to the last: the run ends with "cancelled"
// and leaves nothing of its own.
TEST_F(RestorePassTest, CancellationAnywhereLeavesNothing) {
  const fs::path input = clip("in.mp4", 16, 16, 17, 1.0);
  const fs::path out = dir_ / "out.mp4";
  int total = 0;
  RestoreVideo(input, out, models(), 0, 0, 0, [&] { return ++total < 0; }, [](double) {},
               BraxOptions{false, false, true, true, true});
  fs::remove(out);
  ASSERT_GT(total, 30);
  std::vector<int> at = {1, 2, 3, 4, 5, 20, 22, 23, 24, total / 2, total - 3, total - 2, total - 1, total};
  for (int k : at) {
    int calls = 0;
    EXPECT_EQ(failure_of([&] {
                RestoreVideo(input, out, models(), 0, 0, 0, [&] { return ++calls >= k; }, [](double) {},
                             BraxOptions{false, false, true, true, true});
              }),
              "cancelled")
        << "cancelled at poll " << k << " of " << total;
    EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"in.mp4"}) << "cancelled at poll " << k;
  }
}

TEST_F(RestorePassTest, FailedCacheReleaseFailsTheRunAndLeavesNothing) {
  const fs::path input = clip("in.mp4", 16, 16, 3, 0.5);
  omb::platform::mps::set_empty_cache_failure_for_testing("cache release refused");
  EXPECT_EQ(failure_of([&] {
              RestoreVideo(input, dir_ / "out.mp4", models(), 0, 0, 0, kNever, [](double) {},
                           BraxOptions{false, false, true, true, true});
            }),
            "cache release refused");
  EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"in.mp4"});
}

// Someone else takes the output path while the run works: the run fails at the end, and neither their
// file nor anything else of theirs is removed; the run's own temporary movie is.
TEST_F(RestorePassTest, AFileSomeoneElseCreatesMeanwhileIsNeverRemoved) {
  for (const bool audio : {false, true}) {
    omb::test::TempDir dir;
    const fs::path input = dir / "in.mp4";
    omb::test::make_clip(input, 16, 16, 3, "30000/1001", audio ? 0.5 : 0);
    const fs::path out = dir / "out.mp4";
    bool planted = false;
    const std::string failure = failure_of([&] {
      RestoreVideo(input, out, models(), 0, 0, 1, kNever,
                   [&](double) {
                     if (!planted) std::ofstream(out) << "theirs";
                     planted = true;
                   },
                   BraxOptions{false, false, true, true, true});
    });
    EXPECT_FALSE(failure.empty()) << "audio " << audio;
    std::ifstream in(out);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "theirs") << "audio " << audio;
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"in.mp4", "out.mp4"})) << "audio " << audio;
  }
}

TEST_F(RestorePassTest, WideThinClipTakesTheTilingPath) {
  // 3844 x 8 at x4: a grid of 961 x 2 LR pixels in four tiles of one row; the output keeps the size.
  const fs::path input = clip("wide.mp4", 3844, 8, 2, 0.5);
  const fs::path out = dir_ / "out.mp4";
  std::vector<double> progress;
  testing::internal::CaptureStderr();
  RestoreVideo(input, out, models(), 0, 0, 0, kNever, [&](double p) { progress.push_back(p); },
               BraxOptions{false, false, true, true, true});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::HasSubstr("Braxen spatial tiles=4 grid=961x2 output=3844x8 halo=24\n"));
  const std::vector<omb::MediaFrame> sources = read_all(input);
  const std::vector<omb::MediaFrame> written = read_all(out);
  ASSERT_EQ(written.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(written[i].width, 3844);
    EXPECT_EQ(written[i].height, 8);
    EXPECT_TRUE(same_time(written[i].pts, sources[i].pts));
    EXPECT_TRUE(same_time(written[i].duration, sources[i].duration));
  }
  EXPECT_GT(audio_seconds(out), 0);
  // Tiles 0.225 apart (no expected length), the merge's two frames, then 0.97 and 1.0.
  const std::vector<double> expected = {0.225, 0.45, 0.675, 0.9, 0.9325, 0.965, 0.97, 1.0};
  ASSERT_EQ(progress.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(progress[i], expected[i], 1e-12) << i;
  EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"out.mp4", "wide.mp4"}));
}

// A tiled run of a clip range, band by band: the core of every tile, in output columns, must show the
// whole-frame oracle (the frame resized to the LR grid, padded like the tiles, then enlarged by the
// decoder's bicubic base) of its own source frame. Columns carry a ramp across the whole width and a
// wave that moves from frame to frame, so a dropped, shifted or swapped tile, or a frame from the
// wrong time, shows in its band.
TEST_F(RestorePassTest, TiledClipRangeMatchesTheWholeFrameOracleInEveryBand) {
  constexpr int kW = 3844, kH = 8, kFrames = 8;
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int n = 0; n < kFrames; ++n) {
    std::vector<std::uint8_t> rgb(3 * kW * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        std::uint8_t* p = &rgb[3 * (static_cast<std::size_t>(y) * kW + x)];
        p[0] = static_cast<std::uint8_t>(std::lround(20 + 215.0 * x / (kW - 1)));
        p[1] = static_cast<std::uint8_t>(std::lround(128 + 90 * std::sin(x / 37.0 + 0.9 * n)));
        p[2] = static_cast<std::uint8_t>(std::lround(128 + 90 * std::cos(x / 151.0 - 0.6 * n)));
      }
    pictures.push_back(std::move(rgb));
  }
  const fs::path input = dir_ / "wide.mp4";
  omb::test::encode_rgb(input, kW, kH, pictures, "30000/1001",
                        {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv444p"});
  // From 0.1 s for 0.1 s: source frames 3, 4 and 5 (at 3003, 4004 and 5005 / 30000 s).
  const fs::path out = dir_ / "out.mp4";
  testing::internal::CaptureStderr();
  RestoreVideo(input, out, models(), 0.1, 0.1, 0, kNever, [](double) {}, BraxOptions{false, false, true, true, true});
  EXPECT_THAT(testing::internal::GetCapturedStderr(), ::testing::HasSubstr("Braxen spatial tiles=4 "));

  const std::vector<omb::MediaFrame> sources = read_all(input);
  const std::vector<omb::MediaFrame> written = read_all(out);
  ASSERT_EQ(sources.size(), static_cast<std::size_t>(kFrames));
  ASSERT_EQ(written.size(), 3u);
  omb::VideoReader reader(input);
  const spatial::Plan plan = spatial::plan(sources[0], reader.presentation(), 4);
  ASSERT_EQ(plan.tiles.size(), 4u);
  ASSERT_EQ(4 * plan.grid_w, plan.out_w);  // no canvas resize: bands map to output columns
  const spatial::Tile whole{spatial::split(plan.grid_w, INT_MAX / 2, 8, 24).at(0),
                            spatial::split(plan.grid_h, INT_MAX / 2, 8, 24).at(0)};
  const Geometry g = spatial::TileGeometry(whole, 4);
  // The oracle of source frame k, cropped to the output raster.
  const auto whole_frame_oracle = [&](std::size_t k) {
    const std::vector<std::uint8_t> padded = oracle(spatial::TileInput(sources[k], plan, whole), g, 4);
    std::vector<std::uint8_t> cropped;
    for (int y = 0; y < plan.out_h; ++y) {
      const auto row = padded.begin() + 3 * static_cast<std::ptrdiff_t>(y) * g.out_w;
      cropped.insert(cropped.end(), row, row + 3 * plan.out_w);
    }
    return cropped;
  };
  const auto band = [&](const std::vector<std::uint8_t>& rgb, int x0, int x1) {
    std::vector<std::uint8_t> part;
    for (int y = 0; y < plan.out_h; ++y) {
      const auto row = rgb.begin() + 3 * static_cast<std::ptrdiff_t>(y) * plan.out_w;
      part.insert(part.end(), row + 3 * x0, row + 3 * x1);
    }
    return part;
  };
  for (std::size_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(written[i].width, plan.out_w);
    ASSERT_EQ(written[i].height, plan.out_h);
    const omb::Time expected_pts{static_cast<std::int64_t>(1001 * (3 + i) - 3000), 30000};
    EXPECT_TRUE(same_time(written[i].pts, expected_pts)) << "frame " << i;
    const std::vector<std::uint8_t> own = whole_frame_oracle(3 + i);
    const std::vector<std::uint8_t> earlier = whole_frame_oracle(2 + i);
    for (std::size_t t = 0; t < plan.tiles.size(); ++t) {
      const int x0 = 4 * plan.tiles[t].x.core_start;
      const int x1 = std::min(4 * plan.tiles[t].x.core_end, plan.out_w);
      const std::vector<std::uint8_t> got = band(written[i].rgb, x0, x1);
      const double error = mean_difference(got, band(own, x0, x1));
      EXPECT_LT(error, 4.0) << "frame " << i << " tile " << t;
      EXPECT_LT(error * 3, mean_difference(got, band(earlier, x0, x1))) << "frame " << i << " tile " << t;
      // The neighbouring tile's band of the oracle differs: a tile written in its neighbour's place shows.
      const std::size_t other = t + 1 < plan.tiles.size() ? t + 1 : t - 1;
      const int n0 = 4 * plan.tiles[other].x.core_start;
      const int width = std::min(x1 - x0, plan.out_w - n0);
      EXPECT_LT(error * 3, mean_difference(band(written[i].rgb, x0, x0 + width), band(own, n0, n0 + width)))
          << "frame " << i << " tile " << t;
    }
  }
}

// Generic checkpoints with the Core ML hybrid's assets: a whole run with the hybrid (its FFNs on the
// Core ML stand-in, frames decoded four at a time) gives the frames of a run without it (the bundle
// has no resources, so the hybrid declines) within FP16 tolerance.
TEST_F(RestorePassTest, GenericCheckpointsWithAndWithoutTheHybrid) {
  const omb::test::TempDir assets;
  bx::HybridShapes shapes = omb::test::small_hybrid_shapes();
  omb::test::write_hybrid_assets(assets / "models", assets / "Resources" / "BraxenANE", shapes);
  detail::set_hybrid_rows_for_testing(shapes.wan_tokens, shapes.flash_tokens);
  if (openblas_set_num_threads != nullptr) openblas_set_num_threads(1);
  omb::platform::foundation::set_user_caches_directories_for_testing(std::vector<fs::path>{assets / "caches"});
  // Five frames: one group, decoded as 4 + 1 with the hybrid.
  const fs::path input = clip("in.mp4", 64, 48, 5, 0);
  std::string printed[2];
  for (const bool with : {true, false}) {
    omb::platform::Bundle::set_main_resources_for_testing(with ? assets / "Resources" : assets / "nowhere");
    testing::internal::CaptureStderr();
    RestoreVideo(input, dir_ / (with ? "with.mp4" : "without.mp4"), assets / "models", 0, 0, 0, kNever, [](double) {},
                 BraxOptions{false, false, true, true, false});
    printed[with ? 0 : 1] = testing::internal::GetCapturedStderr();
  }
  omb::platform::Bundle::set_main_resources_for_testing(std::nullopt);
  omb::platform::foundation::set_user_caches_directories_for_testing(std::nullopt);
  detail::set_hybrid_rows_for_testing(1200, 4800);

  // Wan: 30 blocks for each of the two keyframes; Flash: 9 blocks for each keyframe condition and
  // 10 for each of the five frames.
  EXPECT_THAT(printed[0], ::testing::HasSubstr("Braxen hybrid completed predictions wan=60 flash=68 mps_fallback=0\n"));
  EXPECT_THAT(printed[1], ::testing::HasSubstr("Braxen INT8 using MPS: missing bundle resources\n"));
  const std::vector<omb::MediaFrame> with = read_all(dir_ / "with.mp4"), without = read_all(dir_ / "without.mp4");
  ASSERT_EQ(with.size(), 5u);
  ASSERT_EQ(without.size(), 5u);
  for (std::size_t i = 0; i < with.size(); ++i) {
    EXPECT_LT(mean_difference(with[i].rgb, without[i].rgb), 2.0) << "frame " << i;
  }
}

// A run that waits for another run's build of the asset cache (whose lock this test holds) ends
// "cancelled" when asked, leaving nothing behind, while that build still holds the lock.
TEST_F(RestorePassTest, CancelledWhileWaitingForTheAssetCache) {
  const omb::test::TempDir assets;
  bx::HybridShapes shapes = omb::test::small_hybrid_shapes();
  omb::test::write_hybrid_assets(assets / "models", assets / "Resources" / "BraxenANE", shapes);
  detail::set_hybrid_rows_for_testing(shapes.wan_tokens, shapes.flash_tokens);
  omb::platform::foundation::set_user_caches_directories_for_testing(std::vector<fs::path>{assets / "caches"});
  omb::platform::Bundle::set_main_resources_for_testing(assets / "Resources");
  const fs::path root = assets / "caches" / "Quillmend" / "BraxenANE";
  fs::create_directories(root);
  const int held = ::open((root / "prepare.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const fs::path input = clip("in.mp4", 64, 48, 2, 0);
  // Asked a few dozen times before the cache is reached (the checkpoints are hashed a megabyte at a
  // time); every further question comes from the wait for the lock.
  std::atomic<int> asked{0};
  std::future<std::string> outcome = std::async(std::launch::async, [&] {
    return failure_of([&] {
      RestoreVideo(input, dir_ / "out.mp4", assets / "models", 0, 0, 0, [&] { return ++asked > 150; }, [](double) {},
                   BraxOptions{false, false, true, true, false});
    });
  });
  const bool while_held = outcome.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::close(held);
  const std::string message = outcome.get();
  omb::platform::Bundle::set_main_resources_for_testing(std::nullopt);
  omb::platform::foundation::set_user_caches_directories_for_testing(std::nullopt);
  detail::set_hybrid_rows_for_testing(1200, 4800);

  EXPECT_EQ(message, "cancelled");
  EXPECT_TRUE(while_held) << "the run waited for the lock without asking";
  EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"in.mp4"});
  EXPECT_EQ(listing(root), std::vector<std::string>{"prepare.lock"});
}

}  // namespace
}  // namespace bx
