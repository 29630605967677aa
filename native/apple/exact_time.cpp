// Exact media-time arithmetic in 64-bit integers; every overflow is a failure.
#include "native/apple/exact_time.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace omb::exact_time {
namespace {

// Exactly representable as a double, and below 2^63, so a floor under this limit casts to a 64-bit
// integer without overflow.
constexpr double kQuotientLimit = 4611686018427387904.0;          // 2^62
constexpr int kMaxFractionSteps = 64;

std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) unsupported();
  return r;
}

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) unsupported();
  return r;
}

std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) unsupported();
  return r;
}

// gcd(|value|, positive), or `positive` when value is 0. value is never INT64_MIN here.
std::int64_t gcd_with(std::int64_t value, std::int64_t positive) {
  // Zero reduces to 0/1, so a zero time has a reduced scale of 1 and never enlarges a common time
  // scale.
  if (value == 0) return positive;
  return std::gcd(value < 0 ? -value : value, positive);
}

void check_usable(Time t) {
  // The smallest 64-bit value has no positive counterpart, so negating it in gcd_with would
  // overflow.
  if (t.timescale < 1 || t.value == std::numeric_limits<std::int64_t>::min()) unsupported();
}

// t brought to time scale `target` exactly, which must be a multiple of t's reduced time scale.
std::int64_t rescale(Time t, std::int64_t target) {
  check_usable(t);
  const std::int64_t g = gcd_with(t.value, t.timescale);
  const std::int64_t r = t.timescale / g;
  // Only the reduced scale has to divide the target: 10/600 reduces to 1/60, so it fits 90000 as 1
  // * 1500 ticks.
  if (target % r != 0) unsupported();
  return checked_mul(t.value / g, target / r);
}

}  // namespace

void unsupported() {
  throw std::runtime_error("视频时间无法以编码器支持的时标精确表示");
}

Fraction fraction(double seconds) {
  // Written as a negated range test so that NaN, for which both comparisons are false, fails too.
  if (!(seconds >= 0.0 && seconds <= 2147483647.0)) unsupported();
  // p1/q1 is the latest convergent and p2/q2 the one before, seeded with 1/0 and 0/1. For 2.5 the
  // first quotient 2 gives 2/1, the remainder 0.5 inverts to 2, and 2*2+1 over 2*1+0 gives 5/2.
  std::int64_t p1 = 1, p2 = 0, q1 = 0, q2 = 1;
  double x = seconds;
  for (int step = 0; step < kMaxFractionSteps; ++step) {
    const double a = std::floor(x);
    if (a >= kQuotientLimit) unsupported();
    const auto ai = static_cast<std::int64_t>(a);
    const std::int64_t p = checked_add(checked_mul(ai, p1), p2);
    const std::int64_t q = checked_add(checked_mul(ai, q1), q2);
    if (q < 1 || q > 2147483647) unsupported();
    if (static_cast<double>(p) / static_cast<double>(q) == seconds) return {p, q};
    const double rest = x - a;
    // A zero remainder means the expansion ended without a match; inverting it would give
    // infinity.
    if (!(rest > 0.0)) unsupported();
    x = 1.0 / rest;
    p2 = p1;
    p1 = p;
    q2 = q1;
    q1 = q;
  }
  unsupported();
}

std::int64_t reduced_timescale(Time t) {
  check_usable(t);
  return t.timescale / gcd_with(t.value, t.timescale);
}

std::int32_t common_timescale(std::int64_t a, std::int64_t b) {
  if (a < 1 || b < 1 || a >= kTimescaleLimit || b >= kTimescaleLimit) unsupported();
  const std::int64_t l = a / std::gcd(a, b) * b;  // both below 2^31: no overflow
  if (l >= kTimescaleLimit) unsupported();
  return static_cast<std::int32_t>(l);
}

Time difference(Time x, Time y) {
  // Reducing first keeps the common scale small: 300/600 minus 30000/90000 uses scales 2 and 3,
  // giving 3/6 - 2/6 = 1/6.
  const std::int32_t l = common_timescale(reduced_timescale(x), reduced_timescale(y));
  return {checked_sub(rescale(x, l), rescale(y, l)), l};
}

Clock Clock::for_track(int track_timescale, double start_seconds) {
  const Fraction f = fraction(start_seconds);
  if (track_timescale <= 0) unsupported();
  const std::int64_t ts = track_timescale;
  // Both factors are below 2^31, so the product fits in 64 bits. Track scale 600 and start 5/2
  // give 600 here and a start of 5 * 300 = 1500 ticks.
  const std::int64_t t = ts / std::gcd(ts, f.denominator) * f.denominator;
  if (t >= kTimescaleLimit) unsupported();
  const std::int64_t g = gcd_with(f.numerator, f.denominator);
  Clock clock;
  clock.start = checked_mul(f.numerator / g, t / (f.denominator / g));
  clock.timescale = static_cast<std::int32_t>(t);
  return clock;
}

Time Clock::relative(Time t) const {
  return {checked_sub(rescale(t, timescale), start), timescale};
}

Time Clock::duration(Time t) const {
  return {rescale(t, timescale), timescale};
}

std::optional<Time> Clock::end_of(double seconds) const {
  if (!(seconds > 0) || !std::isfinite(seconds) || timescale < 1) return std::nullopt;
  const double ts = static_cast<double>(timescale);
  const double guess = std::ceil(seconds * ts);
  if (!(guess < 4e18)) return std::nullopt;
  const auto past = [&](std::int64_t k) { return static_cast<double>(k) / ts >= seconds; };
  // The product behind the guess was rounded, so it may miss the boundary. The loops step down,
  // then up, to the first tick that passes the same double comparison.
  std::int64_t k = static_cast<std::int64_t>(guess);
  while (k > 0 && past(k - 1)) --k;
  while (!past(k)) ++k;
  std::int64_t end = 0;
  // k counts from the clip's start; adding start turns it into track time.
  if (__builtin_add_overflow(start, k, &end)) return std::nullopt;
  return Time{end, timescale};
}

}  // namespace omb::exact_time
