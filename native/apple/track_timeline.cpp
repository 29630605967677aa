// Exact conversions along a track's edit segments, in reduced 128-bit rationals.
#include "native/apple/track_timeline.h"

#include "native/apple/exact_rational.h"
#include "native/apple/exact_time.h"
#include "native/apple/mp4_movie.h"

#include <limits>
#include <utility>

namespace omb {
namespace {

using exact_time::Rational;
using Q = Rational;
using Int = Rational::Int;

Time to_time(Q x, std::int32_t preferred) { return x.to_time(preferred); }

// The range is half open: a time at its end belongs to whatever segment starts there, and a range
// of zero duration holds nothing.
bool holds(const TimeRange& range, Q t) {
  const Q start = Q::of(range.start);
  return start <= t && t < start + Q::of(range.duration);
}

// Whether a segment can map times both ways: not empty, with positive target and source durations.
bool mappable(const EditSegment& s) {
  return !s.empty && s.target.duration.value > 0 && s.source.duration.value > 0;
}

// target start + (t - source start) x target duration / source duration
Q source_to_target(const EditSegment& s, Q t) {
  return Q::of(s.target.start) +
         (t - Q::of(s.source.start)) * (Q::of(s.target.duration) / Q::of(s.source.duration));
}

// Called from the constructor's initializer list, so a bad scale fails before any segment is built
// and the narrowing cast cannot wrap.
std::int32_t checked_timescale(std::uint64_t ts) {
  if (!exact_time::usable_timescale(ts)) exact_time::unsupported();
  return static_cast<std::int32_t>(ts);
}

// A value above the signed maximum fails here; a plain cast would turn it negative.
std::int64_t checked_value(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    exact_time::unsupported();
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace

// Lays the edits end to end: each target starts where the previous one ended, beginning at 0 in
// movie ticks, while source starts are in media ticks.
TrackTimeline::TrackTimeline(const mp4::Track& track, std::uint32_t movie_timescale)
    : natural_timescale_(checked_timescale(track.media_timescale)) {
  const std::int32_t media_ts = natural_timescale_;
  if (!track.has_edit_list || track.edits.empty()) {
    const Time duration{checked_value(track.media_extent()), media_ts};
    segments_.push_back({false, {{0, media_ts}, duration}, {{0, media_ts}, duration}});
    return;
  }
  const std::int32_t movie_ts = checked_timescale(movie_timescale);
  std::int64_t target_start = 0;
  for (const mp4::EditEntry& e : track.edits) {
    EditSegment s;
    const std::int64_t duration = checked_value(e.segment_duration);
    s.target = {{target_start, movie_ts}, {duration, movie_ts}};
    // An empty edit has no source range, yet its duration still advances target_start and so
    // delays what follows.
    s.empty = e.media_time == -1;
    if (!s.empty) {
      s.source.start = {e.media_time, media_ts};
      if (e.media_rate == 0x10000) {
        // This source duration stays in movie ticks. Mixing scales is harmless because the
        // conversions turn every time into a rational first.
        s.source.duration = s.target.duration;
      } else if (e.media_rate > 0) {
        // The rate is a fraction of 0x10000: at 0x8000, a target of 2 s covers 1 s of media.
        s.source.duration = to_time(Q::of(s.target.duration) * Q::make(e.media_rate, 0x10000), media_ts);
      } else {
        s.source.duration = {0, media_ts};  // a dwell: presents one media time, maps nothing back
      }
    }
    if (__builtin_add_overflow(target_start, duration, &target_start)) exact_time::unsupported();
    segments_.push_back(s);
  }
}

TrackTimeline::TrackTimeline(std::int32_t natural_timescale, std::vector<EditSegment> segments)
    : natural_timescale_(natural_timescale), segments_(std::move(segments)) {}

std::optional<TrackTimeline> TrackTimeline::of(const mp4::Track& track, std::uint32_t movie_timescale) {
  const bool edits = track.has_edit_list && !track.edits.empty();
  // The movie scale matters only when there are edits, since the constructor ignores it otherwise.
  // A duration too large for 64 signed bits still fails inside the constructor.
  if (!exact_time::usable_timescale(track.media_timescale) ||
      (edits && !exact_time::usable_timescale(movie_timescale))) {
    return std::nullopt;
  }
  return TrackTimeline(track, movie_timescale);
}

// Leading empty segments are left out, later ones count. With empty 300/600 then 1200/600, the
// range starts at 300/600 and lasts 1200/600.
TimeRange TrackTimeline::time_range() const {
  if (segments_.empty()) return {{0, natural_timescale_}, {0, natural_timescale_}};
  const EditSegment& last = segments_.back();
  const std::int32_t ts = last.target.start.timescale;
  const Q end = Q::of(last.target.start) + Q::of(last.target.duration);
  Time start = to_time(end, ts);  // only empty segments: an empty range at the end
  for (const EditSegment& s : segments_) {
    if (!s.empty) {
      start = s.target.start;
      break;
    }
  }
  return {start, to_time(end - Q::of(start), ts)};
}

Time TrackTimeline::end() const {
  const TimeRange r = time_range();
  return to_time(Q::of(r.start) + Q::of(r.duration), r.start.timescale);
}

std::optional<Time> TrackTimeline::skip_before() const {
  if (segments_.empty() || !segments_.front().empty) return std::nullopt;
  for (const EditSegment& s : segments_) {
    if (!s.empty) return s.target.start;
  }
  return std::nullopt;
}

// Reduced denominators keep the result small: a start of 500/1000 contributes 2, not 1000.
std::int32_t TrackTimeline::exact_timescale() const {
  std::int32_t result = natural_timescale_ < 2 ? 1 : natural_timescale_;
  const auto fold = [&result](Time t) {
    result = exact_time::common_timescale(result, exact_time::reduced_timescale(t));
  };
  const TimeRange range = time_range();
  fold(range.start);
  fold(range.duration);
  for (const EditSegment& s : segments_) {
    fold(s.target.start);
    fold(s.target.duration);
  }
  return result;
}

namespace {

// When two segments use the same media, the earlier in the list wins. With sources [0, 2) and [5,
// 7), media time 3 falls to the first and 8 to the second. Null means that no segment is mappable.
const EditSegment* segment_for_media(const std::vector<EditSegment>& segments, Q m) {
  const EditSegment* first = nullptr;
  const EditSegment* before = nullptr;
  for (const EditSegment& s : segments) {
    if (!mappable(s)) continue;
    if (holds(s.source, m)) return &s;
    if (first == nullptr) first = &s;
    if (Q::of(s.source.start) <= m) before = &s;
  }
  return before != nullptr ? before : first;
}

}  // namespace

// Media outside the chosen source range is extrapolated along that segment: with source start 2 s,
// target start 1 s and rate 1, media time 1.5 s gives 0.5 s. Without a mappable segment the time
// stamp passes unchanged.
Time TrackTimeline::present(Time media_pts) const {
  const Q m = Q::of(media_pts);
  const EditSegment* s = segment_for_media(segments_, m);
  if (s == nullptr) return media_pts;
  return to_time(source_to_target(*s, m), natural_timescale_);
}

Time TrackTimeline::present_duration(Time media_pts, Time media_duration) const {
  const EditSegment* s = segment_for_media(segments_, Q::of(media_pts));
  if (s == nullptr) return media_duration;
  // The inverse of the playback rate: 1 s of media shown over 2 s doubles the sample's duration.
  const Q scale = Q::of(s->target.duration) / Q::of(s->source.duration);
  return to_time(Q::of(media_duration) * scale, natural_timescale_);
}

std::optional<Time> TrackTimeline::cursor_duration(
    Time pts, const std::function<std::optional<std::int64_t>(std::int64_t)>& sample_duration) const {
  const Q t = Q::of(pts);
  for (const EditSegment& s : segments_) {
    if (s.empty || !holds(s.target, t)) continue;
    // A dwell ends the search here, which also keeps the ratio below from being zero when it is
    // divided by.
    if (s.target.duration.value <= 0 || s.source.duration.value <= 0) return std::nullopt;
    const Q ratio = Q::of(s.source.duration) / Q::of(s.target.duration);
    const Q mapped = Q::of(s.source.start) + (t - Q::of(s.target.start)) * ratio;
    // A sample can start only on a whole media tick. At scale 600, 3/4 s becomes 3 x 150 = 450
    // ticks, while 1/7 s matches none.
    if (natural_timescale_ % mapped.denominator() != 0) return std::nullopt;  // no sample starts there
    Int ticks;
    if (__builtin_mul_overflow(mapped.numerator(), natural_timescale_ / mapped.denominator(), &ticks)) {
      exact_time::unsupported();
    }
    // The product is wider than a time stamp, so it is range checked before the cast narrows it.
    if (ticks > std::numeric_limits<std::int64_t>::max() ||
        ticks < std::numeric_limits<std::int64_t>::min()) {
      return std::nullopt;
    }
    const std::optional<std::int64_t> d = sample_duration(static_cast<std::int64_t>(ticks));
    if (!d || *d <= 0) return std::nullopt;
    return to_time(Q::of({*d, natural_timescale_}) / ratio, natural_timescale_);
  }
  return std::nullopt;
}

}  // namespace omb
