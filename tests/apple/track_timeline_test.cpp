// A track's presentation timeline: edit segments, the time range, the exact time scale, the mapping
// of media time stamps into presentation time, and the last frame's duration by the sample cursor.
#include "native/apple/track_timeline.h"

#include "native/apple/avio_file.h"
#include "native/apple/mp4_movie.h"
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace omb {
namespace {

void expect_time(Time got, std::int64_t value, std::int32_t timescale, const std::string& what = "") {
  EXPECT_EQ(got.value, value) << what;
  EXPECT_EQ(got.timescale, timescale) << what;
}

// A track of media time scale 15360 with the given edits in a movie time scale of 1000.
TrackTimeline timeline(std::vector<mp4::EditEntry> edits, std::uint64_t media_duration = 5120) {
  mp4::Track t;
  t.media_timescale = 15360;
  t.media_duration = media_duration;
  t.has_edit_list = !edits.empty();
  t.edits = std::move(edits);
  return TrackTimeline(t, 1000);
}

TEST(TrackTimelineTest, WithoutEditsTheMediaIsPresentedUnchanged) {
  const TrackTimeline tl = timeline({});
  expect_time(tl.present({512, 15360}), 512, 15360);
  expect_time(tl.time_range().start, 0, 15360);
  expect_time(tl.time_range().duration, 5120, 15360);
  expect_time(tl.end(), 5120, 15360);
  EXPECT_FALSE(tl.skip_before());
  EXPECT_EQ(tl.exact_timescale(), 15360);
}

TEST(TrackTimelineTest, EmptyFirstEditDelaysTheStart) {
  // 500 ms of nothing, then the media from media time 1024 (1/15 s) for 167 ms.
  const TrackTimeline tl = timeline({{500, -1, 0x10000}, {167, 1024, 0x10000}});
  ASSERT_TRUE(tl.skip_before());
  expect_time(*tl.skip_before(), 500, 1000);
  expect_time(tl.time_range().start, 500, 1000);
  expect_time(tl.time_range().duration, 167, 1000);
  expect_time(tl.end(), 667, 1000);
  expect_time(tl.present({1024, 15360}), 7680, 15360, "the edit's first sample");
  expect_time(tl.present({1536, 15360}), 8192, 15360);
  // Before the edit's media start: mapped through the first segment, before the skip point.
  expect_time(tl.present({0, 15360}), 6656, 15360);
  // 500/1000 and 167/1000 fold in: lcm(15360, 2, 1000) = 384000.
  EXPECT_EQ(tl.exact_timescale(), 384000);
}

TEST(TrackTimelineTest, ATrimmedStartPresentsAtZero) {
  // B-frame shift: the media edit starts at media time 1024 with no empty edit.
  const TrackTimeline tl = timeline({{334, 1024, 0x10000}});
  EXPECT_FALSE(tl.skip_before());
  expect_time(tl.present({1024, 15360}), 0, 15360);
  expect_time(tl.present({5632, 15360}), 4608, 15360);
  expect_time(tl.present_duration({5632, 15360}, {512, 15360}), 512, 15360);
}

TEST(TrackTimelineTest, ExactTimescaleOfATrackAtSixHundred) {
  mp4::Track t;
  t.media_timescale = 600;
  t.media_duration = 20;
  t.has_edit_list = true;
  t.edits = {{1001, 0, 0x10000}};
  EXPECT_EQ(TrackTimeline(t, 30000).exact_timescale(), 30000);
  t.edits = {{3000, 0, 0x10000}};  // 1/10 s: reduced denominator 10
  EXPECT_EQ(TrackTimeline(t, 30000).exact_timescale(), 600);
  t.media_timescale = 65521;
  t.edits = {{1, 0, 0x10000}};
  EXPECT_THROW(TrackTimeline(t, 65537).exact_timescale(), std::runtime_error);
  t.media_timescale = 1;  // below 2 counts as 1
  t.edits = {{2, 0, 0x10000}};
  EXPECT_EQ(TrackTimeline(t, 2).exact_timescale(), 1);
}

TEST(TrackTimelineTest, CursorDurationComesFromTheSampleTable) {
  const TrackTimeline tl = timeline({{500, -1, 0x10000}, {167, 1024, 0x10000}});
  const std::map<std::int64_t, std::int64_t> table = {{1024, 512}, {2048, 500}, {3072, 0}};
  const auto lookup = [&table](std::int64_t media) -> std::optional<std::int64_t> {
    const auto it = table.find(media);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  // pts 8704/15360 lies in the media edit and maps to media time 2048.
  const std::optional<Time> d = tl.cursor_duration({8704, 15360}, lookup);
  ASSERT_TRUE(d);
  expect_time(*d, 500, 15360);
  // No sample starts exactly at the mapped time.
  EXPECT_FALSE(tl.cursor_duration({8705, 15360}, lookup));
  // The sample's duration is not positive.
  EXPECT_FALSE(tl.cursor_duration({9728, 15360}, lookup));
  // Inside the empty edit, and after the last edit: no segment holds the time.
  EXPECT_FALSE(tl.cursor_duration({0, 15360}, lookup));
  EXPECT_FALSE(tl.cursor_duration({1, 1}, lookup));
}

TEST(TrackTimelineTest, SlowMotionEditScalesTimesAndDurations) {
  // Half speed: 200 ms of presentation show 100 ms of media from media time 0.
  const TrackTimeline tl = timeline({{200, 0, 0x8000}});
  expect_time(tl.present({768, 15360}), 1536, 15360);  // 50 ms of media -> 100 ms
  expect_time(tl.present_duration({768, 15360}, {512, 15360}), 1024, 15360);
  const auto lookup = [](std::int64_t media) -> std::optional<std::int64_t> {
    return media == 768 ? std::optional<std::int64_t>(512) : std::nullopt;
  };
  const std::optional<Time> d = tl.cursor_duration({1536, 15360}, lookup);
  ASSERT_TRUE(d);
  expect_time(*d, 1024, 15360);
}

}  // namespace
}  // namespace omb

namespace omb {
namespace {

// The length of a track without edits, in movies ffmpeg writes and in copies patched the way other
// writers fill the media header: a fragmented track lasts what its samples last, whether the media
// header holds 0 (an empty movie box), the movie box's part, the whole length, or all ones (unknown),
// and whatever a movie extends header says; a track without fragments keeps its media header's
// duration unless that is unknown.
TEST(TrackTimelineFileTest, ATrackWithoutEditsLastsWhatItsSamplesLast) {
  const std::string empty_moov = "+frag_keyframe+empty_moov+default_base_moof";
  constexpr std::uint64_t kUnknown = UINT64_MAX;
  struct Case {
    std::string what;
    std::string movflags;
    std::optional<std::uint64_t> media_duration;  // patched into the media header
    bool movie_extends = false;                   // the whole length in a movie extends header
  } cases[] = {
      {"empty movie box", empty_moov, std::nullopt},
      {"first fragment in the movie box", "+frag_keyframe", std::nullopt},
      {"empty movie box, the whole length in the media header", empty_moov, 25600},
      {"first fragment in the movie box, the whole length in the media header", "+frag_keyframe", 25600},
      {"empty movie box, unknown length", empty_moov, kUnknown},
      {"first fragment in the movie box, unknown length", "+frag_keyframe", kUnknown},
      {"the whole length in a movie extends header", empty_moov, std::nullopt, true},
      {"not fragmented", "", std::nullopt},
      {"not fragmented, unknown length", "", kUnknown},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path movie = dir / "movie.mp4";
    std::filesystem::remove(movie);
    std::vector<std::string> args = {"-g", "10", "-bf", "0", "-use_editlist", "0",
                                     "-video_track_timescale", "12800"};
    if (!c.movflags.empty()) args.insert(args.end(), {"-movflags", c.movflags});
    test::make_pattern_clip(movie, {32, 16, 25, 2, 0, args});
    ASSERT_EQ(test::stream_duration(movie, "video", 0), 25600);  // 2 s: what the samples last
    if (c.media_duration) test::patch_media_duration(movie, 0, *c.media_duration);
    if (c.movie_extends) test::insert_fragment_duration(movie, 2000);
    const mp4::Movie m = mp4::read_movie(AvioInputFile(movie, "open").fd());
    ASSERT_EQ(m.tracks.size(), 1u);
    ASSERT_FALSE(m.tracks[0].has_edit_list);
    const std::optional<TrackTimeline> tl = TrackTimeline::of(m.tracks[0], m.timescale);
    ASSERT_TRUE(tl);
    expect_time(tl->end(), 25600, 12800);
    EXPECT_DOUBLE_EQ(m.tracks[0].frame_rate(), 25.0);
  }
}

}  // namespace
}  // namespace omb
