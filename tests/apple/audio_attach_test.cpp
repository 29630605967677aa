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

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace omb {
namespace {

namespace fs = std::filesystem;
using test::contents;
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


TEST_F(AudioAttachTest, VideoKeepsItsReorderingAndItsDelayedStart) {
  // A video with B-frames that starts a quarter second late: its edits (an empty one, then the media
  // from its first presentation time) come through in the new movie time scale.
  const fs::path video = dir_ / "reordered.mp4";
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=25:duration=1", "-vf", "setpts=PTS+0.25/TB",
                    "-c:v", "libx264", "-bf", "2", "-video_track_timescale", "12800", video.string()});
  ASSERT_TRUE(test::track_has_box(video, 0, "ctts"));
  const fs::path source = source_movie("source.mp4", {{44100, 2.0, "aac"}});
  const fs::path out = dir_ / "out.mp4";
  attach_audio(source, video, out, {1, 10}, {1, 1}, {}, true);

  const mp4::Movie before = movie_of(video);
  const mp4::Movie after = movie_of(out);
  ASSERT_EQ(before.tracks[0].edits.size(), 2u);
  ASSERT_EQ(after.tracks[0].edits.size(), 2u);
  EXPECT_EQ(after.tracks[0].media_timescale, 12800u);
  for (std::size_t k = 0; k < 2; ++k) {
    const mp4::EditEntry& a = before.tracks[0].edits[k];
    const mp4::EditEntry& b = after.tracks[0].edits[k];
    EXPECT_EQ(b.media_time, a.media_time) << k;
    EXPECT_TRUE(lasts(b.segment_duration, after.timescale,
                      {static_cast<std::int64_t>(a.segment_duration), static_cast<std::int32_t>(before.timescale)}))
        << k;
  }
  const auto in = test::stored_packets(video, "video", 0);
  const auto copied = test::stored_packets(out, "video", 0);
  ASSERT_EQ(copied.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(copied[i].data, in[i].data) << i;
    EXPECT_EQ(copied[i].pts, in[i].pts) << i;
    EXPECT_EQ(copied[i].dts, in[i].dts) << i;
  }
  EXPECT_TRUE(test::track_has_box(out, 0, "ctts"));
  // The audio's part: one second from 0.1 s.
  EXPECT_TRUE(lasts(edit_ticks(after.tracks[1]), after.timescale, {1, 1}));
}

TEST_F(AudioAttachTest, PcmAudioIsReencodedOnlyWhenTimingNeedNotBeExact) {
  // MPEG-4 files cannot carry this PCM as it is: an exact attachment fails, leaving nothing behind;
  // an inexact one falls back to AAC, still cut exactly.
  const fs::path video = restored_video("restored.mp4", 24, 25, 600);
  const fs::path source = dir_ / "pcm.mov";
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=30:duration=3", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264", "-preset",
                    "ultrafast", "-c:a", "pcm_s16le", source.string()});
  const fs::path out = dir_ / "out.mp4";
  const Time start{250, 600};  // 0.41666... s: 20000 samples at 48000 Hz
  const Time duration{600, 600};
  const std::string refused = message_of([&] { attach_audio(source, video, out, start, duration, {}, true); });
  EXPECT_THAT(refused, StartsWith("audio export failed: "));
  EXPECT_FALSE(fs::exists(out));
  // The same refusal can be had up front, before any work.
  EXPECT_EQ(message_of([&] { check_audio_copy(source); }), refused);

  attach_audio(source, video, out, start, duration, {}, false);
  const mp4::Movie m = movie_of(out);
  ASSERT_EQ(m.tracks.size(), 2u);
  EXPECT_EQ(m.tracks[1].sample_entry, mp4::fourcc("mp4a"));
  EXPECT_TRUE(lasts(edit_ticks(m.tracks[1]), m.timescale, duration));
  EXPECT_TRUE(lasts(m.duration, m.timescale, duration));
  EXPECT_EQ(test::stored_packets(out, "video", 0).size(), 24u);

  // Lossy now, but in step with the source: compared with the source shifted by a single sample the
  // error would be several times larger.
  const std::vector<std::int16_t> whole = test::decode_audio(source, 0);
  const std::vector<std::int16_t> cut = test::decode_audio(out, 0);
  ASSERT_GE(cut.size(), 48000u);
  const auto error = [&](std::size_t first) {
    double sum = 0;
    for (std::size_t i = 0; i < 48000; ++i) sum += std::abs(cut[i] - whole[first + i]);
    return sum / 48000;
  };
  EXPECT_LT(error(20000), 80.0);
  EXPECT_LT(error(20000) * 3, error(20001));
  EXPECT_LT(error(20000) * 3, error(19999));
}

TEST_F(AudioAttachTest, CopyCheckAcceptsWhatMpeg4CarriesAndMoviesWithoutAudio) {
  EXPECT_EQ(message_of([&] { check_audio_copy(source_movie("aac.mp4", {{44100, 1.0, "aac"}, {48000, 1.0, "aac"}})); }),
            "(no exception)");
  EXPECT_EQ(message_of([&] { check_audio_copy(restored_video("silent.mp4", 3, 1, 30)); }), "(no exception)");
  EXPECT_THAT(message_of([&] { check_audio_copy(dir_ / "absent.mp4"); }), StartsWith("audio mux failed"));
}

TEST_F(AudioAttachTest, RefusesAResultWhoseVideoIsNotH264) {
  const fs::path video = dir_ / "mpeg4.mp4";
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=25:duration=1", "-c:v", "mpeg4",
                    video.string()});
  const fs::path source = source_movie("source.mp4", {{44100, 2.0, "aac"}});
  const fs::path out = dir_ / "out.mp4";
  for (const bool exact : {true, false}) {
    EXPECT_EQ(message_of([&] { attach_audio(source, video, out, {0, 1}, {1, 1}, {}, exact); }),
              "audio export changed video codec");
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(AudioAttachTest, NeverTouchesAnExistingOutput) {
  const test::OccupiedPaths occupied(dir_.path(), ".mp4");
  // Checked before anything else: the sources need not even exist.
  for (const fs::path& path : occupied.paths()) {
    EXPECT_EQ(message_of([&] {
                attach_audio(dir_ / "none.mp4", dir_ / "none.mp4", path, {0, 1}, {1, 1}, {}, true);
              }),
              "audio output already exists")
        << path;
  }
  EXPECT_TRUE(occupied.untouched());
}

TEST_F(AudioAttachTest, UnusableSourcesAndPaths) {
  const fs::path video = restored_video("restored.mp4", 5, 20, 600);
  const fs::path source = source_movie("source.mp4", {{44100, 1.0, "aac"}});
  std::ofstream(dir_ / "text.mp4") << "not a movie";
  const fs::path out = dir_ / "out.mp4";
  const auto attach = [&](const fs::path& audio, const fs::path& vid, const fs::path& output) {
    return message_of([&] { attach_audio(audio, vid, output, {0, 1}, {1, 1}, {}, false); });
  };
  EXPECT_EQ(attach(source, dir_ / "none.mp4", out), "video mux failed: source movie missing");
  EXPECT_EQ(attach(source, dir_.path(), out), "video mux failed: source movie missing");
  EXPECT_EQ(attach(dir_ / "none.mp4", video, out), "audio mux failed: source movie missing");
  EXPECT_THAT(attach(dir_ / "text.mp4", video, out), StartsWith("audio mux failed: "));
  const fs::path sound = dir_ / "sound.m4a";
  test::run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", sound.string()});
  EXPECT_EQ(attach(source, sound, out), "video mux failed: no video track");
  EXPECT_EQ(attach(source, video, dir_ / std::string("bad\xfe.mp4")), "invalid UTF8 path");
  EXPECT_EQ(attach(source, video, dir_ / "no" / "dir.mp4"),
            "audio export failed: cannot create output: No such file or directory");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(AudioAttachTest, CancellationAndTimeoutLeaveNothingBehind) {
  const fs::path video = restored_video("restored.mp4", 10, 20, 600);
  const fs::path source = source_movie("source.mp4", {{44100, 2.0, "aac"}, {48000, 2.0, "aac"}});
  const fs::path out = dir_ / "out.mp4";
  detail::ExportWatch every_packet;
  every_packet.poll_interval = std::chrono::nanoseconds(0);

  detail::ExportWatch no_time = every_packet;
  no_time.timeout = std::chrono::nanoseconds(0);
  struct Case {
    const char* when;
    int true_from_call;  // the predicate returns true from this call on
    const detail::ExportWatch& watch;
    const char* message;
    int calls;
  } cases[] = {
      {"before the export starts", 1, every_packet, "cancelled", 1},
      {"while it runs", 5, every_packet, "cancelled", 5},
      {"out of time", 1000, no_time, "audio export timeout", 2},
  };
  int calls = 0;
  const auto cancel_on = [&calls](int call) {
    return [&calls, call] { return ++calls >= call; };
  };
  for (const Case& c : cases) {
    calls = 0;
    EXPECT_EQ(message_of([&] {
                detail::attach_audio(source, video, out, {0, 1}, {1, 1}, cancel_on(c.true_from_call), false,
                                     std::nullopt, c.watch);
              }),
              c.message)
        << c.when;
    EXPECT_EQ(calls, c.calls) << c.when;
    EXPECT_FALSE(fs::exists(out)) << c.when;
  }

  // The predicate is polled, and a finished export keeps its file.
  calls = 0;
  detail::attach_audio(source, video, out, {0, 1}, {1, 1}, cancel_on(1000000), true, std::nullopt,
                       every_packet);
  EXPECT_GT(calls, 10);
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(AudioAttachTest, RemovesOnlyTheFileItCreated) {
  const fs::path video = restored_video("restored.mp4", 10, 20, 600);
  const fs::path source = source_movie("source.mp4", {{44100, 2.0, "aac"}});
  const fs::path out = dir_ / "out.mp4";
  detail::ExportWatch every_packet;
  every_packet.poll_interval = std::chrono::nanoseconds(0);
  int calls = 0;
  // Someone else puts their own file at the path while the export runs; then the export is cancelled.
  const auto cancel = [&] {
    if (++calls < 3) return false;
    std::ofstream(dir_ / "theirs") << "theirs";
    fs::rename(dir_ / "theirs", out);
    return true;
  };
  EXPECT_EQ(message_of([&] {
              detail::attach_audio(source, video, out, {0, 1}, {1, 1}, cancel, true, std::nullopt,
                                   every_packet);
            }),
            "cancelled");
  EXPECT_EQ(contents(out), "theirs");
}

TEST_F(AudioAttachTest, SecondsAndDurationsBeyond32BitTicks) {
  // The driver's clock may run at up to 2147483647 ticks per second: 2 s need 64-bit durations in
  // the track and movie headers and in the edit lists.
  constexpr int kScale = 2147483647;
  constexpr std::int64_t kTick = 71582788;  // about 1/30 s
  const fs::path video = restored_video("restored.mp4", 61, kTick, kScale, 16);
  const fs::path source = source_movie("source.mp4", {{48000, 3.0, "aac"}});
  const fs::path out = dir_ / "out.mp4";
  const Time duration{61 * kTick, kScale};
  attach_audio(source, video, out, {0, kScale}, duration, {}, true);
  const mp4::Movie m = movie_of(out);
  EXPECT_EQ(m.timescale, static_cast<std::uint32_t>(kScale));
  EXPECT_GT(m.duration, 0xFFFFFFFFull);
  EXPECT_TRUE(lasts(m.duration, m.timescale, duration));
  ASSERT_EQ(m.tracks.size(), 2u);
  EXPECT_TRUE(lasts(edit_ticks(m.tracks[0]), m.timescale, duration));
  EXPECT_TRUE(lasts(edit_ticks(m.tracks[1]), m.timescale, duration));

}

TEST_F(AudioAttachTest, SecondsReplaceTheDuration) {
  // seconds 1.25 from 0.5 s: the audio lasts 5/4 s, the video all of its own 2 s.
  const fs::path video = restored_video("restored.mp4", 60, 20, 600);
  const fs::path source = source_movie("source.mp4", {{48000, 3.0, "aac"}});
  const fs::path out = dir_ / "out.mp4";
  attach_audio(source, video, out, {1, 2}, {1, 1}, {}, true, 1.25);
  const mp4::Movie m = movie_of(out);
  ASSERT_EQ(m.tracks.size(), 2u);
  EXPECT_TRUE(lasts(edit_ticks(m.tracks[0]), m.timescale, {2, 1}));
  EXPECT_TRUE(lasts(edit_ticks(m.tracks[1]), m.timescale, {5, 4}));
  EXPECT_TRUE(lasts(m.duration, m.timescale, {2, 1}));
  EXPECT_EQ(m.timescale % 600, 0u);
  const std::vector<std::int16_t> whole = test::decode_audio(source, 0);
  const std::vector<std::int16_t> cut = test::decode_audio(out, 0);
  ASSERT_GE(cut.size(), 60000u);
  EXPECT_LE(largest_difference(cut, 0, whole, 24000, 60000), 2);
}

TEST_F(AudioAttachTest, VideoOnlyWhenNoAudioTrackMeetsTheClip) {
  const fs::path video = restored_video("restored.mp4", 10, 20, 600);
  const fs::path source = source_movie("source.mp4", {{44100, 1.0, "aac"}});
  const fs::path out = dir_ / "out.mp4";
  attach_audio(source, video, out, {1200, 600}, {200, 600}, {}, true);  // from 2 s, after the audio
  const mp4::Movie m = movie_of(out);
  ASSERT_EQ(m.tracks.size(), 1u);
  EXPECT_TRUE(m.tracks[0].is_video());
  EXPECT_TRUE(lasts(m.duration, m.timescale, {200, 600}));
}

// Sources cut short (the movie box first, then interleaved samples): where the clip needs media the
// file has lost, the call fails, with either preset, and leaves no file behind; a clip that ends
// before the cut still gets all of its audio.
TEST_F(AudioAttachTest, SourcesCutShortAreRefusedWhereTheClipNeedsWhatIsLost) {
  const test::InterleavedClip made = test::interleaved_clip(dir_.path());
  const fs::path& clip = made.path;
  const fs::path video = restored_video("restored.mp4", 20, 1, 30);
  const std::vector<test::StoredPacket>& video_samples = made.video;
  const std::vector<test::StoredPacket>& audio_samples = made.audio;
  const std::vector<test::CutPoint>& cuts = made.cuts;
  ASSERT_EQ(cuts.size(), 4u);
  const fs::path cut = dir_ / "cut.mp4";
  const fs::path out = dir_ / "out.mp4";
  const auto names = [this] {
    std::vector<std::string> list;
    for (const auto& e : fs::directory_iterator(dir_.path())) list.push_back(e.path().filename().string());
    std::sort(list.begin(), list.end());
    return list;
  };
  const Time whole_clip{20, 30};

  for (const test::CutPoint& c : cuts) {
    fs::remove(cut);
    test::cut_movie(clip, cut, c.bytes);
    const std::vector<std::string> before = names();
    const std::size_t whole = test::whole_before(audio_samples, c.bytes);
    for (const bool exact : {true, false}) {
      SCOPED_TRACE(c.where + (exact ? " exact" : " any preset"));
      const std::string failure =
          message_of([&] { attach_audio(cut, video, out, {0, 1}, whole_clip, {}, exact); });
      if (whole == audio_samples.size()) {  // the cut lost video only
        EXPECT_EQ(failure, "(no exception)");
        fs::remove(out);
        continue;
      }
      EXPECT_EQ(failure, "audio mux failed: audio track cut short: the file holds " + std::to_string(whole) +
                             " of its " + std::to_string(audio_samples.size()) + " samples");
      EXPECT_EQ(names(), before);
    }
  }

  // The video source cut short, in the middle of its samples or before its movie box.
  struct VideoCut {
    fs::path source;
    std::uint64_t bytes;
    std::string failure;
  } video_cuts[] = {
      {clip, cuts[0].bytes,
       "video mux failed: video track cut short: the file holds " +
           std::to_string(test::whole_before(video_samples, cuts[0].bytes)) + " of its 20 samples"},
      {video, fs::file_size(video) / 2, "video mux failed: movie cut short: the file ends inside its 'mdat' box"},
  };
  for (const VideoCut& v : video_cuts) {
    SCOPED_TRACE(v.failure);
    fs::remove(cut);
    test::cut_movie(v.source, cut, v.bytes);
    const std::vector<std::string> before = names();
    EXPECT_EQ(message_of([&] { attach_audio(clip, cut, out, {0, 1}, whole_clip, {}, true); }), v.failure);
    EXPECT_EQ(names(), before);
  }

  // The first third of the clip lies before a cut at two thirds: all of its audio is there.
  fs::remove(cut);
  test::cut_movie(clip, cut, cuts[0].bytes);
  attach_audio(cut, video, out, {0, 1}, {10, 30}, {}, true);
  const mp4::Movie m = movie_of(out);
  ASSERT_EQ(m.tracks.size(), 2u);
  ASSERT_TRUE(m.tracks[1].is_audio());
  EXPECT_TRUE(lasts(edit_ticks(m.tracks[1]), m.timescale, {10, 30}));
}

}  // namespace
}  // namespace omb

namespace omb {
namespace {

// Fragmented sources, as screen recorders and streamed downloads write them: all samples in movie
// fragments behind an empty movie box, or the first fragment's samples in the movie box and the rest
// in fragments. The audio's extent is that of all its samples, wherever they are declared.
TEST_F(AudioAttachTest, FragmentedSourcesGiveAllTheirAudio) {
  const fs::path video = restored_video("restored.mp4", 20, 1, 25);
  const fs::path out = dir_ / "out.mp4";
  for (const std::string layout : {"+frag_keyframe+empty_moov", "+frag_keyframe"}) {
    SCOPED_TRACE(layout);
    const fs::path source = dir_ / "fragmented.mp4";
    fs::remove(source);
    fs::remove(out);
    test::make_pattern_clip(source, {32, 16, 25, 0.8, 0.8, {"-g", "5", "-movflags", layout}});
    const std::int64_t audio_ticks = test::stream_duration(source, "audio", 0);
    ASSERT_GT(audio_ticks, 44100 * 8 / 10);  // longer than the video (the encoder's priming)

    // Every audio track to its own end: all of the source's audio.
    attach_audio(source, video, out, {0, 1}, {20, 25}, {}, true, 0.0);
    mp4::Movie m = movie_of(out);
    EXPECT_EQ(m.tracks.size(), 2u);
    if (m.tracks.size() == 2) {
      EXPECT_TRUE(m.tracks[1].is_audio());
      EXPECT_TRUE(lasts(edit_ticks(m.tracks[1]), m.timescale, {audio_ticks, 44100}))
          << edit_ticks(m.tracks[1]) << " / " << m.timescale;
      EXPECT_EQ(test::stored_packets(out, "audio", 0).size(), test::stored_packets(source, "audio", 0).size());
    }
    fs::remove(out);

    // Cut to the clip: the audio lasts as long as the video.
    attach_audio(source, video, out, {0, 1}, {20, 25}, {}, true);
    m = movie_of(out);
    EXPECT_EQ(m.tracks.size(), 2u);
    if (m.tracks.size() == 2) EXPECT_TRUE(lasts(edit_ticks(m.tracks[1]), m.timescale, {20, 25}));
  }
  fs::remove(out);
}

// An audio track whose media header says it lasts no time (duration 0, no edit list) lasts what its
// samples do, as players take it. One whose samples last no time either is never left out of the
// result silently: it is refused, and check_audio_copy refuses it too, so that a run can refuse it
// before its work.
TEST_F(AudioAttachTest, AudioTrackWithoutMediaDurationLastsWhatItsSamplesDo) {
  const fs::path video = restored_video("restored.mp4", 10, 1, 25);
  const fs::path source = dir_ / "source.mp4";
  test::make_pattern_clip(source, {32, 16, 25, 0.4, 0.4, {"-use_editlist", "0"}});
  ASSERT_FALSE(test::track_has_box(source, 1, "elst"));
  const std::int64_t audio_ticks = test::stream_duration(source, "audio", 0);
  test::patch_media_duration(source, 1, 0);
  ASSERT_EQ(movie_of(source).tracks.at(1).media_duration, 0u);
  EXPECT_EQ(message_of([&] { check_audio_copy(source); }), "(no exception)");

  const fs::path out = dir_ / "out.mp4";
  // Every audio track to its own end: all of its samples.
  attach_audio(source, video, out, {0, 1}, {10, 25}, {}, true, 0.0);
  mp4::Movie m = movie_of(out);
  ASSERT_EQ(m.tracks.size(), 2u);
  EXPECT_TRUE(lasts(edit_ticks(m.tracks[1]), m.timescale, {audio_ticks, 44100}))
      << edit_ticks(m.tracks[1]) << " / " << m.timescale;
  fs::remove(out);
  // Cut to the clip.
  attach_audio(source, video, out, {0, 1}, {10, 25}, {}, true);
  m = movie_of(out);
  ASSERT_EQ(m.tracks.size(), 2u);
  EXPECT_TRUE(lasts(edit_ticks(m.tracks[1]), m.timescale, {10, 25}));
  fs::remove(out);

  test::patch_sample_deltas(source, 1, 0);
  const std::string refused = "audio mux failed: audio track 2 has samples but no duration";
  EXPECT_EQ(message_of([&] { check_audio_copy(source); }), refused);
  EXPECT_EQ(message_of([&] { attach_audio(source, video, out, {0, 1}, {10, 25}, {}, true); }), refused);
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace omb
