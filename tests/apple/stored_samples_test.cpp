// omb::check_clip_stored on a clip with sound whose movie box comes first, cut short at points found
// from its sample table: a clip that needs what the file lost is refused with the reader's or the
// audio attachment's message, one that ends before the cut is not, and a whole file never is.
#include "native/apple/stored_samples.h"
#include "tests/apple/media_test_helpers.h"
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace omb {
namespace {

namespace fs = std::filesystem;
using test::message_of;

TEST(StoredSamplesTest, RefusesOnlyWhatTheClipNeedsAndTheFileLost) {
  test::TempDir dir;
  const test::InterleavedClip made = test::interleaved_clip(dir.path());
  const fs::path& clip = made.path;
  const std::vector<test::StoredPacket>& video = made.video;
  const std::vector<test::StoredPacket>& audio = made.audio;
  ASSERT_EQ(video.size(), 20u);
  const std::vector<test::CutPoint>& cuts = made.cuts;
  ASSERT_EQ(cuts.size(), 4u);

  for (const double duration : {0.0, -1.0}) {
    EXPECT_EQ(message_of([&] { check_clip_stored(clip, 0, duration, true); }), "(no exception)");
  }
  const fs::path cut = dir / "cut.mp4";
  for (const test::CutPoint& c : cuts) {
    SCOPED_TRACE(c.where);
    fs::remove(cut);
    test::cut_movie(clip, cut, c.bytes);
    const std::size_t whole_video = test::whole_before(video, c.bytes);
    const std::size_t whole_audio = test::whole_before(audio, c.bytes);
    const std::string video_failure = "decode failed: video track cut short: the file holds " +
                                      std::to_string(whole_video) + " of its 20 samples";
    const std::string audio_failure = "audio mux failed: audio track cut short: the file holds " +
                                      std::to_string(whole_audio) + " of its " + std::to_string(audio.size()) +
                                      " samples";
    // To the end of the video (and the audio to its own end, or as far as the video): the video's
    // loss is met first, else the audio's.
    for (const double duration : {0.0, -1.0, 5.0}) {
      SCOPED_TRACE(duration);
      const std::string expected = whole_video < video.size() ? video_failure
                                   : whole_audio < audio.size() ? audio_failure
                                                                : "(no exception)";
      EXPECT_EQ(message_of([&] { check_clip_stored(cut, 0, duration, true); }), expected);
      EXPECT_EQ(message_of([&] { check_clip_stored(cut, 0, duration, false); }),
                whole_video < video.size() ? video_failure : "(no exception)");
    }
    // A clip of the first tenth of a second needs nothing that is lost.
    EXPECT_EQ(message_of([&] { check_clip_stored(cut, 0, 0.1, true); }), "(no exception)");
  }
  // What cannot be opened is left to the readers.
  EXPECT_EQ(message_of([&] { check_clip_stored(dir / "absent.mp4", 0, 0, true); }), "(no exception)");
}

// A video-only clip with B-frames cut inside its 43rd sample in decode order (a B-frame shown before the
// reference decoded just ahead of it): the reader decodes from
// the first sample on, so a clip needs every sample up to the last one presented before its end. It
// is refused exactly when a lost sample is presented before the clip's end, wherever that end lies
// inside the track.
TEST(StoredSamplesTest, VideoCutInsideTheClipIsFoundWhereverTheClipEnds) {
  test::TempDir dir;
  const test::ReorderedClip clip = test::reordered_clip(dir.path(), 32, 16);
  ASSERT_EQ(clip.video.size(), 60u);
  const fs::path cut = dir / "cut.mp4";
  const test::StoredPacket& lost = clip.video[42];
  test::cut_movie(clip.path, cut, static_cast<std::uint64_t>(lost.pos) + lost.data.size() / 2);
  // The earliest time a lost sample is shown at, and the latest a kept one is: decode order is not
  // presentation order, so some kept samples are shown after some lost ones.
  std::int64_t first_lost = clip.shown[42];
  for (std::size_t i = 42; i < clip.shown.size(); ++i) first_lost = std::min(first_lost, clip.shown[i]);
  std::int64_t last_kept = 0;
  for (std::size_t i = 0; i < 42; ++i) last_kept = std::max(last_kept, clip.shown[i]);
  ASSERT_LT(first_lost, last_kept);
  const double frame = 1.0 / 30;
  const double lost_at = static_cast<double>(first_lost) / static_cast<double>(clip.timescale);
  const std::string refused = "decode failed: video track cut short: the file holds 42 of its 60 samples";
  struct Case {
    double start;
    double duration;
    bool refused;
  } cases[] = {
      {0, 1.0, false},
      {0, lost_at, false},                 // ends just before the first lost frame
      {0, lost_at + frame / 2, true},      // takes it
      {0.5, lost_at - 0.5 - frame / 2, false},  // a later start
      {0.5, lost_at - 0.5 + frame / 2, true},
      {0, 1.9, true},
      {0, 1.99, true},
      {0, 5, true},                        // past the track's end
      {0, 0, true},                        // to the end
      {0, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.duration));
    EXPECT_EQ(message_of([&] { check_clip_stored(cut, c.start, c.duration, false); }),
              c.refused ? refused : "(no exception)");
  }
}

}  // namespace
}  // namespace omb
