// bx::RestoreVideo: the entry of whole-video runs. It serialises runs in the process, registers the run
// with the MPS cache keeper, opens the input and builds the run's exact clock, finds the clip's first
// frame, checks up front what would otherwise fail only at the very end, and chooses between one
// restore pass over whole frames and the spatial tiling path. Runs on the caller's thread.
#include "native/braxen/restore_video.h"

#include "native/apple/audio_attach.h"
#include "native/apple/exact_time.h"
#include "native/apple/media_error.h"
#include "native/apple/stored_samples.h"
#include "native/apple/video_reader.h"
#include "native/braxen/file_safety.h"
#include "native/braxen/restore_pass.h"
#include "native/braxen/spatial.h"
#include "native/common/mps_cache.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace bx {
namespace {

namespace fs = std::filesystem;

constexpr int kDirectSide = 3840;
constexpr std::int64_t kDirectPixels = 8294400;

// The lock of whole-video runs, created on first use and never destroyed before exit.
std::timed_mutex& run_lock() {
  static auto* lock = new std::timed_mutex;
  return *lock;
}

void check_cancel(const std::function<bool()>& cancel) {
  if (cancel()) throw std::runtime_error("cancelled");
}

// Takes the lock in slices of 100 ms, asking `cancel` after each slice that did not get it.
std::unique_lock<std::timed_mutex> take_run_lock(const std::function<bool()>& cancel) {
  std::unique_lock<std::timed_mutex> lock(run_lock(), std::defer_lock);
  while (!lock.try_lock_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
    check_cancel(cancel);
  }
  return lock;
}

// Rounds halves away from zero; a size no 64-bit integer holds (or NaN) becomes -1, which fits nothing.
std::int64_t rounded(double v) {
  if (!(std::fabs(v) < 1e15)) return -1;
  return static_cast<std::int64_t>(std::llround(v));
}

bool fits_direct(std::int64_t w, std::int64_t h) {
  return w >= 1 && w <= kDirectSide && h >= 1 && h <= kDirectSide && w * h <= kDirectPixels;
}

// What the last steps of a run would find out only after all the work: an output that cannot be
// created where it is asked for, the clip length's exact form handed to the audio attachment, the
// paths the writer and the attachment refuse, whether the input's audio can be copied into the
// output, and an input cut short inside what the clip needs (the reader would meet the cut only when
// it got there, the audio attachment only at the very end).
void check_finish_is_possible(const fs::path& input, const fs::path& output, const omb::VideoInfo& info,
                              double start_s, double duration_s) {
  detail::check_output_location(output);
  if (duration_s > 0) omb::exact_time::fraction(duration_s);
  omb::utf8_path(detail::temporary_movie_path(output));
  if (info.has_audio) {
    omb::utf8_path(output);
    omb::check_audio_copy(input);
  }
  omb::check_clip_stored(input, start_s, duration_s, info.has_audio);
}

}  // namespace

namespace detail {

// Path choice: whole frames go through one pass when both the decoded frame and the rounded display
// size are within 3840 pixels a side and 8294400 pixels.
bool direct_path(int frame_width, int frame_height, const omb::VideoPresentation& display) {
  return fits_direct(frame_width, frame_height) &&
         fits_direct(rounded(display.width), rounded(display.height));
}

}  // namespace detail

void RestoreVideo(const fs::path& input, const fs::path& output, const fs::path& model_dir, double start_s,
                  double duration_s, double expected_s, const std::function<bool()>& cancel,
                  const std::function<void(double)>& progress, BraxOptions options) {
  // Both functions are called later on every path: an empty one fails now, not after the work.
  if (!cancel || !progress) throw std::bad_function_call();
  const std::unique_lock<std::timed_mutex> lock = take_run_lock(cancel);
  const omb::MpsCache::Inference inference(omb::MpsCache::shared());
  check_cancel(cancel);

  auto reader = std::make_unique<omb::VideoReader>(input);
  const omb::exact_time::Clock clock =
      omb::exact_time::Clock::for_track(reader->exactVideoTimeScale(), start_s);
  detail::stop_at_clip_end(*reader, clock, duration_s);
  const omb::VideoInfo info = reader->info();
  check_finish_is_possible(input, output, info, start_s, duration_s);

  omb::MediaFrame first;
  for (;;) {
    check_cancel(cancel);
    if (!reader->next(first)) throw std::runtime_error("视频片段中没有可修复的画面。");
    const omb::Time r = clock.relative(first.pts);
    if (duration_s > 0 &&
        static_cast<double>(r.value) / static_cast<double>(r.timescale) >= duration_s) {
      throw std::runtime_error("视频片段中没有可修复的画面。");
    }
    if (r.value >= 0) break;
  }
  const omb::VideoPresentation display = reader->presentation();
  const int scale = options.x2 ? 2 : 4;

  if (detail::direct_path(first.width, first.height, display)) {
    detail::RestorePass(input, output, model_dir, duration_s, expected_s, cancel, progress, options, clock,
                        nullptr, nullptr, {}, std::move(reader), std::move(first));
    return;
  }
  const spatial::Plan plan = spatial::plan(first, display, scale);
  first = omb::MediaFrame{};
  reader.reset();
  spatial::RestoreTiled(
      input, output, duration_s, clock, plan, info, cancel, progress,
      [&](std::size_t, const spatial::Tile& tile, const std::function<void(double)>& pass_progress,
          const std::function<void(const omb::MediaFrame&)>& sink) {
        detail::RestorePass(input, output, model_dir, duration_s, expected_s, cancel, pass_progress, options,
                            clock, &plan, &tile, sink, nullptr, std::nullopt);
      });
}

void RestoreVideo(const fs::path& input, const fs::path& output, const fs::path& model_dir, double start_s,
                  double duration_s, double expected_s, const std::function<bool()>& cancel,
                  const std::function<void(double)>& progress) {
  RestoreVideo(input, output, model_dir, start_s, duration_s, expected_s, cancel, progress,
               BraxOptions{false, false, true, true, false});
}

void RestoreVideo(const fs::path& input, const fs::path& output, const fs::path& model_dir, double start_s,
                  double duration_s, double expected_s, const std::function<bool()>& cancel,
                  const std::function<void(double)>& progress, bool wan_streaming) {
  RestoreVideo(input, output, model_dir, start_s, duration_s, expected_s, cancel, progress,
               BraxOptions{wan_streaming, false, true, true, false});
}

}  // namespace bx
