// omb::check_clip_stored on a clip with sound whose movie box comes first, cut short at points found
// from its sample table: a clip that needs what the file lost is refused with the reader's or the
// audio attachment's message, one that ends before the cut is not, and a whole file never is.
#include "native/apple/stored_samples.h"
#include "tests/apple/media_test_helpers.h"
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace omb
