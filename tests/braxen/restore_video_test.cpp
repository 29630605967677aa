// bx::RestoreVideo up to the models: the lock and its cancellable wait, the search for the clip's
// first frame, path choice, the checks made before any file is created, and the refusals that must
// leave every file as it was.
#include "native/braxen/restore_pass.h"
#include "native/braxen/restore_video.h"

#include "native/platform/mps.h"
#include "tests/support/clips.h"
#include "tests/support/failure.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace bx {

namespace detail {
bool direct_path(int frame_width, int frame_height, const omb::VideoPresentation& display);
}

namespace {

namespace fs = std::filesystem;
using omb::test::failure_of;
using ::testing::StartsWith;

const std::function<bool()> kNever = [] { return false; };
const std::function<void(double)> kIgnore = [](double) {};

// Everything in a directory, names only.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RestoreVideoEntryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sources_ = new omb::test::TempDir;
    // 10 frames at 29.97 frames per second with AAC audio, the video delayed by half a second.
    omb::test::make_clip(clip(), 16, 16, 10, "30000/1001", 1.0, 0.5);
  }
  static void TearDownTestSuite() {
    delete sources_;
    sources_ = nullptr;
  }
  void TearDown() override { omb::platform::mps::set_available_for_testing(true); }

  static fs::path clip() { return sources_->path() / "clip.mp4"; }

  // Runs with the models of an empty directory: every call here fails before it would need them.
  std::string run(const fs::path& output, double start_s = 0, double duration_s = 0,
                  const std::function<bool()>& cancel = kNever, BraxOptions options = {}) {
    return failure_of([&] {
      RestoreVideo(clip(), output, dir_ / "models", start_s, duration_s, 0, cancel, kIgnore, options);
    });
  }

  omb::test::TempDir dir_;
  static omb::test::TempDir* sources_;
};

omb::test::TempDir* RestoreVideoEntryTest::sources_ = nullptr;

TEST_F(RestoreVideoEntryTest, EmptyFunctionsFailAtEntry) {
  const fs::path out = dir_ / "out.mp4";
  EXPECT_THROW(RestoreVideo(clip(), out, dir_.path(), 0, 0, 0, {}, kIgnore), std::bad_function_call);
  EXPECT_THROW(RestoreVideo(clip(), out, dir_.path(), 0, 0, 0, kNever, {}), std::bad_function_call);
  EXPECT_THROW(RestoreVideo(clip(), out, dir_.path(), 0, 0, 0, kNever, {}, true), std::bad_function_call);
  EXPECT_TRUE(listing(dir_.path()).empty());
}

struct PathCase {
  int width, height;
  double display_width, display_height;
  bool direct;
};

TEST(RestoreVideoPathChoice, DirectUpTo4KByFrameAndByRoundedDisplay) {
  const PathCase cases[] = {
      {3840, 2160, 3840, 2160, true},    // 8294400 pixels exactly
      {4096, 2160, 4096, 2160, false},   // wider than 3840
      {3840, 2161, 3840, 2161, false},   // more pixels than 8294400
      {1440, 1080, 1920, 1080, true},    // anamorphic, display within 4K
      {1440, 1080, 3841, 1080, false},   // anamorphic, display wider than 3840
      {1440, 1080, 3840.49, 1080, true}, // rounds to 3840
      {1440, 1080, 3840.5, 1080, false}, // halves away from zero: 3841
      {16, 16, 0.4, 16, false},          // display rounds to 0
      {2160, 3840, 2160, 3840, true},    // portrait
      {3844, 8, 3844, 8, false},         // thin but wide
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(detail::direct_path(c.width, c.height, {c.display_width, c.display_height, {1, 1}}), c.direct)
        << c.width << "x" << c.height << " shown " << c.display_width << "x" << c.display_height;
  }
}

TEST_F(RestoreVideoEntryTest, NoFrameInTheClip) {
  // The video starts at 15 x 1001 / 30000 = 0.5005 s and lasts 10 / 29.97 s.
  EXPECT_EQ(run(dir_ / "late.mp4", 2.0), "视频片段中没有可修复的画面。");
  // The first frame at or after 0 lies at or after the clip's duration.
  EXPECT_EQ(run(dir_ / "short.mp4", 0, 0.25), "视频片段中没有可修复的画面。");
  EXPECT_TRUE(listing(dir_.path()).empty());
}

TEST_F(RestoreVideoEntryTest, ExistingOutputOrTemporaryMovieIsLeftAlone) {
  std::ofstream(dir_ / "taken.mp4") << "precious";
  EXPECT_EQ(run(dir_ / "taken.mp4"), "输出或临时文件已经存在");
  std::ofstream(dir_ / "clip-brax-video.mp4") << "someone else's";
  EXPECT_EQ(run(dir_ / "clip.mov"), "输出或临时文件已经存在");
  // A dangling symbolic link counts as taken, and is not followed.
  fs::create_symlink(dir_ / "nowhere.mp4", dir_ / "link.mp4");
  EXPECT_EQ(run(dir_ / "link.mp4"), "输出或临时文件已经存在");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.mp4"));
  EXPECT_EQ(listing(dir_.path()),
            (std::vector<std::string>{"clip-brax-video.mp4", "link.mp4", "taken.mp4"}));
  std::ifstream in(dir_ / "taken.mp4");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "precious");
}

TEST_F(RestoreVideoEntryTest, WhatWouldFailAtTheEndFailsBeforeAnyFileIsCreated) {
  // A clip length with no exact fraction of a 32-bit time scale.
  EXPECT_EQ(run(dir_ / "inexact.mp4", 0, 1e-10), "视频时间无法以编码器支持的时标精确表示");
  // An output name that is not UTF-8.
  EXPECT_EQ(run(dir_ / std::string("bad\xff.mp4")), "invalid UTF8 path");
  // Audio that cannot be copied into an MPEG-4 file.
  const fs::path pcm = dir_ / "pcm.mov";
  omb::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=16x16:rate=30:duration=0.2", "-f", "lavfi",
                         "-i", "sine=duration=0.2", "-c:v", "libx264", "-c:a", "pcm_s16le", pcm.string()});
  const fs::path out = dir_ / "out.mp4";
  EXPECT_THAT(failure_of([&] { RestoreVideo(pcm, out, dir_.path(), 0, 0, 0, kNever, kIgnore); }),
              StartsWith("audio export failed: "));
  EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"pcm.mov"});
}

// An output that could never be created is refused with the other early checks, before the models
// (absent here) are looked for and before any file exists.
TEST_F(RestoreVideoEntryTest, OutputThatCannotBeCreatedIsRefusedUpFront) {
  std::ofstream(dir_ / "file") << "not a directory";
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "dir", dir_ / "dir-link");
  struct Case {
    fs::path output;
    const char* message;  // nullptr: the run gets past the output checks
  };
  const Case cases[] = {
      {fs::path(), "输出路径为空"},
      {dir_ / "missing/out.mp4", "输出文件夹不存在"},
      {dir_ / "missing/deeper/out.mp4", "输出文件夹不存在"},
      {dir_ / "dangling/out.mp4", "输出文件夹不存在"},
      {dir_ / "file/out.mp4", "输出文件夹不是文件夹"},
      {dir_ / "file/sub/out.mp4", "输出文件夹不是文件夹"},
      // A directory reached through a link is a directory: these fail later, at the missing models.
      {dir_ / "dir-link/out.mp4", nullptr},
      {dir_ / "dir/out.mp4", nullptr},
  };
  omb::platform::mps::set_available_for_testing(false);  // a run that gets past stops at the device
  for (const Case& c : cases) {
    const std::string failure = run(c.output);
    EXPECT_EQ(failure, c.message ? c.message : "Braxen 需要 MPS GPU。") << c.output;
  }
  EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"dangling", "dir", "dir-link", "file"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "dir"));
}

TEST_F(RestoreVideoEntryTest, NoMpsDeviceLeavesNothing) {
  omb::platform::mps::set_available_for_testing(false);
  EXPECT_EQ(run(dir_ / "out.mp4"), "Braxen 需要 MPS GPU。");
  EXPECT_TRUE(listing(dir_.path()).empty());
}

TEST_F(RestoreVideoEntryTest, CancelledBeforeTheFirstFrame) {
  int calls = 0;
  EXPECT_EQ(run(dir_ / "out.mp4", 0, 0, [&] { return ++calls >= 2; }), "cancelled");
  EXPECT_EQ(calls, 2);  // after the lock, then in the first-frame search
  EXPECT_TRUE(listing(dir_.path()).empty());
}

// The first run holds the lock while its cancel predicate blocks; a second run waits, and its own
// predicate, polled every 100 ms of waiting, ends it.
TEST_F(RestoreVideoEntryTest, SecondRunWaitsForTheLockAndCanBeCancelledWhileWaiting) {
  std::mutex m;
  std::condition_variable cv;
  bool first_inside = false, release_first = false;
  std::string first_failure;
  std::thread first([&] {
    first_failure = run(dir_ / "first.mp4", 0, 0, [&] {
      std::unique_lock<std::mutex> lock(m);
      first_inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release_first; });
      return true;
    });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return first_inside; });
  }
  std::atomic<int> polls{0};
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(run(dir_ / "second.mp4", 0, 0, [&] { return ++polls >= 3; }), "cancelled");
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(polls.load(), 3);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lock(m);
    release_first = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(first_failure, "cancelled");
  EXPECT_TRUE(listing(dir_.path()).empty());
}

}  // namespace
}  // namespace bx
