// The bounds-checked box reader: sizes that run to the end, 64-bit sizes, impossible sizes, lenient
// trailing bytes, the top-level scan of files that are not movies, and the movie header fields.
#include "native/apple/mp4_boxes.h"
#include "native/apple/mp4_movie.h"
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace omb::mp4 {
namespace {

// Appends `v` with its highest byte first, the byte order of MP4 fields: 0x0102 becomes 0, 0, 1,
// 2.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Builds a box with a 32-bit size, which counts the 8 header bytes too: three payload bytes give a
// size of 11. The array parameter takes four characters and the terminating zero, so a type
// literal of another length does not compile.
std::vector<std::uint8_t> box(const char (&type)[5], const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> b;
  put32(b, static_cast<std::uint32_t>(payload.size() + 8));
  put32(b, fourcc(type));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(Mp4BoxesTest, ChildrenWithEveryKindOfSize) {
  std::vector<std::uint8_t> bytes = box("free", {1, 2, 3});
  // A 64-bit size: size field 1, then the full size.
  put32(bytes, 1);
  put32(bytes, fourcc("wide"));
  // The 64-bit size goes in as two halves, high half first. It counts the whole 16-byte header and
  // the two payload bytes.
  put32(bytes, 0);
  put32(bytes, 16 + 2);
  bytes.push_back(7);
  bytes.push_back(8);
  // Size 0: to the end.
  put32(bytes, 0);
  put32(bytes, fourcc("mdat"));
  bytes.push_back(9);
  // The third argument is the position of the buffer's first byte, so offsets are reported from
  // 100 rather than from 0.
  const std::vector<Box> boxes = children(ByteReader(bytes.data(), bytes.size(), 100));
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].type, fourcc("free"));
  EXPECT_EQ(boxes[0].offset, 100u);
  EXPECT_EQ(boxes[0].payload.remaining(), 3u);
  EXPECT_EQ(boxes[1].type, fourcc("wide"));
  EXPECT_EQ(boxes[1].payload.remaining(), 2u);
  // The first box takes 11 bytes and the long header 16, so this payload starts at 127.
  EXPECT_EQ(boxes[1].payload.offset(), 100u + 11 + 16);
  EXPECT_EQ(boxes[2].type, fourcc("mdat"));
  EXPECT_EQ(boxes[2].payload.remaining(), 1u);
}

TEST(Mp4BoxesTest, ImpossibleSizesAndShortReadsThrow) {
  std::vector<std::uint8_t> too_long = box("moov", {1, 2});
  too_long[3] = 40;  // claims 40 bytes, holds 10
  EXPECT_THROW(children(ByteReader(too_long.data(), too_long.size())), FormatError);
  std::vector<std::uint8_t> too_short = box("moov", {});
  too_short[3] = 4;  // smaller than its own header
  EXPECT_THROW(children(ByteReader(too_short.data(), too_short.size())), FormatError);
  std::vector<std::uint8_t> trailing = box("pasp", {0, 0, 0, 1, 0, 0, 0, 1});
  put32(trailing, 0);  // four zero bytes after the last box
  EXPECT_THROW(children(ByteReader(trailing.data(), trailing.size())), FormatError);
  // With `true`, leftover bytes too few for a box header are ignored and the boxes before them are
  // kept; the strict call above throws on the same bytes.
  EXPECT_EQ(children(ByteReader(trailing.data(), trailing.size()), true).size(), 1u);

  const std::uint8_t three[] = {1, 2, 3};
  ByteReader r(three, sizeof three);
  EXPECT_EQ(r.u16(), 0x0102);
  // One byte is left. A read that throws must not consume it, which the final u8 confirms by still
  // returning 3.
  EXPECT_THROW(r.u16(), FormatError);
  EXPECT_THROW(r.take(2), FormatError);
  EXPECT_EQ(r.u8(), 3);
}

TEST(Mp4BoxesTest, TopLevelScanStopsQuietlyOnNonMovies) {
  test::TempDir dir;
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // file is opened below. Read as a box header, its first four letters give a size of 1886151017,
  // far past the end, so the scan finds no box.
  std::ofstream(dir / "text") << "plain text that is certainly not a movie";
  std::vector<std::uint8_t> bytes = box("ftyp", {'i', 's', 'o', 'm'});
  // The size field is 0x1000 = 4096, but only these 8 bytes are there.
  const std::vector<std::uint8_t> bad = {0, 0, 0x10, 0, 'm', 'o', 'o', 'v'};  // runs past the end
  bytes.insert(bytes.end(), bad.begin(), bad.end());
  std::ofstream(dir / "cut.mp4", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  for (const char* name : {"text", "cut.mp4"}) {
    const int fd = ::open((dir / name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::vector<BoxLocation> top = top_level_boxes(fd);
    // The complete ftyp box before the damaged one is still returned.
    EXPECT_EQ(top.size(), std::string(name) == "text" ? 0u : 1u) << name;
    // Without a usable moov box the result is a movie with no tracks, not an exception.
    EXPECT_TRUE(read_movie(fd).tracks.empty());
    ::close(fd);
  }
}

TEST(Mp4BoxesTest, MovieHeaderFields) {
  test::TempDir dir;
  const auto movie_path = dir / "movie.mp4";
  test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=25:d=0.4", "-f", "lavfi", "-i",
                    "sine=duration=0.4", "-vf", "setsar=8/9", "-c:v", "libx264", "-preset",
                    "ultrafast", "-c:a", "aac", "-video_track_timescale", "600", "-movie_timescale",
                    "600", movie_path.string()});
  const int fd = ::open(movie_path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const Movie movie = read_movie(fd);
  ::close(fd);
  EXPECT_EQ(movie.timescale, 600u);
  ASSERT_EQ(movie.tracks.size(), 2u);
  const Track& v = movie.tracks[0];
  EXPECT_TRUE(v.is_video());
  EXPECT_TRUE(movie.tracks[1].is_audio());
  EXPECT_EQ(v.media_timescale, 600u);
  // 0.4 s at 25 frames per second is 10 samples, each lasting 600 / 25 = 24 ticks.
  EXPECT_EQ(v.sample_count, 10u);
  EXPECT_EQ(v.min_sample_delta, 24u);
  EXPECT_DOUBLE_EQ(v.frame_rate(), 25.0);
  EXPECT_EQ(v.sample_entry, fourcc("avc1"));
  ASSERT_TRUE(v.pasp_horizontal && v.pasp_vertical);
  EXPECT_EQ(*v.pasp_horizontal, 8);
  EXPECT_EQ(*v.pasp_vertical, 9);
  // The track's width is the display width: 64 x 8/9 = 56.9, with a tolerance of 1 for rounding.
  // The height stays at the coded 48.
  EXPECT_NEAR(v.width, 64.0 * 8 / 9, 1.0);
  EXPECT_DOUBLE_EQ(v.height, 48);
  EXPECT_DOUBLE_EQ(v.matrix.a, 1);
  EXPECT_DOUBLE_EQ(v.matrix.b, 0);
  ASSERT_TRUE(v.has_edit_list);
  ASSERT_EQ(v.edits.size(), 1u);
  // The ultrafast preset uses no B-frames, so there is no reordering delay for the edit to skip.
  EXPECT_EQ(v.edits[0].media_time, 0);
  // 0.4 s in the movie's time scale of 600.
  EXPECT_EQ(v.edits[0].segment_duration, 240u);
}

TEST(Mp4BoxesTest, FrameRateFallsBackToTheShortestSampleThenThirty) {
  Track t;
  t.media_timescale = 600;
  t.min_sample_delta = 20;
  EXPECT_DOUBLE_EQ(t.frame_rate(), 30.0);  // no nominal rate: 1 / (20/600 s)
  t.min_sample_delta = 24;
  EXPECT_DOUBLE_EQ(t.frame_rate(), 25.0);
  // A zero delta must not be used as a divisor.
  t.min_sample_delta = 0;
  EXPECT_DOUBLE_EQ(t.frame_rate(), 30.0);  // nothing known
  t.sample_count = 48;
  t.media_duration = 1200;
  EXPECT_DOUBLE_EQ(t.frame_rate(), 24.0);  // nominal: 48 samples in 2 s
}

}  // namespace
}  // namespace omb::mp4
