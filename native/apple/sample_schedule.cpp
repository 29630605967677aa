// Presentation times of a track's samples from its tables, in exact rationals.
#include "native/apple/sample_schedule.h"

#include "native/apple/exact_rational.h"
#include "native/apple/exact_time.h"
#include "native/apple/mp4_movie.h"
#include "native/apple/track_timeline.h"

#include <algorithm>

namespace omb {
namespace {

using exact_time::Rational;

}  // namespace

SampleSchedule::SampleSchedule(const mp4::Track& track, const TrackTimeline& timeline, std::uint64_t samples) {
  // The inner min keeps the unsigned subtraction from wrapping when fragment_samples exceeds
  // sample_count; the limit is then 0.
  samples = std::min(samples, track.sample_count - std::min(track.sample_count, track.fragment_samples));
  presented_.reserve(static_cast<std::size_t>(samples));
  const std::int32_t ts = timeline.natural_timescale();
  std::int64_t dts = 0;
  std::size_t offset_run = 0;
  std::uint32_t in_offset_run = 0;
  for (const mp4::SampleRun& run : track.sample_runs) {
    for (std::uint32_t i = 0; i < run.count && presented_.size() < samples; ++i) {
      std::int64_t offset = 0;
      // A loop rather than a single step, so that runs with a count of 0 are passed over too. Once
      // the runs are used up, the offset stays 0.
      while (offset_run < track.offset_runs.size() && in_offset_run >= track.offset_runs[offset_run].count) {
        ++offset_run;
        in_offset_run = 0;
      }
      if (offset_run < track.offset_runs.size()) {
        offset = track.offset_runs[offset_run].offset;
        ++in_offset_run;
      }
      std::int64_t pts = 0;
      if (__builtin_add_overflow(dts, offset, &pts)) exact_time::unsupported();
      presented_.push_back(timeline.present({pts, ts}));
      // Advances only after the sample is stored, since a delta leads to the next sample: deltas
      // of 10 with offsets 20 and 50 give 20 and 60 before the timeline maps them.
      if (__builtin_add_overflow(dts, static_cast<std::int64_t>(run.delta), &dts)) exact_time::unsupported();
    }
  }
}

std::uint64_t SampleSchedule::needed_before(Time end) const {
  const Rational limit = Rational::of(end);
  std::uint64_t needed = 0;
  for (std::size_t i = 0; i < presented_.size(); ++i) {
    // Times need not rise in decode order, so the scan can't stop at the first late sample: 0, 3,
    // 1, 2 with an end of 2 gives 3.
    if (Rational::of(presented_[i]) < limit) needed = i + 1;
  }
  return needed;
}

std::optional<Time> SampleSchedule::next_after(Time t) const {
  const Rational after = Rational::of(t);
  std::optional<Time> next;
  for (const Time& p : presented_) {
    if (after < Rational::of(p) && (!next || Rational::of(p) < Rational::of(*next))) next = p;
  }
  return next;
}

}  // namespace omb
