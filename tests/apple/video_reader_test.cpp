// omb::VideoReader on clips made at test time with the ffmpeg program (and patched where ffmpeg
// cannot write a layout): track checks, time stamps and durations through edit lists and B-frames,
// orientation, pixel aspect, colour matrices, odd sizes and the pixel budget.
#include "native/apple/exact_time.h"
#include "native/apple/video_reader.h"
#include "tests/apple/media_test_helpers.h"
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace omb {
namespace {

namespace fs = std::filesystem;
using test::message_of;
using test::read_all;
using test::same_time;
using test::Rgb;

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// Lossless H.264 (4:4:4, qp 0): colours survive to within the RGB/YUV rounding.
const std::vector<std::string> kExact = {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0",
                                         "-pix_fmt", "yuv444p"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Four flat quadrants: red, green / blue, white.
std::vector<std::uint8_t> quadrants(int w, int h) {
  return test::make_rgb(w, h, [w, h](int x, int y) {
    if (y < h / 2) return x < w / 2 ? kRed : kGreen;
    return x < w / 2 ? kBlue : kWhite;
  });
}

// A flat grey picture of level `v`.
std::vector<std::uint8_t> grey(int w, int h, std::uint8_t v) {
  return test::make_rgb(w, h, [v](int, int) { return Rgb{v, v, v}; });
}

MATCHER_P2(IsNear, colour, tolerance, "") {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(int(arg[i]) - int(colour[i])) > tolerance) {
      *result_listener << "got (" << int(arg[0]) << ", " << int(arg[1]) << ", " << int(arg[2]) << ")";
      return false;
    }
  }
  return true;
}

class VideoReaderTest : public ::testing::Test {
 protected:
  // `frames` quadrant pictures of 32 x 16 at 30 frames per second.
  fs::path quadrant_clip(const std::string& name, int frames = 3,
                         const std::vector<std::string>& extra = {}) {
    const fs::path out = dir_ / name;
    std::vector<std::vector<std::uint8_t>> pictures(frames, quadrants(32, 16));
    test::encode_rgb(out, 32, 16, pictures, "30", with(kExact, extra));
    return out;
  }

  test::TempDir dir_;
};

TEST_F(VideoReaderTest, MissingOrUnusableInputs) {
  EXPECT_EQ(message_of([&] { VideoReader r(dir_ / "absent.mp4"); }), "input movie missing");
  EXPECT_EQ(message_of([&] { VideoReader r(dir_.path()); }), "input movie missing");
  std::ofstream(dir_ / "text.mp4") << "this is not a movie at all";
  EXPECT_EQ(message_of([&] { VideoReader r(dir_ / "text.mp4"); }), "one video track required");
  std::ofstream(dir_ / std::string("bad\xff.mp4")) << "x";
  EXPECT_EQ(message_of([&] { VideoReader r(dir_ / std::string("bad\xff.mp4")); }), "invalid UTF8 path");
}

TEST_F(VideoReaderTest, TrackCountAndAudio) {
  const fs::path video = quadrant_clip("video.mp4");
  const fs::path audio = dir_ / "audio.mp4";
  test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.2", "-c:a", "aac",
                    audio.string()});
  const fs::path both = dir_ / "both.mp4";
  test::run_ffmpeg({"-i", video.string(), "-i", audio.string(), "-map", "0", "-map", "1", "-c",
                    "copy", both.string()});
  const fs::path two = dir_ / "two.mp4";
  test::run_ffmpeg({"-i", video.string(), "-i", video.string(), "-map", "0", "-map", "1", "-c",
                    "copy", two.string()});

  EXPECT_FALSE(VideoReader(video).info().has_audio);
  EXPECT_TRUE(VideoReader(both).info().has_audio);
  EXPECT_EQ(read_all(both).size(), 3u);
  EXPECT_EQ(message_of([&] { VideoReader r(audio); }), "one video track required");
  EXPECT_EQ(message_of([&] { VideoReader r(two); }), "one video track required");
}

TEST_F(VideoReaderTest, ConstantRateTimesAndDurations) {
  const fs::path clip =
      quadrant_clip("cfr.mp4", 5, {"-video_track_timescale", "600", "-movie_timescale", "600"});
  VideoReader reader(clip);
  EXPECT_DOUBLE_EQ(reader.info().frame_rate, 30.0);
  EXPECT_EQ(reader.exactVideoTimeScale(), 600);
  MediaFrame f;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(reader.next(f));
    EXPECT_EQ(f.index, i);
    EXPECT_EQ(f.pts.value, 20 * i);  // the sample's own time stamp, unchanged
    EXPECT_EQ(f.pts.timescale, 600);
    EXPECT_TRUE(same_time(f.duration, {1, 30})) << f.duration.value << "/" << f.duration.timescale;
    EXPECT_EQ(f.width, 32);
    EXPECT_EQ(f.height, 16);
    EXPECT_EQ(f.rgb.size(), 32u * 16 * 3);
  }
  EXPECT_FALSE(reader.next(f));
  EXPECT_FALSE(reader.next(f));
}

TEST_F(VideoReaderTest, BFramesComeOutInPresentationOrderWithExactTimes) {
  const fs::path clip = dir_ / "bframes.mp4";
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int i = 0; i < 12; ++i) pictures.push_back(grey(32, 16, static_cast<std::uint8_t>(20 * i)));
  test::encode_rgb(clip, 32, 16, pictures, "25",
                   {"-c:v", "libx264", "-preset", "medium", "-bf", "3", "-x264-params", "b-adapt=0:scenecut=0", "-g", "12", "-crf", "5",
                    "-pix_fmt", "yuv444p"});
  ASSERT_TRUE(test::track_has_box(clip, 0, "ctts"));  // frames really are reordered
  const std::vector<MediaFrame> frames = read_all(clip);
  ASSERT_EQ(frames.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(same_time(frames[i].pts, {i, 25})) << i << ": " << frames[i].pts.value;
    EXPECT_TRUE(same_time(frames[i].duration, {1, 25})) << i;
    EXPECT_THAT(test::pixel_at(frames[i].rgb, 32, 5, 5), IsNear(Rgb{Rgb::value_type(20 * i),
                                                                    Rgb::value_type(20 * i),
                                                                    Rgb::value_type(20 * i)}, 3));
  }
}

TEST_F(VideoReaderTest, DelayedStartThroughAnEmptyEdit) {
  // ffmpeg writes an empty edit of 500/1000 s before the media.
  const fs::path clip = quadrant_clip("delayed.mp4", 5, {"-vf", "setpts=PTS+0.5/TB"});
  const std::vector<MediaFrame> frames = read_all(clip);
  ASSERT_EQ(frames.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(same_time(frames[i].pts, {15 + i, 30})) << i;  // 0.5 s + i / 30 s
    EXPECT_TRUE(same_time(frames[i].duration, {1, 30})) << i;
  }
}

TEST_F(VideoReaderTest, DelayedStartSkipsWhatPrecedesTheFirstEdit) {
  const fs::path clip = dir_ / "trimmed.mp4";
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int i = 0; i < 5; ++i) pictures.push_back(grey(32, 16, static_cast<std::uint8_t>(40 * i)));
  test::encode_rgb(clip, 32, 16, pictures, "30",
                   with(kExact, {"-vf", "setpts=PTS+0.5/TB", "-video_track_timescale", "600"}));
  // The media edit now starts two frames (40 ticks) into the media: those two come before the
  // edit's start in presentation time and are skipped.
  test::patch_edit(clip, 0, 1, 100, 40);
  const std::vector<MediaFrame> frames = read_all(clip);
  ASSERT_EQ(frames.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].index, i);
    EXPECT_EQ(frames[i].pts.value, 300 + 20 * i) << i;
    EXPECT_EQ(frames[i].pts.timescale, 600);
    EXPECT_TRUE(same_time(frames[i].duration, {1, 30})) << i;
    const auto level = static_cast<std::uint8_t>(40 * (i + 2));
    EXPECT_THAT(test::pixel_at(frames[i].rgb, 32, 3, 3), IsNear(Rgb{level, level, level}, 3));
  }
}

TEST_F(VideoReaderTest, ExactTimeScaleFoldsTheEditList) {
  // A track of time scale 600 whose single edit lasts 1001/30000 s.
  const fs::path clip = quadrant_clip(
      "edit.mp4", 1, {"-video_track_timescale", "600", "-movie_timescale", "30000"});
  test::patch_edit(clip, 0, 0, 1001, 0);
  EXPECT_EQ(VideoReader(clip).exactVideoTimeScale(), 30000);

  // Prime time scales 65521 (track) and 65537 (movie): an edit of 1/65537 s needs 2^32 - ... ticks.
  const fs::path prime = quadrant_clip(
      "prime.mp4", 1, {"-video_track_timescale", "65521", "-movie_timescale", "65537"});
  test::patch_edit(prime, 0, 0, 1, 0);
  VideoReader reader(prime);
  EXPECT_EQ(message_of([&] { reader.exactVideoTimeScale(); }),
            "视频时间无法以编码器支持的时标精确表示");
}

struct OrientationCase {
  const char* name;
  std::int32_t a, b, c, d;
  bool rotated;
  Rgb top_left, top_right, bottom_left, bottom_right;
};

void PrintTo(const OrientationCase& c, std::ostream* os) {
  *os << "matrix " << c.a << " " << c.b << " " << c.c << " " << c.d;
}

class VideoReaderOrientationTest : public VideoReaderTest,
                                   public ::testing::WithParamInterface<OrientationCase> {};

TEST_P(VideoReaderOrientationTest, FramesComeOutAsDisplayed) {
  const OrientationCase& c = GetParam();
  const fs::path clip = quadrant_clip("turned.mp4", 2, {"-vf", "setsar=4/3"});
  constexpr std::int32_t one = 1 << 16;
  test::patch_track_matrix(clip, 0, {c.a * one, c.b * one, 0, c.c * one, c.d * one, 0, 0, 0, 1 << 30});
  VideoReader reader(clip);
  const VideoPresentation p = reader.presentation();
  const double natural_w = 32.0 * 4 / 3;
  EXPECT_NEAR(p.width, c.rotated ? 16.0 : natural_w, 1.0 / 65536);
  EXPECT_NEAR(p.height, c.rotated ? natural_w : 16.0, 1.0 / 65536);
  EXPECT_EQ(p.pixel_aspect.horizontal, c.rotated ? 3 : 4);
  EXPECT_EQ(p.pixel_aspect.vertical, c.rotated ? 4 : 3);

  MediaFrame f;
  ASSERT_TRUE(reader.next(f));
  const int w = c.rotated ? 16 : 32;
  const int h = c.rotated ? 32 : 16;
  ASSERT_EQ(f.width, w);
  ASSERT_EQ(f.height, h);
  EXPECT_THAT(test::pixel_at(f.rgb, w, 1, 1), IsNear(c.top_left, 12));
  EXPECT_THAT(test::pixel_at(f.rgb, w, w - 2, 1), IsNear(c.top_right, 12));
  EXPECT_THAT(test::pixel_at(f.rgb, w, 1, h - 2), IsNear(c.bottom_left, 12));
  EXPECT_THAT(test::pixel_at(f.rgb, w, w - 2, h - 2), IsNear(c.bottom_right, 12));
}

// Source quadrants: red, green / blue, white.
INSTANTIATE_TEST_SUITE_P(
    Matrices, VideoReaderOrientationTest,
    ::testing::Values(
        OrientationCase{"Upright", 1, 0, 0, 1, false, kRed, kGreen, kBlue, kWhite},
        OrientationCase{"Turn90", 0, 1, -1, 0, true, kBlue, kRed, kWhite, kGreen},
        OrientationCase{"Turn180", -1, 0, 0, -1, false, kWhite, kBlue, kGreen, kRed},
        OrientationCase{"Turn270", 0, -1, 1, 0, true, kGreen, kWhite, kRed, kBlue},
        OrientationCase{"MirrorLeftRight", -1, 0, 0, 1, false, kGreen, kRed, kWhite, kBlue},
        OrientationCase{"MirrorUpDown", 1, 0, 0, -1, false, kBlue, kWhite, kRed, kGreen},
        // Rotated and mirrored: the full matrix, not the plain quarter turn.
        OrientationCase{"Transpose", 0, 1, 1, 0, true, kRed, kBlue, kGreen, kWhite},
        OrientationCase{"AntiTranspose", 0, -1, -1, 0, true, kWhite, kGreen, kBlue, kRed}),
    [](const ::testing::TestParamInfo<OrientationCase>& info) { return info.param.name; });

TEST_F(VideoReaderTest, SquarePixelsByDefault) {
  const fs::path clip = quadrant_clip("square.mp4", 1);
  const VideoPresentation p = VideoReader(clip).presentation();
  EXPECT_DOUBLE_EQ(p.width, 32);
  EXPECT_DOUBLE_EQ(p.height, 16);
  EXPECT_EQ(p.pixel_aspect.horizontal, 1);
  EXPECT_EQ(p.pixel_aspect.vertical, 1);
}

TEST_F(VideoReaderTest, OddSizes) {
  const fs::path clip = dir_ / "odd.mp4";
  test::encode_rgb(clip, 33, 17, {quadrants(33, 17)}, "30", kExact);
  const std::vector<MediaFrame> frames = read_all(clip);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].width, 33);
  EXPECT_EQ(frames[0].height, 17);
  ASSERT_EQ(frames[0].rgb.size(), 33u * 17 * 3);
  EXPECT_THAT(test::pixel_at(frames[0].rgb, 33, 32, 16), IsNear(kWhite, 6));
  EXPECT_THAT(test::pixel_at(frames[0].rgb, 33, 0, 16), IsNear(kBlue, 6));
}

// Threads sharing the colour conversion change no byte: noisy pictures of sizes that are no
// multiples of 16, 4:2:0 and 4:4:4, limited and full range, decode to the one-thread frames.
TEST_F(VideoReaderTest, ThreadedConversionGivesTheOneThreadFrames) {
  struct Case {
    int width;
    int height;
    const char* pix_fmt;
    const char* range;
    int threads;
  } cases[] = {{202, 138, "yuv420p", "tv", 3}, {33, 17, "yuv444p", "tv", 5}, {98, 42, "yuv420p", "pc", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " " << c.pix_fmt << " " << c.range);
    std::uint32_t seed = 11;
    const auto noise = [&](int, int) {
      seed = seed * 1664525u + 1013904223u;
      return Rgb{static_cast<std::uint8_t>(seed >> 24), static_cast<std::uint8_t>(seed >> 16),
                 static_cast<std::uint8_t>(seed >> 8)};
    };
    const fs::path clip = dir_ / (std::to_string(c.width) + c.pix_fmt + c.range + ".mp4");
    test::encode_rgb(clip, c.width, c.height, {test::make_rgb(c.width, c.height, noise), test::make_rgb(c.width, c.height, noise)},
                     "30", {"-vf", std::string("scale=out_range=") + c.range, "-color_range", c.range,
                            "-c:v", "libx264", "-qp", "4", "-pix_fmt", c.pix_fmt});
    std::vector<MediaFrame> frames[2];
    for (int k = 0; k < 2; ++k) {
      const test::ConversionThreads threads(k == 0 ? 1 : c.threads);
      frames[k] = read_all(clip);
    }
    ASSERT_EQ(frames[0].size(), 2u);
    ASSERT_EQ(frames[1].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(frames[0][i].rgb == frames[1][i].rgb) << "frame " << i;
  }
}

TEST_F(VideoReaderTest, ColourMatrixAndRangeAreHonoured) {
  const Rgb colour{200, 60, 120};
  struct Case {
    const char* matrix;
    const char* range;
    const char* tag_space;
    const char* tag_range;
  } cases[] = {
      {"bt709", "tv", "bt709", "tv"},
      {"bt601", "tv", "smpte170m", "tv"},
      {"bt601", "pc", "smpte170m", "pc"},
      {"bt709", "pc", "bt709", "pc"},
  };
  for (const Case& c : cases) {
    const fs::path clip = dir_ / (std::string(c.matrix) + c.range + ".mp4");
    test::encode_rgb(clip, 32, 16, {test::make_rgb(32, 16, [&](int, int) { return colour; })}, "30",
                     {"-vf", std::string("scale=out_color_matrix=") + c.matrix + ":out_range=" + c.range,
                      "-colorspace", c.tag_space, "-color_range", c.tag_range, "-c:v", "libx264",
                      "-qp", "0", "-pix_fmt", "yuv444p"});
    const std::vector<MediaFrame> frames = read_all(clip);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_THAT(test::pixel_at(frames[0].rgb, 32, 10, 10), IsNear(colour, 3))
        << c.matrix << " " << c.range;
  }
}

// One grey frame at a tiny bit rate, so that the edge of the pixel budget stays cheap.
void write_big_frame(const fs::path& out, const std::string& size) {
  test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=" + size, "-frames:v", "1", "-c:v",
                    "libx264", "-preset", "ultrafast", "-b:v", "10k", out.string()});
}

TEST_F(VideoReaderTest, FrameAtThePixelBudgetIsAccepted) {
  const fs::path clip = dir_ / "budget.mp4";
  write_big_frame(clip, "8192x8192");
  VideoReader reader(clip);
  MediaFrame f;
  ASSERT_TRUE(reader.next(f));
  EXPECT_EQ(f.width, 8192);
  EXPECT_EQ(f.height, 8192);
  EXPECT_EQ(f.rgb.size(), 8192u * 8192 * 3);
  EXPECT_FALSE(reader.next(f));
}

TEST_F(VideoReaderTest, FrameOverThePixelBudgetIsRefused) {
  const fs::path clip = dir_ / "over.mp4";
  write_big_frame(clip, "8194x8192");
  VideoReader reader(clip);
  MediaFrame f;
  EXPECT_EQ(message_of([&] { reader.next(f); }), "input pixel budget exceeded");
}

TEST_F(VideoReaderTest, CorruptSamplesFailTheDecode) {
  const fs::path clip = dir_ / "corrupt.mp4";
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int i = 0; i < 6; ++i) pictures.push_back(grey(64, 48, static_cast<std::uint8_t>(30 * i)));
  test::encode_rgb(clip, 64, 48, pictures, "30", {"-c:v", "libx264", "-preset", "ultrafast"});
  {
    std::fstream f(clip, std::ios::binary | std::ios::in | std::ios::out);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t mdat = bytes.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    f.seekp(static_cast<std::streamoff>(mdat + 4));
    f.write(std::string(64, '\xff').data(), 64);
  }
  VideoReader reader(clip);
  MediaFrame f;
  const std::string first = message_of([&] {
    while (reader.next(f)) {
    }
  });
  EXPECT_THAT(first, ::testing::StartsWith("decode failed: "));
  // A failed reader keeps failing rather than pretending the movie ended.
  EXPECT_EQ(message_of([&] { reader.next(f); }), first);
}

TEST_F(VideoReaderTest, DamagedMovieHeaderIsRefused) {
  const fs::path clip = quadrant_clip("damaged.mp4", 1);
  // Make the track header claim more bytes than its track holds.
  test::patch_track_matrix(clip, 0, {1 << 16, 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 30});
  std::fstream f(clip, std::ios::binary | std::ios::in | std::ios::out);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t at = bytes.find("tkhd");
  ASSERT_NE(at, std::string::npos);
  f.seekp(static_cast<std::streamoff>(at - 4));
  f.write("\x7f\x00\x00\x00", 4);
  f.close();
  EXPECT_THAT(message_of([&] { VideoReader r(clip); }), ::testing::StartsWith("cannot create reader: "));
}

}  // namespace
}  // namespace omb

namespace omb {
namespace {

// Ordinary 4:2:0 clips at the widths that used to make swscale write past the frame (below 16, and 8
// to 15 past a multiple of 16), and an odd width in 4:4:4: every frame has exactly its bytes and
// matches the ffmpeg program's own RGB24 decode.
TEST_F(VideoReaderTest, CommonWidthsDecodeIntoExactlyTheFrame) {
  struct Case {
    int width, height;
    const char* pix_fmt;
  } cases[] = {{24, 16, "yuv420p"}, {360, 64, "yuv420p"}, {1080, 16, "yuv420p"}, {8, 8, "yuv420p"},
               {33, 17, "yuv444p"}};
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(size + " " + c.pix_fmt);
    const fs::path clip = dir_ / (size + c.pix_fmt + ".mp4");
    if (c.width % 2 == 0) {
      test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30", "-t", "0.2",
                        "-c:v", "libx264", "-pix_fmt", c.pix_fmt, clip.string()});
    } else {  // the test source rounds odd sizes down
      std::vector<std::vector<std::uint8_t>> pictures(6, quadrants(c.width, c.height));
      test::encode_rgb(clip, c.width, c.height, pictures, "30", {"-c:v", "libx264", "-pix_fmt", c.pix_fmt});
    }
    const fs::path raw = dir_ / (size + c.pix_fmt + ".rgb");
    test::run_ffmpeg({"-i", clip.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
    const std::string expected = test::contents(raw);
    const std::size_t bytes = static_cast<std::size_t>(c.width) * c.height * 3;
    const std::vector<MediaFrame> frames = read_all(clip);
    ASSERT_EQ(frames.size(), 6u);
    ASSERT_EQ(expected.size(), bytes * frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i].rgb.size(), bytes);
      double difference = 0;
      for (std::size_t b = 0; b < bytes; ++b) {
        difference += std::abs(int(frames[i].rgb[b]) - int(std::uint8_t(expected[i * bytes + b])));
      }
      EXPECT_LT(difference / bytes, 4.0) << "frame " << i;
    }
  }
}

// A fragmented movie keeps its samples in fragments, not in the movie box's sample table.
TEST_F(VideoReaderTest, FragmentedMoviesTakeTheirRateFromTheFragments) {
  for (const char* rate : {"25", "24000/1001"}) {
    SCOPED_TRACE(rate);
    const fs::path clip = dir_ / (std::string("fragmented") + (rate[1] == '5' ? "25" : "23976") + ".mp4");
    test::run_ffmpeg({"-f", "lavfi", "-i", std::string("testsrc2=size=32x16:rate=") + rate, "-t", "1",
                      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags",
                      "+frag_keyframe+empty_moov", clip.string()});
    VideoReader reader(clip);
    const double expected = rate[1] == '5' ? 25.0 : 24000.0 / 1001.0;
    EXPECT_NEAR(reader.info().frame_rate, expected, 1e-9);
    MediaFrame frame;
    int count = 0;
    while (reader.next(frame)) ++count;
    EXPECT_GE(count, 24);
  }
}

}  // namespace
}  // namespace omb

namespace omb {
namespace {

// A clip with sound whose movie box comes first, cut short at points found from its sample table:
// the reader returns only frames it has whole, each exactly as from the whole file, then fails,
// and keeps failing; the demuxer's end of file never passes for the end of the track.
TEST_F(VideoReaderTest, MovieCutShortFailsInsteadOfEndingTheTrack) {
  const test::InterleavedClip made = test::interleaved_clip(dir_.path());
  const fs::path& clip = made.path;
  const std::vector<test::StoredPacket>& video = made.video;
  ASSERT_EQ(video.size(), 20u);
  const std::vector<MediaFrame> intact = read_all(clip);
  ASSERT_EQ(intact.size(), 20u);
  const std::vector<test::CutPoint>& cuts = made.cuts;
  ASSERT_EQ(cuts.size(), 4u);
  for (const test::CutPoint& cut : cuts) {
    SCOPED_TRACE(cut.where);
    const fs::path cut_clip = dir_ / "cut.mp4";
    fs::remove(cut_clip);
    test::cut_movie(clip, cut_clip, cut.bytes);
    const std::size_t whole = test::whole_before(video, cut.bytes);
    ASSERT_LT(whole, 20u);
    VideoReader reader(cut_clip);
    std::vector<MediaFrame> frames;
    MediaFrame f;
    const std::string failure = message_of([&] {
      while (reader.next(f)) frames.push_back(f);
    });
    EXPECT_EQ(failure, "decode failed: video track cut short: the file holds " + std::to_string(whole) +
                           " of its 20 samples");
    EXPECT_EQ(message_of([&] { reader.next(f); }), failure);
    ASSERT_LE(frames.size(), whole);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].pts.value, intact[i].pts.value) << i;
      EXPECT_TRUE(same_time(frames[i].duration, intact[i].duration)) << i;
      EXPECT_EQ(frames[i].rgb, intact[i].rgb) << i;
    }
  }
}

// A fragmented movie declares its samples fragment by fragment. A cut inside a fragment's header or
// its media fails; a cut between two fragments leaves a shorter movie that nothing tells from one
// written that way, which reads to its end.
TEST_F(VideoReaderTest, FragmentedMovieCutShort) {
  const fs::path clip = dir_ / "fragmented.mp4";
  test::make_pattern_clip(clip, {32, 16, 25, 2, 0, {"-g", "10", "-movflags", "+frag_keyframe+empty_moov"}});
  const std::string bytes = test::contents(clip);
  std::vector<std::size_t> fragments;  // where each movie fragment box begins
  for (std::size_t at = bytes.find("moof"); at != std::string::npos; at = bytes.find("moof", at + 1)) {
    fragments.push_back(at - 4);
  }
  ASSERT_EQ(fragments.size(), 5u);  // ten frames each
  struct Case {
    std::size_t bytes;
    std::string failure;
    std::size_t frames;  // returned before the failure, or in all
  } cases[] = {
      {fragments[2] + 20, "decode failed: video track cut short: the file ends inside a movie fragment", 20},
      {fragments[3] - 100, "decode failed: video track cut short: the file holds ", 30},
      {fragments[2], "(no exception)", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const fs::path cut = dir_ / "cut.mp4";
    fs::remove(cut);
    test::cut_movie(clip, cut, c.bytes);
    std::size_t frames = 0;
    const std::string failure = message_of([&] {
      VideoReader reader(cut);
      MediaFrame f;
      while (reader.next(f)) ++frames;
    });
    EXPECT_THAT(failure, ::testing::StartsWith(c.failure));
    EXPECT_LE(frames, c.frames);
    if (c.failure == "(no exception)") EXPECT_EQ(frames, c.frames);
  }
}

// With the movie box at the end, a cut loses it: the file cannot be opened, and says why.
TEST_F(VideoReaderTest, MovieCutBeforeItsMovieBoxCannotBeOpened) {
  const fs::path clip = dir_ / "clip.mp4";
  test::make_clip(clip, 64, 48, 20, "30", 0.7);
  const fs::path cut = dir_ / "cut.mp4";
  test::cut_movie(clip, cut, fs::file_size(clip) / 2);
  EXPECT_EQ(message_of([&] { VideoReader r(cut); }),
            "cannot create reader: movie cut short: the file ends inside its 'mdat' box");
}

}  // namespace
}  // namespace omb

namespace omb {
namespace {

// A reader told where the wanted frames end reads only the samples they need. On the whole file it
// gives the frames that reading everything gives before that end, with the same times, durations and
// pictures; on a file cut short inside a sample that those frames do not need (with B-frames, some kept
// samples are shown after lost ones) it gives them too, where reading on fails at the cut.
TEST(VideoReaderStopTest, StopBeforeReadsOnlyWhatTheWantedFramesNeed) {
  test::TempDir dir;
  const test::ReorderedClip clip = test::reordered_clip(dir.path(), 32, 16);
  ASSERT_EQ(clip.video.size(), 60u);
  const std::vector<MediaFrame> all = read_all(clip.path);
  ASSERT_EQ(all.size(), 60u);
  const fs::path cut = dir / "cut.mp4";
  const test::StoredPacket& lost = clip.video[42];  // a B-frame shown before the sample decoded ahead of it
  test::cut_movie(clip.path, cut, static_cast<std::uint64_t>(lost.pos) + lost.data.size() / 2);
  const std::string cut_short = "decode failed: video track cut short: the file holds 42 of its 60 samples";
  ASSERT_EQ(message_of([&] { read_all(cut); }), cut_short);
  std::int64_t first_lost = clip.shown[42];
  for (std::size_t i = 42; i < clip.shown.size(); ++i) first_lost = std::min(first_lost, clip.shown[i]);
  ASSERT_LT(first_lost, clip.shown[41]);
  const std::int64_t ts = clip.timescale;

  const auto read_before = [](const fs::path& movie, Time end) {
    VideoReader reader(movie);
    reader.stop_before(end);
    std::vector<MediaFrame> frames;
    MediaFrame f;
    while (reader.next(f)) frames.push_back(f);
    return frames;
  };
  const auto expect_prefix = [&all](const std::vector<MediaFrame>& got, Time end) {
    std::size_t wanted = 0;
    while (wanted < all.size() && exact_time::difference(all[wanted].pts, end).value < 0) ++wanted;
    ASSERT_EQ(got.size(), wanted);
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].index, all[i].index);
      EXPECT_TRUE(same_time(got[i].pts, all[i].pts));
      EXPECT_TRUE(same_time(got[i].duration, all[i].duration));
      EXPECT_EQ(got[i].rgb, all[i].rgb);
    }
  };
  const Time ends[] = {{1, static_cast<std::int32_t>(ts)},
                       {first_lost, static_cast<std::int32_t>(ts)},
                       {1, 1},
                       {2 * ts - 1, static_cast<std::int32_t>(ts)},
                       {3, 1}};
  for (const Time& end : ends) {
    SCOPED_TRACE(std::to_string(end.value) + " / " + std::to_string(end.timescale));
    expect_prefix(read_before(clip.path, end), end);
  }
  // The cut file: everything before the first lost frame, then nothing more; one frame further needs
  // a lost sample.
  const Time before_cut{first_lost, static_cast<std::int32_t>(ts)};
  expect_prefix(read_before(cut, before_cut), before_cut);
  EXPECT_EQ(message_of([&] { read_before(cut, {first_lost + 1, static_cast<std::int32_t>(ts)}); }), cut_short);
}

}  // namespace
}  // namespace omb
