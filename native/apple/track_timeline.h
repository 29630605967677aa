// The presentation timeline of one track: its edit segments (each mapping a range of the track's
// presentation time onto a range of its media time), its time range, and the exact conversions
// between media time stamps and presentation time stamps that the video reader needs because it
// demuxes with edit lists ignored. Every conversion is exact; one that is not representable fails
// through omb::exact_time::unsupported(). Immutable after construction; any thread may read it.
#pragma once

#include "native/apple/media_types.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace omb {

namespace mp4 {
struct Track;
}

struct TimeRange {
  Time start;
  Time duration;
};

// One edit segment. `target` is in presentation time (the movie time scale), `source` in media time;
// an empty segment presents nothing for its target range.
struct EditSegment {
  bool empty = false;
  TimeRange target;
  TimeRange source;
};

class TrackTimeline {
 public:
  // A track without an edit list presents its media unchanged: one segment covering the media's
  // extent (mp4::Track::media_extent, which Track::frame_rate counts too).
  // The track's media time scale and, when it has edits, the movie time scale must be in
  // 1..2147483647 (the caller checks).
  TrackTimeline(const mp4::Track& track, std::uint32_t movie_timescale);
  TrackTimeline(std::int32_t natural_timescale, std::vector<EditSegment> segments);
  // The track's timeline when its time scales can carry one (as the constructor requires), else nothing.
  static std::optional<TrackTimeline> of(const mp4::Track& track, std::uint32_t movie_timescale);

  std::int32_t natural_timescale() const { return natural_timescale_; }
  const std::vector<EditSegment>& segments() const { return segments_; }

  // From the target start of the first non-empty segment to the end of the last segment.
  TimeRange time_range() const;
  // The end of the track's time range.
  Time end() const;

  // When the first segment is empty (a delayed start): the target start of the first non-empty
  // segment, before which decoded frames are skipped. Nothing otherwise.
  std::optional<Time> skip_before() const;

  // The least time scale in which the track's timing is exact: the natural time scale (1 when below
  // 2) folded with the reduced denominators of the time range and of every segment's target range.
  std::int32_t exact_timescale() const;

  // The presentation time of a sample's media time stamp, through the first non-empty segment whose
  // source range holds it (else the nearest segment before it, else the first one), expressed in the
  // natural time scale when it is exact there.
  Time present(Time media_pts) const;
  // A sample's media duration in presentation time, through the same segment as its time stamp.
  Time present_duration(Time media_pts, Time media_duration) const;

  // The duration of the last frame by the sample cursor: the first non-empty segment whose target
  // range holds `pts` maps it into media time; `sample_duration` gives the media duration of the
  // sample whose media time stamp is exactly that time (in natural ticks), or nothing. A positive
  // duration is mapped back into presentation time. Nothing when any step finds nothing.
  std::optional<Time> cursor_duration(
      Time pts, const std::function<std::optional<std::int64_t>(std::int64_t)>& sample_duration) const;

 private:
  std::int32_t natural_timescale_ = 1;
  std::vector<EditSegment> segments_;
};

}  // namespace omb
