// Fuzz target: the MP4 / QuickTime movie header reader on arbitrary file bytes, and what the video
// reader derives from a video track's header before FFmpeg sees the file: its presentation timeline
// (edit list in exact time), time range, exact time scale and frame rate. The bytes are handed over
// as an in-memory file, since the reader scans top-level boxes through positioned reads.
#include "native/apple/mp4_boxes.h"
#include "native/apple/exact_time.h"
#include "native/apple/mp4_movie.h"
#include "native/apple/sample_schedule.h"
#include "native/apple/track_timeline.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace {

// An anonymous in-memory file holding the input; closed on scope exit.
class MemoryFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("fuzz-movie", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The timeline queries the video reader makes, under the same time-scale preconditions it checks.
void exercise_timeline(const omb::mp4::Track& track, std::uint32_t movie_timescale) {
  const bool edits = track.has_edit_list && !track.edits.empty();
  if (!omb::exact_time::usable_timescale(track.media_timescale) ||
      (edits && !omb::exact_time::usable_timescale(movie_timescale))) {
    return;
  }
  (void)track.frame_rate();
  try {
    const omb::TrackTimeline timeline(track, movie_timescale);
    // The samples' presentation times, as many as a demuxer might index (the reader passes its count).
    const omb::SampleSchedule schedule(track, timeline, 4096);
    (void)schedule.needed_before(timeline.end());
    (void)schedule.next_after({0, timeline.natural_timescale()});
    (void)timeline.skip_before();
    (void)timeline.time_range();
    (void)timeline.end();
    (void)timeline.exact_timescale();
  } catch (const std::runtime_error&) {
    // Times that exact arithmetic cannot represent are refused; that is the expected outcome.
  }
  try {
    const omb::TrackTimeline timeline(track, movie_timescale);
    const std::int32_t ts = timeline.natural_timescale();
    // Sample times as the demuxer reports them: the decode times of the time-to-sample table.
    std::int64_t dts = 0;
    for (const omb::mp4::SampleRun& run : track.sample_runs) {
      const omb::Time t{dts, ts};
      (void)timeline.present(t);
      (void)timeline.present_duration(t, {run.delta, ts});
      const std::optional<omb::Time> d = timeline.cursor_duration(
          timeline.present(t), [&](std::int64_t) { return std::optional<std::int64_t>(run.delta); });
      (void)d;
      std::int64_t run_ticks = 0;
      if (__builtin_mul_overflow(std::int64_t{run.delta}, std::int64_t{run.count}, &run_ticks) ||
          __builtin_add_overflow(dts, run_ticks, &dts)) {
        break;
      }
    }
    for (const omb::mp4::EditEntry& e : track.edits) {
      if (e.media_time >= 0) (void)timeline.present({e.media_time, ts});
    }
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const MemoryFile file(data, size);
  omb::mp4::Movie movie;
  try {
    movie = omb::mp4::read_movie(file.fd());
  } catch (const omb::mp4::FormatError&) {
    return 0;  // a movie box that contradicts itself is refused
  }
  for (const omb::mp4::Track& track : movie.tracks) exercise_timeline(track, movie.timescale);
  return 0;
}
