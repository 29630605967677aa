// Exact media-time arithmetic: the clock of one restore run, which turns source time stamps into
// output times without rounding, and the integer helpers the media layer shares. A time that cannot
// be represented exactly in a time scale the encoder accepts (at most 2147483647 ticks per second)
// is a failure, never something to round. Pure functions; any thread may call them.
#pragma once

#include "native/apple/media_types.h"
#include "native/common/export.h"

#include <cstdint>
#include <optional>

namespace omb::exact_time {

// Throws std::runtime_error "视频时间无法以编码器支持的时标精确表示". Every failure of exact time
// arithmetic in the media layer and the video driver goes through here.
[[noreturn]] OMB_EXPORT void unsupported();

// Time scales stay below this: what the encoder and the movie boxes' 32-bit fields accept.
constexpr std::int64_t kTimescaleLimit = std::int64_t{1} << 31;

// Whether a time scale read from a file can carry exact times here: 1..2147483647 ticks per second.
constexpr bool usable_timescale(std::uint64_t ticks_per_second) {
  return ticks_per_second >= 1 && ticks_per_second < static_cast<std::uint64_t>(kTimescaleLimit);
}

// p / q with q in 1..2147483647.
struct Fraction {
  std::int64_t numerator = 0;
  std::int64_t denominator = 1;
};

// The exact fraction of a number of seconds from 0 to 2147483647, found by continued fractions
// (at most 64 steps, partial quotients below 2^62): the first convergent whose quotient, in
// doubles, equals `seconds` exactly. Fails through unsupported() otherwise (also for NaN).
OMB_EXPORT Fraction fraction(double seconds);

// The denominator of `t` in lowest terms: t.timescale / gcd(|t.value|, t.timescale). Fails when the
// time scale is below 1 or the value is the smallest 64-bit value.
OMB_EXPORT std::int64_t reduced_timescale(Time t);

// The least common multiple of two positive time scales; fails unless it is below 2^31.
OMB_EXPORT std::int32_t common_timescale(std::int64_t a, std::int64_t b);

// x - y, both reduced first, in the least common multiple of their reduced time scales (which must
// be below 2^31). Any 64-bit overflow fails.
OMB_EXPORT Time difference(Time x, Time y);

// The exact clock of one restore run: a time scale that is a multiple of the track's time scale and
// of the start time's denominator, and the start in that time scale.
struct OMB_EXPORT Clock {
  std::int64_t start = 0;
  std::int32_t timescale = 1;

  // The clock for a track of the given time scale whose output begins `start_seconds` into it.
  static Clock for_track(int track_timescale, double start_seconds);

  // t in the clock's time scale, minus the start.
  Time relative(Time t) const;

  // t in the clock's time scale (for durations: the start is not subtracted).
  Time duration(Time t) const;

  // Where a clip of `seconds` (> 0) after the start ends, as a time of the track in the clock's time
  // scale: the earliest tick whose relative time r lies at or past the clip's end by the comparison
  // the restore makes (double(r.value) / double(r.timescale) >= seconds). Every time stamp before it
  // lies inside the clip, none from it on. Nothing when `seconds` is not a positive finite number or
  // the end is beyond what 64-bit ticks hold.
  std::optional<Time> end_of(double seconds) const;
};

}  // namespace omb::exact_time
