// The media layer's FFmpeg log: the lines FFmpeg logs while the media layer works (warnings,
// errors, encoder banners) never reach standard error, FFmpeg's log level stays what the host left,
// and a capture keeps the last error line logged on its own thread, for the layer's messages.
#include "native/apple/audio_attach.h"
#include "native/apple/av_log.h"
#include "native/apple/video_reader.h"
#include "native/apple/video_writer.h"
#include "tests/apple/media_test_helpers.h"
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace omb {
namespace {

namespace fs = std::filesystem;
using test::message_of;

// What the process writes to its standard error (file descriptor 2) while `f` runs.
template <typename F>
std::string standard_error_of(const fs::path& file, F&& f) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int sink = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (saved < 0 || sink < 0 || ::dup2(sink, STDERR_FILENO) < 0) throw std::runtime_error("cannot capture fd 2");
  ::close(sink);
  f();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return test::contents(file);
}

TEST(AvLogTest, FfmpegLinesNeverReachStandardError) {
  test::TempDir dir;
  // PCM audio, which the MPEG-4 muxer refuses with an error line of its own.
  const fs::path pcm = dir / "pcm.mov";
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=16x16:rate=30:duration=0.2", "-f", "lavfi", "-i",
                    "sine=duration=0.2", "-c:v", "libx264", "-c:a", "pcm_s16le", pcm.string()});
  // A movie cut inside a video sample, which the demuxer reports as a corrupt packet.
  const fs::path made = dir / "made.mp4";
  test::make_clip(made, 64, 48, 20, "30", 0.7);
  const fs::path clip = dir / "clip.mp4";
  test::faststart_copy(made, clip);
  const std::vector<test::StoredPacket> video = test::stored_packets(clip, "video", 0);
  const fs::path cut = dir / "cut.mp4";
  test::cut_movie(clip, cut, static_cast<std::uint64_t>(video.at(10).pos) + video.at(10).data.size() / 2);

  const int level = av_log_get_level();
  const std::string written = standard_error_of(dir / "stderr.txt", [&] {
    EXPECT_NE(message_of([&] { check_audio_copy(pcm); }), "(no exception)");
    EXPECT_NE(message_of([&] { test::read_all(cut); }), "(no exception)");
    // The H.264 encoder announces itself and its statistics at the informational level.
    VideoWriter writer(dir / "out.mp4", 16, 16, 30, 30);
    MediaFrame f;
    f.width = f.height = 16;
    f.rgb.assign(16 * 16 * 3, 90);
    f.pts = {0, 30};
    f.duration = {1, 30};
    writer.write(f);
    writer.finish();
  });
  EXPECT_EQ(written, "");
  EXPECT_EQ(av_log_get_level(), level);
}

TEST(AvLogTest, CaptureKeepsTheLastErrorLineOfItsOwnThread) {
  av::quiet_logging();
  ASSERT_GE(av_log_get_level(), AV_LOG_WARNING);
  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(h264, nullptr);
  AVCodecContext* codec = avcodec_alloc_context3(h264);
  ASSERT_NE(codec, nullptr);

  av_log(nullptr, AV_LOG_ERROR, "before any capture\n");
  av::LogCapture outer;
  EXPECT_EQ(outer.last_error(), "");
  EXPECT_EQ(outer.explain("decode failed"), "decode failed");
  av_log(nullptr, AV_LOG_ERROR, "first %d\n", 1);
  av_log(nullptr, AV_LOG_WARNING, "only a warning\n");
  EXPECT_EQ(outer.last_error(), "first 1");
  av_log(codec, AV_LOG_ERROR, "logged ");
  av_log(codec, AV_LOG_ERROR, "in pieces\n");
  EXPECT_EQ(outer.last_error(), "h264: logged in pieces");
  {
    av::LogCapture inner;
    av_log(nullptr, AV_LOG_FATAL, "inner\n");
    EXPECT_EQ(inner.last_error(), "inner");
  }
  EXPECT_EQ(outer.last_error(), "h264: logged in pieces");
  std::thread([] { av_log(nullptr, AV_LOG_ERROR, "another thread\n"); }).join();
  EXPECT_EQ(outer.last_error(), "h264: logged in pieces");
  EXPECT_EQ(outer.explain("decode failed"), "decode failed (h264: logged in pieces)");
  avcodec_free_context(&codec);
}

}  // namespace
}  // namespace omb
