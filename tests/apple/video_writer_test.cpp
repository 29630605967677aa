// omb::VideoWriter: argument and timing checks with their messages, refusal of existing paths,
// removal of unfinished movies, and round trips through omb::VideoReader in which every time stamp
// and duration comes back exactly as written.
#include "native/apple/mp4_boxes.h"
#include "native/apple/pixel_converter.h"
#include "native/apple/video_reader.h"
#include "native/apple/video_writer.h"
#include "tests/apple/media_test_helpers.h"
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace omb {
namespace {

namespace fs = std::filesystem;
using test::contents;
using test::message_of;
using test::read_all;
using test::same_time;
using ::testing::HasSubstr;
using ::testing::StartsWith;


// Builds a frame whose three channels all hold `level`. The times go in unchecked, so tests can
// pass zero, negative or overflowing ones and see how the writer answers. The cast comes first so
// that the byte count is worked out in size_t, not int.
MediaFrame grey_frame(int w, int h, std::uint8_t level, Time pts, Time duration) {
  MediaFrame f;
  f.width = w;
  f.height = h;
  f.pts = pts;
  f.duration = duration;
  f.rgb.assign(static_cast<std::size_t>(w) * h * 3, level);
  return f;
}

// GoogleTest builds a new fixture for each test, so every test begins with its own `dir_`. Within
// one test, paths must still differ between movies, because the writer refuses a path that exists.
class VideoWriterTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

// Odd, zero and negative sizes are tried one side at a time, then unusable rates. NaN needs its
// own case: every ordered comparison with it is false, so a check written as `fps <= 0` would let
// it through.
TEST_F(VideoWriterTest, GeometryAndRateMustSuitH264) {
  struct Case {
    int w, h;
    double fps;
  } cases[] = {{33, 16, 30},  {32, 15, 30}, {0, 16, 30},  {-2, 16, 30},
               {32, 0, 30},   {32, -4, 30}, {32, 16, 0},  {32, 16, -24},
               {32, 16, std::nan("")},      {32, 16, std::numeric_limits<double>::infinity()}};
  const fs::path out = dir_ / "movie.mp4";
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { VideoWriter w(out, c.w, c.h, c.fps, 600); }),
              "H264 requires positive even geometry and FPS")
        << c.w << "x" << c.h << " @ " << c.fps;
    // A refused construction must leave no file. This also keeps the cases independent, since they
    // share one path and a leftover would turn the next message into "refuse existing movie".
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(VideoWriterTest, NeverTouchesAnythingThatExists) {
  const test::OccupiedPaths occupied(dir_.path(), ".mp4");
  for (const fs::path& path : occupied.paths()) {
    EXPECT_EQ(message_of([&] { VideoWriter w(path, 32, 16, 30, 600); }), "refuse existing movie") << path;
  }
  // Checked after all the attempts, because a refusal that had first opened or truncated the path
  // would still give the right message.
  EXPECT_TRUE(occupied.untouched());
}

TEST_F(VideoWriterTest, PathProblems) {
  // The byte 0xfe occurs in no valid UTF-8 sequence, so this name cannot be passed on as text.
  EXPECT_EQ(message_of([&] { VideoWriter w(dir_ / std::string("bad\xfe.mp4"), 32, 16, 30, 600); }),
            "invalid UTF8 path");
  // The parent directories do not exist. Only the prefix of the message is fixed here; what
  // follows it is left open.
  EXPECT_THAT(message_of([&] { VideoWriter w(dir_ / "no" / "such" / "dir.mp4", 32, 16, 30, 600); }),
              StartsWith("cannot create writer: "));
}

TEST_F(VideoWriterTest, UnfinishedMoviesAreRemoved) {
  const fs::path empty = dir_ / "empty.mp4";
  {
    VideoWriter w(empty, 32, 16, 30, 600);
    // The constructor already creates the file, before any frame arrives. That is why a movie that
    // is never finished has to be removed.
    EXPECT_TRUE(fs::exists(empty));
    EXPECT_EQ(message_of([&] { w.finish(); }), "cannot publish empty movie");
  }
  // Looked at only after the block, so the test asks for removal by the time the writer is
  // destroyed, not at the moment `finish` throws.
  EXPECT_FALSE(fs::exists(empty));

  const fs::path partial = dir_ / "partial.mp4";
  {
    VideoWriter w(partial, 32, 16, 30, 600);
    // Frames still queued for the encoder when the writer goes away.
    for (int i = 0; i < 8; ++i) w.write(grey_frame(32, 16, 90, {20 * i, 600}, {20, 600}));
  }
  EXPECT_FALSE(fs::exists(partial));

  // A failed construction leaves nothing behind either.
  const fs::path refused = dir_ / "refused.mp4";
  // The size, rate and time scale are the ones accepted above, so the pixel aspect ratio with a
  // zero horizontal part is the only reason left for refusal.
  EXPECT_EQ(message_of([&] { VideoWriter w(refused, 32, 16, 30, 600, {0, 3}); }),
            "H264 encoder unsupported");
  EXPECT_FALSE(fs::exists(refused));
}

// Removal has to identify the file, not just its path: a writer that unlinked whatever stands at
// `movie` would delete another program's data.
TEST_F(VideoWriterTest, RemovesOnlyTheFileItCreated) {
  const fs::path movie = dir_ / "movie.mp4";
  {
    VideoWriter w(movie, 32, 16, 30, 600);
    // Someone else puts their own file at the path while the movie is being written.
    std::ofstream(dir_ / "theirs") << "theirs";
    // A POSIX rename replaces the directory entry in one step. The path then names a different
    // file from the one the writer opened, and the block ends without `finish`, which is the case
    // where the writer removes its movie.
    fs::rename(dir_ / "theirs", movie);
  }
  EXPECT_EQ(contents(movie), "theirs");
}

// Bad frames are offered both before the first good one and between two good ones. A refusal must
// not move the writer's idea of the previous time stamp, or the good frame at tick 20 would be
// turned away as well.
TEST_F(VideoWriterTest, RefusedFramesLeaveTheMovieAsItWas) {
  const fs::path movie = dir_ / "movie.mp4";
  VideoWriter w(movie, 32, 16, 30, 600);
  const std::string geometry = "output frame geometry mismatch";
  const std::string timing = "invalid or nonmonotonic output timing";
  EXPECT_EQ(message_of([&] { w.write(grey_frame(34, 16, 0, {0, 600}, {20, 600})); }), geometry);
  MediaFrame short_bytes = grey_frame(32, 16, 0, {0, 600}, {20, 600});
  // Width and height still match; only the byte count is wrong, 1535 instead of 32 * 16 * 3 =
  // 1536. A check of the two sizes alone would then read past the buffer.
  short_bytes.rgb.pop_back();
  EXPECT_EQ(message_of([&] { w.write(short_bytes); }), geometry);
  // Durations must be above zero, and both time scales must be nonzero, since a time with scale 0
  // has no value. No frame has been accepted yet, so the order of time stamps plays no part in
  // these four refusals.
  EXPECT_EQ(message_of([&] { w.write(grey_frame(32, 16, 0, {0, 600}, {0, 600})); }), timing);
  EXPECT_EQ(message_of([&] { w.write(grey_frame(32, 16, 0, {0, 600}, {-20, 600})); }), timing);
  EXPECT_EQ(message_of([&] { w.write(grey_frame(32, 16, 0, {0, 0}, {20, 600})); }), timing);
  EXPECT_EQ(message_of([&] { w.write(grey_frame(32, 16, 0, {0, 600}, {20, 0})); }), timing);

  // The first accepted frame. From here on, each time stamp must be later than this one.
  w.write(grey_frame(32, 16, 60, {0, 600}, {20, 600}));
  EXPECT_EQ(message_of([&] { w.write(grey_frame(32, 16, 0, {0, 600}, {20, 600})); }), timing);
  EXPECT_EQ(message_of([&] { w.write(grey_frame(32, 16, 0, {-1, 600}, {20, 600})); }), timing);
  // Equal to the previous time stamp in another time scale.
  EXPECT_EQ(message_of([&] { w.write(grey_frame(32, 16, 0, {0, 30000}, {20, 600})); }), timing);
  // Starts exactly where the first frame ends, 0 + 20 ticks, and is accepted in spite of the three
  // refusals just before it.
  w.write(grey_frame(32, 16, 120, {20, 600}, {20, 600}));
  w.finish();

  const std::vector<MediaFrame> frames = read_all(movie);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].pts.value, 0);
  EXPECT_EQ(frames[1].pts.value, 20);
  // The picture passes through a colour conversion and a lossy encoder, so its level is compared
  // with a tolerance, while time stamps must match exactly.
  EXPECT_NEAR(frames[1].rgb[0], 120, 3);
}

// Times that cannot be represented in the track's time scale are refused, the first frame's too, and
// the unfinished movie goes away with the writer.
TEST_F(VideoWriterTest, UnrepresentableTimesAreRefused) {
  const std::string timing = "invalid or nonmonotonic output timing";
  // The largest 64-bit tick count. Half of it taken as seconds overflows when multiplied by 600,
  // and kMax - 10 fits by itself but passes the limit once a duration of 20 is added.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    Time pts, duration;
  } cases[] = {
      {{kMax / 2, 1}, {1, 30}},          // the first time stamp overflows 600 ticks a second
      {{0, 600}, {kMax / 2, 1}},         // so does the duration
      {{kMax - 10, 600}, {20, 600}},     // the frame would end past the largest time
  };
  for (const auto& c : cases) {
    // Every case uses the same path, so each one also depends on the previous writer having
    // removed its file.
    const fs::path movie = dir_ / "overflow.mp4";
    {
      VideoWriter w(movie, 32, 16, 30, 600);
      EXPECT_EQ(message_of([&] { w.write(grey_frame(32, 16, 0, c.pts, c.duration)); }), timing);
      // The refused frame does not count as written, so the movie is still empty and `finish`
      // refuses to publish it.
      EXPECT_EQ(message_of([&] { w.finish(); }), "cannot publish empty movie");
    }
    EXPECT_FALSE(fs::exists(movie));
  }
}

// Variable frame durations, starting at `first`, in the given time scale.
struct RoundTrip {
  // Used for the writer's track and for every time stamp and duration, so no rounding between
  // scales can hide an error.
  std::int32_t timescale;
  // Time stamp of the first frame, in ticks. Above zero, the movie opens with a gap that the
  // reader must add back.
  std::int64_t first;
  // In ticks, one per frame. Each frame starts where the one before ends: durations 20, 19, 1 from
  // 300 give the time stamps 300, 320 and 339.
  std::vector<std::int64_t> durations;
};

// GoogleTest finds this overload through the argument's namespace and uses it to describe the
// parameter in failure messages, in place of a dump of its bytes.
void PrintTo(const RoundTrip& trip, std::ostream* os) {
  *os << trip.durations.size() << " frames from " << trip.first << "/" << trip.timescale;
}

class VideoWriterRoundTripTest : public VideoWriterTest,
                                 public ::testing::WithParamInterface<RoundTrip> {};

// Writes the frames, closes the writer, then reads the movie back and compares it frame by frame
// with what was kept in `written`. The rate given to the writer stays at 30 although the durations
// vary, so the times must come from the frames and not from the rate.
TEST_P(VideoWriterRoundTripTest, EveryTimeStampAndDurationComesBackExactly) {
  const RoundTrip& trip = GetParam();
  const fs::path movie = dir_ / "vfr.mp4";
  std::vector<MediaFrame> written;
  {
    VideoWriter w(movie, 32, 16, 30, trip.timescale);
    std::int64_t t = trip.first;
    for (std::size_t i = 0; i < trip.durations.size(); ++i) {
      // Levels lie 25 apart, far more than the tolerance of 3, so a swapped or repeated frame
      // shows up in the picture too. The longest list has seven frames and reaches 30 + 25 * 6 =
      // 180; an eleventh frame would wrap past 255.
      written.push_back(grey_frame(32, 16, static_cast<std::uint8_t>(30 + 25 * i),
                                   {t, trip.timescale}, {trip.durations[i], trip.timescale}));
      w.write(written.back());
      t += trip.durations[i];
    }
    w.finish();
  }
  EXPECT_FALSE(test::track_has_box(movie, 0, "ctts"));  // no frame reordering
  const std::vector<MediaFrame> frames = read_all(movie);
  ASSERT_EQ(frames.size(), written.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].pts.value, written[i].pts.value) << i;
    EXPECT_EQ(frames[i].pts.timescale, trip.timescale) << i;
    // Compared as a time, not tick for tick, because the reader may express a duration in another
    // scale. The time stamps above must match in value and scale alike.
    EXPECT_TRUE(same_time(frames[i].duration, written[i].duration))
        << i << ": " << frames[i].duration.value << "/" << frames[i].duration.timescale;
    EXPECT_NEAR(frames[i].rgb[0], written[i].rgb[0], 3) << i;
  }
  // The edit list must fit the track's own scale; otherwise the reader would have to answer with a
  // finer one.
  EXPECT_EQ(VideoReader(movie).exactVideoTimeScale(), trip.timescale);
}

// The scales run up to 2147483647, the largest a signed 32-bit field holds, where a detour through
// floating point or a coarser movie scale would lose ticks. Durations of a single tick would
// vanish under any rounding.
INSTANTIATE_TEST_SUITE_P(
    TimeScales, VideoWriterRoundTripTest,
    ::testing::Values(RoundTrip{600, 0, {20, 20, 21, 40, 7, 1, 20}},
                      RoundTrip{600, 300, {20, 19, 1, 60}},  // the movie begins with an empty edit
                      RoundTrip{30000, 0, {1001, 1001, 2002, 1000, 1, 1001}},
                      RoundTrip{2147483647, 0, {71582788, 71582789, 3, 1, 35791394, 143165576}},
                      RoundTrip{2147483647, 1, {71582788, 2, 71582788}}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) {
      // GoogleTest needs unique names made of letters, digits and underscores. Two entries with
      // the same scale and start would clash, and a negative start would put a minus sign in the
      // name.
      return "Scale" + std::to_string(info.param.timescale) + "From" +
             std::to_string(info.param.first);
    });

// Square pixels are left unsaid in the file, while 4:3 is stored in a `pasp` box and must come
// back through the reader.
TEST_F(VideoWriterTest, PixelAspectRatio) {
  const fs::path square = dir_ / "square.mp4";
  const fs::path wide = dir_ / "wide.mp4";
  for (const auto& [path, ratio] : {std::pair{square, PixelAspectRatio{1, 1}},
                                    std::pair{wide, PixelAspectRatio{4, 3}}}) {
    VideoWriter w(path, 32, 16, 30, 600, ratio);
    w.write(grey_frame(32, 16, 100, {0, 600}, {20, 600}));
    w.finish();
  }
  EXPECT_FALSE(test::track_has_box(square, 0, "pasp"));
  EXPECT_TRUE(test::track_has_box(wide, 0, "pasp"));
  const VideoPresentation p = VideoReader(wide).presentation();
  EXPECT_EQ(p.pixel_aspect.horizontal, 4);
  EXPECT_EQ(p.pixel_aspect.vertical, 3);
  // 32 * 4 / 3 is 42.666..., which the 16.16 fixed-point width of a track header can hold only to
  // within 1/65536.
  EXPECT_NEAR(p.width, 32.0 * 4 / 3, 1.0 / 65536);
  EXPECT_DOUBLE_EQ(p.height, 16);
}

// The key-frame interval is two seconds rounded to whole frames: 29.97 * 2 = 59.94 gives 60, hence
// samples 1, 61 and 121; 24 * 2 = 48 gives 1, 49 and 97. Sample numbers count from 1. The picture
// never changes, so no scene change should add key frames of its own.
TEST_F(VideoWriterTest, KeyFramesAtMostTwoSecondsApart) {
  struct Case {
    double fps;
    std::int64_t tick;
    int timescale;
    int frames;
    std::vector<std::uint32_t> sync;
  } cases[] = {{29.97, 1001, 30000, 130, {1, 61, 121}}, {24, 25, 600, 100, {1, 49, 97}}};
  for (const Case& c : cases) {
    // The frame count keeps the two names apart.
    const fs::path movie = dir_ / ("gop" + std::to_string(c.frames) + ".mp4");
    VideoWriter w(movie, 16, 16, c.fps, c.timescale);
    for (int i = 0; i < c.frames; ++i) {
      w.write(grey_frame(16, 16, 128, {i * c.tick, c.timescale}, {c.tick, c.timescale}));
    }
    // The sample table is read while `w` still exists, so `finish` itself must have completed the
    // file.
    w.finish();
    EXPECT_EQ(test::sync_samples(movie, 0), c.sync) << c.fps;
  }
}

// With time scale 0 the frames may be stored out of presentation order, unlike in the round trips
// above, where the `ctts` box must be absent. Times and durations must still come back equal.
TEST_F(VideoWriterTest, TimeScaleZeroLeavesTheTimingToTheLibrary) {
  const fs::path movie = dir_ / "free.mp4";
  {
    VideoWriter w(movie, 32, 16, 30, 0);
    for (int i = 0; i < 20; ++i) {
      MediaFrame f = grey_frame(32, 16, 0, {i, 30}, {1, 30});
      // A pattern that varies along each row and shifts by 11 levels per frame, wrapping at 256,
      // so that successive pictures differ.
      for (std::size_t b = 0; b < f.rgb.size(); ++b) f.rgb[b] = static_cast<std::uint8_t>(b * 7 + i * 11);
      w.write(f);
    }
    w.finish();
  }
  EXPECT_TRUE(test::track_has_box(movie, 0, "ctts"));  // frames were reordered
  const std::vector<MediaFrame> frames = read_all(movie);
  ASSERT_EQ(frames.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    // The scale is not fixed by the caller here, so only the times are compared, not their tick
    // values.
    EXPECT_TRUE(same_time(frames[i].pts, {i, 30}))
        << i << ": " << frames[i].pts.value << "/" << frames[i].pts.timescale;
    EXPECT_TRUE(same_time(frames[i].duration, {1, 30}))
        << i << ": " << frames[i].duration.value << "/" << frames[i].duration.timescale;
  }
}

// The box tree of a movie, with the payloads of the timing tables written out in hexadecimal:
// "moov(mvhd trak(tkhd edts(elst=...) ...))".
std::string box_layout(mp4::ByteReader content) {
  // Boxes whose payload is nothing but child boxes, which the function descends into. `stsd` and
  // `dref` also hold entries, but behind a version and count field, so reading them as plain
  // children would go wrong; they appear by name only.
  static const std::vector<std::string> containers = {"moov", "trak", "mdia", "minf", "stbl", "dinf", "edts"};
  // Tables that depend on timing, key frames and chunking are spelled out. `stsz` and `stco` are
  // not, since they vary with the size of the compressed data.
  static const std::vector<std::string> tables = {"elst", "stts", "stss", "ctts", "stsc"};
  std::string out;
  for (const mp4::Box& box : mp4::children(content)) {
    std::string type;
    // The type is four characters packed into 32 bits with the first in the highest byte, so the
    // shifts run 24, 16, 8, 0.
    for (int shift = 24; shift >= 0; shift -= 8) type += static_cast<char>((box.type >> shift) & 0xFF);
    if (!out.empty()) out += ' ';
    out += type;
    if (std::find(containers.begin(), containers.end(), type) != containers.end()) {
      out += "(" + box_layout(box.payload) + ")";
    } else if (std::find(tables.begin(), tables.end(), type) != tables.end()) {
      out += '=';
      const mp4::ByteReader payload = box.payload;
      for (std::size_t i = 0; i < payload.remaining(); ++i) {
        // Two digits and the terminating zero.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", payload.data()[i]);
        out += hex;
      }
    }
  }
  return out;
}

std::string box_layout(const fs::path& movie) {
  std::ifstream in(movie, std::ios::binary);
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The reader is given a pointer into `bytes`, which therefore has to live until the walk is
  // over. The result is a string of its own.
  return box_layout(mp4::ByteReader(bytes.data(), bytes.size()));
}

// The encoder's threads change neither the packets' times nor the file's layout: a clip with an
// empty edit, variable durations and two key-frame intervals keeps the tables a one-thread encoder
// wrote, and its packets come out in order with their frames' times and durations.
TEST_F(VideoWriterTest, ThreadedEncodingKeepsTimesAndLayout) {
  const fs::path movie = dir_ / "layout.mp4";
  std::vector<std::int64_t> ticks;
  {
    VideoWriter w(movie, 96, 64, 30, 600);
    std::int64_t t = 300;  // the movie begins with an empty edit
    for (int i = 0; i < 75; ++i) {
      // Frames 3, 10, 17 and so on up to 73 last 40 ticks, the others 20. That is 11 long frames
      // among 75, so the media lasts 75 * 20 + 11 * 20 = 1720 ticks.
      const std::int64_t d = i % 7 == 3 ? 40 : 20;
      MediaFrame f = grey_frame(96, 64, 0, {t, 600}, {d, 600});
      for (std::size_t b = 0; b < f.rgb.size(); ++b) f.rgb[b] = static_cast<std::uint8_t>((b * 13 + i * 29) ^ (b >> 7));
      w.write(f);
      ticks.push_back(t);
      t += d;
    }
    w.finish();
  }
  const std::vector<test::StoredPacket> packets = test::stored_packets(movie, "video", 0);
  ASSERT_EQ(packets.size(), ticks.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Stored packets are timed from the start of the media, which is zero; the 300 ticks of delay
    // live in the edit list alone.
    EXPECT_EQ(packets[i].pts, ticks[i] - 300) << i;
    // Decode time equal to presentation time means that no frame was reordered.
    EXPECT_EQ(packets[i].dts, ticks[i] - 300) << i;
    EXPECT_EQ(packets[i].duration, i % 7 == 3 ? 40 : 20) << i;
    // Index 59 is sample 60 when counted from 1, as the sync table counts.
    EXPECT_EQ(packets[i].key, i == 0 || i == 59) << i;
  }
  const std::string layout = box_layout(movie);
  const std::size_t moov = layout.find("moov(");
  ASSERT_NE(moov, std::string::npos) << layout;
  // The movie box comes after the media data, so everything before it can be compared apart from
  // the tables.
  EXPECT_EQ(layout.substr(0, moov), "ftyp free mdat ");
  // The track's structure and timing tables, as the one-thread encoder wrote them.
  const std::string kTrack =
      "moov(mvhd trak(tkhd edts(elst=00000000000000020000012cffffffff00010000000006b80000000000010000) "
      "mdia(mdhd hdlr minf(vmhd dinf(dref) stbl(stsd stts=000000000000001700000003000000140000000100000"
      "028000000060000001400000001000000280000000600000014000000010000002800000006000000140000000100000"
      "028000000060000001400000001000000280000000600000014000000010000002800000006000000140000000100000"
      "028000000060000001400000001000000280000000600000014000000010000002800000006000000140000000100000"
      "028000000060000001400000001000000280000000100000014 stss=0000000000000002000000010000003c stsc=0"
      "000000000000001000000010000004b00000001 stsz stco)))) udta)";
  // Compares through to the end of the string, so an extra box after the track would fail the test
  // as well. A deliberate change to timing, key-frame placement or chunking means updating this
  // text.
  EXPECT_EQ(layout.substr(moov), kTrack);
}

// Threads sharing the colour conversion change no byte: a noisy, moving clip whose sizes are no
// multiples of 16 makes the same packets and the same file as with the conversion on one thread.
TEST_F(VideoWriterTest, ThreadedConversionWritesTheOneThreadMovie) {
  struct Case {
    int width;
    int height;
    int threads;
  };
  // The last case has more threads than the picture has rows, 8 against 6, so some threads may
  // have nothing to convert.
  for (const Case& c : {Case{202, 138, 3}, Case{1282, 722, 5}, Case{34, 6, 8}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " on " << c.threads << " threads");
    fs::path movies[2];
    for (int k = 0; k < 2; ++k) {
      // Has to stay in scope for the whole pass, because the frames are converted while the writer
      // below is in use.
      const test::ConversionThreads threads(k == 0 ? 1 : c.threads);
      movies[k] = dir_ / (std::to_string(c.width) + (k == 0 ? "-serial.mp4" : "-threaded.mp4"));
      VideoWriter w(movies[k], c.width, c.height, 30, 600);
      // Restarted for each pass, so both movies get the same noise. Unsigned arithmetic wraps
      // modulo 2^32 by definition, which makes the sequence repeatable everywhere.
      std::uint32_t seed = 5;
      MediaFrame f = grey_frame(c.width, c.height, 0, {0, 600}, {20, 600});
      for (std::uint8_t& b : f.rgb) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
      }
      for (int i = 0; i < 8; ++i) {
        f.pts = {20 * i, 600};
        w.write(f);
        // Nine bytes are three whole RGB pixels, so the channels stay in place. Pixels leaving the
        // left edge reappear at the end of the row above, and the first three at the end of the
        // picture.
        std::rotate(f.rgb.begin(), f.rgb.begin() + 9, f.rgb.end());  // moves 3 pixels left
      }
      w.finish();
    }
    const std::vector<test::StoredPacket> serial = test::stored_packets(movies[0], "video", 0);
    const std::vector<test::StoredPacket> threaded = test::stored_packets(movies[1], "video", 0);
    ASSERT_EQ(serial.size(), 8u);
    ASSERT_EQ(threaded.size(), serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
      // Compared as a plain truth value, so a mismatch does not print whole packets.
      EXPECT_TRUE(threaded[i].data == serial[i].data) << "packet " << i;
      EXPECT_EQ(threaded[i].pts, serial[i].pts) << i;
      EXPECT_EQ(threaded[i].duration, serial[i].duration) << i;
      EXPECT_EQ(threaded[i].key, serial[i].key) << i;
    }
    // Equal files also mean that the headers hold nothing that varies from run to run.
    EXPECT_TRUE(contents(movies[0]) == contents(movies[1]));
  }
}

// Storage that fails part-way (a file size limit): the failure reaches the caller at a later write
// or at finish, the writer takes no more frames, and its movie is removed.
TEST_F(VideoWriterTest, StorageFailureReachesTheCallerAndTheMovieIsRemoved) {
  const fs::path movie = dir_ / "limited.mp4";
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the writer can report.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  // Only the soft limit is lowered; a process may raise that again up to the hard limit without
  // privileges, so the old value can be restored. The limit holds for every file the process
  // writes.
  limited.rlim_cur = 150000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string failure;
  std::string refusal;
  {
    VideoWriter w(movie, 320, 240, 30, 600);
    std::uint32_t seed = 3;
    int written = 0;
    for (; written < 120 && failure.empty(); ++written) {
      MediaFrame f = grey_frame(320, 240, 0, {20 * written, 600}, {20, 600});
      // Noise compresses badly, so the movie soon outgrows 150000 bytes; flat grey frames might
      // never reach the limit.
      for (std::uint8_t& b : f.rgb) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
      }
      // An error may surface some frames after the one that caused it, so the loop goes on until a
      // write throws. `message_of` gives "(no exception)" for success, which is turned back into
      // an empty string to keep the loop running.
      failure = message_of([&] { w.write(f); });
      if (failure == "(no exception)") failure.clear();
    }
    if (failure.empty()) failure = message_of([&] { w.finish(); });
    // The time stamp is later than all those tried, so timing cannot be the reason for refusal. If
    // frame 5 failed at tick 100, `written` has become 6 and this frame is at tick 140.
    refusal = message_of([&] { w.write(grey_frame(320, 240, 0, {20 * written + 20, 600}, {20, 600})); });
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  // Limit and handler belong to the whole process, so both are restored before the checks and the
  // tests that follow. The writer is already gone by then and did its clean-up under the limit.
  std::signal(SIGXFSZ, previous_handler);
  // Text is allowed in front of this part, as the failure may come from either `write` or
  // `finish`.
  EXPECT_THAT(failure, HasSubstr("append frame failed: "));
  EXPECT_THAT(refusal, StartsWith("append frame failed"));
  EXPECT_FALSE(fs::exists(movie));
}

TEST_F(VideoWriterTest, FinishedMoviesTakeNoMore) {
  const fs::path movie = dir_ / "done.mp4";
  VideoWriter w(movie, 32, 16, 30, 600);
  w.write(grey_frame(32, 16, 10, {0, 600}, {20, 600}));
  w.finish();
  // The frame is valid and follows the first one directly, so only the finished state can be the
  // reason for refusal.
  EXPECT_THAT(message_of([&] { w.write(grey_frame(32, 16, 10, {20, 600}, {20, 600})); }),
              StartsWith("append frame failed"));
  EXPECT_THAT(message_of([&] { w.finish(); }), StartsWith("finish movie failed"));
  // Read while the writer is still alive and after both refused calls, which must leave the
  // published movie whole.
  EXPECT_EQ(read_all(movie).size(), 1u);
}

}  // namespace
}  // namespace omb
