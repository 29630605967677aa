// omb::attach_audio on movies made at test time: a restored video (written with omb::VideoWriter)
// gets the audio of a source movie cut to the clip. The video packets must come through unchanged,
// every track must last exactly as long as the composition says, the audio must start on the right
// sample, and no failure or cancellation may leave anything behind (or remove what is not its own).
#include "native/apple/audio_attach.h"
#include "native/apple/avio_file.h"
#include "native/apple/mp4_boxes.h"
#include "native/apple/mp4_movie.h"
#include "native/apple/video_writer.h"
#include "tests/apple/media_test_helpers.h"
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace omb {
namespace {

namespace fs = std::filesystem;
using test::message_of;
using ::testing::StartsWith;

mp4::Movie movie_of(const fs::path& path) {
  AvioInputFile file(path, "open");
  return mp4::read_movie(file.fd());
}

// Seconds of a track's edit list, as an exact fraction compared by cross multiplication.
std::uint64_t edit_ticks(const mp4::Track& t) {
  std::uint64_t total = 0;
  for (const mp4::EditEntry& e : t.edits) total += e.segment_duration;
  return total;
}

// Whether `ticks` of time scale `scale` is exactly value / timescale seconds.
bool lasts(std::uint64_t ticks, std::uint32_t scale, Time expected) {
  return static_cast<__int128>(ticks) * expected.timescale == static_cast<__int128>(expected.value) * scale;
}

// The largest difference between a[a0 + i] and b[b0 + i] for i below n.
int largest_difference(const std::vector<std::int16_t>& a, std::size_t a0, const std::vector<std::int16_t>& b,
                       std::size_t b0, std::size_t n) {
  int largest = 0;
  for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::abs(a[a0 + i] - b[b0 + i]));
  return largest;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AudioAttachTest : public ::testing::Test {
 protected:
  // A restored video as the driver writes it: `frames` frames of `tick` / `timescale` s each.
  fs::path restored_video(const std::string& name, int frames, std::int64_t tick, int timescale,
                          int size = 32) {
    const fs::path out = dir_ / name;
    VideoWriter writer(out, size, size, static_cast<double>(timescale) / tick, timescale);
    MediaFrame f;
    f.width = f.height = size;
    for (int i = 0; i < frames; ++i) {
      f.rgb.assign(static_cast<std::size_t>(size) * size * 3, static_cast<std::uint8_t>(7 * i));
      f.pts = {i * tick, timescale};
      f.duration = {tick, timescale};
      writer.write(f);
    }
    writer.finish();
    return out;
  }

  // A source movie: 3 s of video and one audio track per (sample rate, seconds, codec).
  struct AudioTrack {
    int rate;
    double seconds;
    std::string codec;
  };
  fs::path source_movie(const std::string& name, const std::vector<AudioTrack>& tracks) {
    const fs::path out = dir_ / name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=30:duration=3"};
    int frequency = 330;
    for (const AudioTrack& t : tracks) {
      args.insert(args.end(), {"-f", "lavfi", "-i",
                               "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" +
                                   std::to_string(t.rate) + ":duration=" + std::to_string(t.seconds)});
      frequency += 220;
    }
    args.insert(args.end(), {"-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast"});
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      args.insert(args.end(), {"-map", std::to_string(i + 1) + ":a", "-c:a:" + std::to_string(i),
                               tracks[i].codec});
    }
    args.push_back(out.string());
    test::run_ffmpeg(args);
    return out;
  }

  test::TempDir dir_;
};

TEST_F(AudioAttachTest, CutsEveryAudioTrackToTheClipAndCopiesTheVideo) {
  // 30 frames of 1001/30000 s; audio of 3 s at 44100 Hz and of 1.2 s at 48000 Hz. The clip starts at
  // 0.5 s, inside an AAC packet of both tracks (sample 22050 and 24000), and lasts as long as the
  // video; the second track ends before the clip does.
  const fs::path video = restored_video("restored.mp4", 30, 1001, 30000);
  const fs::path source = source_movie("source.mp4", {{44100, 3.0, "aac"}, {48000, 1.2, "aac"}});
  const fs::path out = dir_ / "out.mp4";
  const Time start{15000, 30000};
  const Time duration{30030, 30000};
  attach_audio(source, video, out, start, duration, [] { return false; }, true);

  const mp4::Movie m = movie_of(out);
  EXPECT_EQ(m.timescale % 30000, 0u);
  EXPECT_TRUE(lasts(m.duration, m.timescale, duration)) << m.duration << " / " << m.timescale;
  ASSERT_EQ(m.tracks.size(), 3u);
  EXPECT_TRUE(m.tracks[0].is_video());
  EXPECT_EQ(m.tracks[0].sample_entry, mp4::fourcc("avc1"));
  EXPECT_EQ(m.tracks[0].media_timescale, 30000u);
  EXPECT_TRUE(lasts(edit_ticks(m.tracks[0]), m.timescale, duration));
  EXPECT_TRUE(m.tracks[1].is_audio());
  EXPECT_TRUE(lasts(edit_ticks(m.tracks[1]), m.timescale, duration));
  EXPECT_TRUE(m.tracks[2].is_audio());
  EXPECT_TRUE(lasts(edit_ticks(m.tracks[2]), m.timescale, {7, 10}));  // from 0.5 s to 1.2 s

  // The video's packets, time stamps and decoder configuration, exactly as they were.
  std::vector<std::uint8_t> extradata_in, extradata_out;
  const auto in = test::stored_packets(video, "video", 0, &extradata_in);
  const auto copied = test::stored_packets(out, "video", 0, &extradata_out);
  EXPECT_EQ(extradata_out, extradata_in);
  ASSERT_EQ(copied.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(copied[i].data, in[i].data) << i;
    EXPECT_EQ(copied[i].pts, in[i].pts) << i;
    EXPECT_EQ(copied[i].dts, in[i].dts) << i;
    EXPECT_EQ(copied[i].duration, in[i].duration) << i;
    EXPECT_EQ(copied[i].key, in[i].key) << i;
  }

  // The audio decodes to the source's samples from the clip's start on (to within the decoder's
  // rounding: one sample off would differ by about 200). The ffmpeg program honours where an edit
  // starts but not where it ends, so the length was checked on the edits above.
  struct Expect {
    int index;
    int rate;
    std::size_t first;
    std::size_t count;
  } expects[] = {{0, 44100, 22050, 44144}, {1, 48000, 24000, 33600}};
  for (const Expect& e : expects) {
    const std::vector<std::int16_t> whole = test::decode_audio(source, e.index);
    const std::vector<std::int16_t> cut = test::decode_audio(out, e.index);
    ASSERT_GE(whole.size(), e.first + e.count);
    ASSERT_GE(cut.size(), e.count) << e.index;
    EXPECT_LE(largest_difference(cut, 0, whole, e.first, e.count), 2) << "track " << e.index;
  }
}

}  // namespace
}  // namespace omb
