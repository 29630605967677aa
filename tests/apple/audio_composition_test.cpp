// The composition of a movie with attached audio, worked out from headers alone: which part of each
// audio track falls inside the clip, where it lands, and the movie time scale that keeps every edit
// whole.
#include "native/apple/audio_composition.h"
#include "native/apple/mp4_boxes.h"
#include "native/apple/mp4_movie.h"
#include "tests/apple/media_test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace omb {
namespace {

using exact_time::Rational;
using test::message_of;

constexpr const char* kExactTime = "视频时间无法以编码器支持的时标精确表示";

Rational q(std::int64_t n, std::int64_t d) { return Rational::make(n, d); }

mp4::Track track(std::uint32_t id, const char* handler, std::uint32_t media_timescale,
                 std::uint64_t media_duration, std::vector<mp4::EditEntry> edits = {}) {
  mp4::Track t;
  t.id = id;
  t.handler = mp4::fourcc(handler[0] == 'v' ? "vide" : "soun");
  t.media_timescale = media_timescale;
  t.media_duration = media_duration;
  t.has_edit_list = !edits.empty();
  t.edits = std::move(edits);
  return t;
}

// A video of 3 s at 600 ticks per second, no edit list.
mp4::Movie video_movie() {
  mp4::Movie m;
  m.timescale = 600;
  m.tracks.push_back(track(1, "vide", 600, 1800));
  return m;
}

// Audio tracks in a movie of time scale 1000, each with its 1024 samples of encoder priming:
// A runs 4 s, B 1.2 s, C 0.8 s, D starts at 5 s, E starts at 1.5 s.
mp4::Movie audio_movie() {
  mp4::Movie m;
  m.timescale = 1000;
  m.tracks.push_back(track(1, "vide", 15360, 15360 * 4));
  m.tracks.push_back(track(2, "soun", 44100, 44100 * 4 + 2048, {{4000, 1024, 0x10000}}));
  m.tracks.push_back(track(3, "soun", 48000, 57600 + 2048, {{1200, 1024, 0x10000}}));
  m.tracks.push_back(track(4, "soun", 48000, 38400 + 2048, {{800, 1024, 0x10000}}));
  m.tracks.push_back(track(5, "soun", 48000, 48000 + 2048, {{5000, -1, 0x10000}, {1000, 1024, 0x10000}}));
  m.tracks.push_back(track(6, "soun", 48000, 96000 + 2048, {{1500, -1, 0x10000}, {2000, 1024, 0x10000}}));
  return m;
}

const AudioPart* part_of(const Composition& c, std::uint32_t id) {
  for (const AudioPart& p : c.audio) {
    if (p.track_id == id) return &p;
  }
  return nullptr;
}

TEST(AudioCompositionTest, SecondsGiveTheClipLengthAsAnExactFraction) {
  // seconds 2.5 with start {600, 600}: every track's part of [1 s, 3.5 s), moved to time 0.
  const Composition c = compose(video_movie(), audio_movie(), {600, 600}, {1, 1}, 2.5);
  EXPECT_EQ(c.video.track_id, 1u);
  ASSERT_EQ(c.video.segments.size(), 1u);
  EXPECT_EQ(c.movie_timescale, 600);

  const AudioPart* a = part_of(c, 2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->media_timescale, 44100);
  EXPECT_EQ(a->lead, Rational());
  ASSERT_EQ(a->pieces.size(), 1u);
  EXPECT_EQ(a->pieces[0].length, q(5, 2));
  EXPECT_EQ(a->pieces[0].media_start, q(1024 + 44100, 44100));

  const AudioPart* b = part_of(c, 3);  // ends at 1.2 s, inside the clip
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->pieces.size(), 1u);
  EXPECT_EQ(b->pieces[0].length, q(1, 5));

  EXPECT_EQ(part_of(c, 4), nullptr);  // ends before the clip starts
  EXPECT_EQ(part_of(c, 5), nullptr);  // starts after it ends

  const AudioPart* e = part_of(c, 6);  // starts half a second into the clip
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->lead, q(1, 2));
  ASSERT_EQ(e->pieces.size(), 1u);
  EXPECT_FALSE(e->pieces[0].empty);
  EXPECT_EQ(e->pieces[0].length, q(2, 1));
  EXPECT_EQ(e->pieces[0].media_start, q(1024, 48000));
}

TEST(AudioCompositionTest, SecondsZeroRunsEveryTrackToItsOwnEnd) {
  const Composition c = compose(video_movie(), audio_movie(), {600, 600}, {1, 1}, 0.0);
  ASSERT_NE(part_of(c, 2), nullptr);
  EXPECT_EQ(part_of(c, 2)->pieces[0].length, q(3, 1));
  EXPECT_EQ(part_of(c, 3)->pieces[0].length, q(1, 5));
  EXPECT_EQ(part_of(c, 4), nullptr);  // ends at 0.8 s, before the start
  ASSERT_NE(part_of(c, 5), nullptr);  // 5 s to 6 s
  EXPECT_EQ(part_of(c, 5)->lead, q(4, 1));
  EXPECT_EQ(part_of(c, 5)->pieces[0].length, q(1, 1));
}

TEST(AudioCompositionTest, NegativeOrMissingSecondsUseTheDuration) {
  for (const std::optional<double> seconds : {std::optional<double>(-1.0), std::optional<double>()}) {
    const Composition c = compose(video_movie(), audio_movie(), {600, 600}, {1200, 600}, seconds);
    ASSERT_NE(part_of(c, 2), nullptr);
    EXPECT_EQ(part_of(c, 2)->pieces[0].length, q(2, 1));
    EXPECT_EQ(part_of(c, 6)->pieces[0].length, q(3, 2));
  }
  // A clip of no length takes no audio at all; a negative one is refused.
  EXPECT_TRUE(compose(video_movie(), audio_movie(), {600, 600}, {0, 600}, std::nullopt).audio.empty());
  EXPECT_EQ(message_of([] { compose(video_movie(), audio_movie(), {600, 600}, {-1, 600}, std::nullopt); }),
            "audio mux failed: negative clip duration");
}

TEST(AudioCompositionTest, MovieTimeScaleHoldsEveryEdit) {
  // A clip of 40040/30000 s starting at 1/7 s: its length needs 750 (1001/750 s), and the parts of
  // B and C, which end inside the clip (at 6/5 s and 4/5 s), need 35.
  const Composition c = compose(video_movie(), audio_movie(), {1, 7}, {40040, 30000}, std::nullopt);
  EXPECT_EQ(c.movie_timescale % 600, 0);
  for (const AudioPart& p : c.audio) {
    EXPECT_EQ(c.movie_timescale % p.lead.denominator(), 0);
    for (const AudioPiece& piece : p.pieces) EXPECT_EQ(c.movie_timescale % piece.length.denominator(), 0);
  }
  EXPECT_EQ(c.movie_timescale, 21000);

  // Denominators whose least common multiple reaches 2^31 cannot be held.
  EXPECT_EQ(message_of([] { compose(video_movie(), audio_movie(), {0, 1}, {1, 2147483647}, std::nullopt); }),
            kExactTime);
}

TEST(AudioCompositionTest, EmptyEditsInsideTheClipStayEmpty) {
  mp4::Movie audio;
  audio.timescale = 1000;
  audio.tracks.push_back(track(2, "soun", 48000, 96000,
                               {{500, 0, 0x10000}, {250, -1, 0x10000}, {500, 24000, 0x10000}}));
  const Composition c = compose(video_movie(), audio, {400, 1000}, {500, 1000}, std::nullopt);
  ASSERT_EQ(c.audio.size(), 1u);
  const std::vector<AudioPiece>& pieces = c.audio[0].pieces;
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_FALSE(pieces[0].empty);
  EXPECT_EQ(pieces[0].length, q(1, 10));
  EXPECT_EQ(pieces[0].media_start, q(2, 5));
  EXPECT_TRUE(pieces[1].empty);
  EXPECT_EQ(pieces[1].length, q(1, 4));
  EXPECT_FALSE(pieces[2].empty);
  EXPECT_EQ(pieces[2].length, q(3, 20));
  EXPECT_EQ(pieces[2].media_start, q(1, 2));
}

TEST(AudioCompositionTest, RefusedSources) {
  mp4::Movie no_video = audio_movie();
  no_video.tracks.erase(no_video.tracks.begin());
  EXPECT_EQ(message_of([&] { compose(no_video, audio_movie(), {0, 1}, {1, 1}, std::nullopt); }),
            "video mux failed: no video track");

  mp4::Movie slow_video = video_movie();
  slow_video.tracks[0].has_edit_list = true;
  slow_video.tracks[0].edits = {{1800, 0, 0x8000}};
  EXPECT_EQ(message_of([&] { compose(slow_video, audio_movie(), {0, 1}, {1, 1}, std::nullopt); }),
            "video mux failed: video edit at a rate other than 1");

  mp4::Movie fast = audio_movie();
  fast.tracks[1].edits[0].media_rate = 0x20000;
  EXPECT_EQ(message_of([&] { compose(video_movie(), fast, {0, 1}, {1, 1}, std::nullopt); }),
            "audio mux failed: audio edit at a rate other than 1");

  EXPECT_EQ(message_of([] { compose(video_movie(), audio_movie(), {0, 1}, {1, 1}, 3e9); }), kExactTime);
  EXPECT_EQ(message_of([] {
              compose(video_movie(), audio_movie(), {0, 1}, {1, 1}, std::numeric_limits<double>::infinity());
            }),
            kExactTime);
  EXPECT_EQ(message_of([] { compose(video_movie(), audio_movie(), {0, 0}, {1, 1}, std::nullopt); }), kExactTime);
}

}  // namespace
}  // namespace omb
