// Exact rational numbers of seconds for the media layer's time arithmetic: 128-bit numerators and
// denominators, always reduced with a positive denominator. Every overflow and every division by zero
// fails through omb::exact_time::unsupported(), so nothing is ever rounded. Plain values; any thread.
#pragma once

#include "native/apple/exact_time.h"
#include "native/apple/media_types.h"

#include <cstdint>
#include <limits>

namespace omb::exact_time {

class Rational {
 public:
  using Int = __int128;

  Rational() = default;
  // n / d, reduced; d must not be 0.
  static Rational make(Int n, Int d) {
    if (d == 0) unsupported();
    if (d < 0) {
      n = -n;
      d = -d;
    }
    const Int g = gcd(n, d);
    return g > 1 ? Rational(n / g, d / g) : Rational(n, d);
  }
  // A time as seconds; its time scale must be at least 1.
  static Rational of(Time t) {
    if (t.timescale < 1) unsupported();
    return make(t.value, t.timescale);
  }

  Int numerator() const { return n_; }
  Int denominator() const { return d_; }

  friend Rational operator+(Rational x, Rational y) {
    const Int g = gcd(x.d_, y.d_);
    return make(add(mul(x.n_, y.d_ / g), mul(y.n_, x.d_ / g)), mul(x.d_ / g, y.d_));
  }
  friend Rational operator-(Rational x, Rational y) { return x + Rational(-y.n_, y.d_); }
  friend Rational operator*(Rational x, Rational y) {
    const Rational a = make(x.n_, y.d_);
    const Rational b = make(y.n_, x.d_);
    return make(mul(a.n_, b.n_), mul(a.d_, b.d_));
  }
  friend Rational operator/(Rational x, Rational y) {
    if (y.n_ == 0) unsupported();
    return x * make(y.d_, y.n_);
  }
  friend bool operator<(Rational x, Rational y) { return mul(x.n_, y.d_) < mul(y.n_, x.d_); }
  friend bool operator<=(Rational x, Rational y) { return !(y < x); }
  friend bool operator==(Rational x, Rational y) { return x.n_ == y.n_ && x.d_ == y.d_; }
  friend bool operator!=(Rational x, Rational y) { return !(x == y); }

  // This value as a time in `preferred` ticks when it is exact there, else in the least common
  // multiple of `preferred` and its denominator (which must stay below 2^31).
  Time to_time(std::int32_t preferred) const {
    Int scale = preferred;
    if (scale < 1) unsupported();
    if (scale % d_ != 0) {
      if (d_ >= (Int{1} << 31)) unsupported();
      scale = common_timescale(preferred, static_cast<std::int64_t>(d_));
    }
    return {to_int64(mul(n_, scale / d_)), static_cast<std::int32_t>(scale)};
  }

  // This value in ticks of `scale` when that is exact; fails otherwise.
  std::int64_t ticks(std::int64_t scale) const {
    if (scale < 1 || scale % d_ != 0) unsupported();
    return to_int64(mul(n_, scale / d_));
  }

  // This value in ticks of `scale`, rounded down / up to a whole tick.
  std::int64_t floor_ticks(std::int64_t scale) const {
    if (scale < 1) unsupported();
    const Int scaled = mul(n_, scale);
    Int q = scaled / d_;
    if (scaled % d_ != 0 && scaled < 0) --q;
    return to_int64(q);
  }
  std::int64_t ceil_ticks(std::int64_t scale) const {
    if (scale < 1) unsupported();
    const Int scaled = mul(n_, scale);
    Int q = scaled / d_;
    if (scaled % d_ != 0 && scaled > 0) ++q;
    return to_int64(q);
  }

  // This value in ticks of `scale`, rounded to the nearest tick (halves away from zero).
  std::int64_t rounded_ticks(std::int64_t scale) const {
    if (scale < 1) unsupported();
    const Int scaled = mul(n_, scale);
    const Int q = scaled / d_;
    const Int r = scaled % d_;
    const Int magnitude = r < 0 ? -r : r;
    Int result = q;
    if (magnitude >= d_ - magnitude) result += scaled < 0 ? -1 : 1;
    return to_int64(result);
  }

  static Int gcd(Int a, Int b) {
    if (a < 0) a = -a;
    if (b < 0) b = -b;
    while (b != 0) {
      const Int t = a % b;
      a = b;
      b = t;
    }
    return a;
  }

 private:
  Rational(Int n, Int d) : n_(n), d_(d) {}

  static Int mul(Int a, Int b) {
    Int r;
    if (__builtin_mul_overflow(a, b, &r)) unsupported();
    return r;
  }
  static Int add(Int a, Int b) {
    Int r;
    if (__builtin_add_overflow(a, b, &r)) unsupported();
    return r;
  }
  static std::int64_t to_int64(Int v) {
    if (v > std::numeric_limits<std::int64_t>::max() || v < std::numeric_limits<std::int64_t>::min()) {
      unsupported();
    }
    return static_cast<std::int64_t>(v);
  }

  Int n_ = 0;
  Int d_ = 1;
};

inline Rational min(Rational a, Rational b) { return b < a ? b : a; }
inline Rational max(Rational a, Rational b) { return a < b ? b : a; }

}  // namespace omb::exact_time
