// Half-precision and BFloat16 roundings as the Metal kernels perform them, written out bit by bit so
// that no library's NaN or tie handling decides a result. Header only; pure functions, any thread;
// static, so that each instruction-set file keeps its own copies (see float_bits.h).
//
//  - bf16_widen: the BF16 bits in the high half of a float (exact).
//  - half_from_float: IEEE binary16, round to nearest with ties to even, subnormals kept, values past
//    the largest half (65504) and its rounding margin to infinity, NaN to the quiet NaN 0x7E00 with
//    the sign kept.
//  - bf16_from_float: round to nearest, ties to even (add 0x7FFF plus the lowest kept bit, keep the
//    high 16 bits); NaN to the quiet NaN 0x7FC0 (the addition alone could carry a NaN into infinity
//    or past the sign bit).
#pragma once

#include "native/common/float_bits.h"

#include <cstdint>

namespace bx::detail {

using omb::float_bits;
using omb::float_from_bits;

static inline float bf16_widen(std::uint16_t bits) { return float_from_bits(static_cast<std::uint32_t>(bits) << 16); }

static inline std::uint16_t bf16_from_float(float f) {
  const std::uint32_t u = float_bits(f);
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return 0x7FC0;
  return static_cast<std::uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

static inline std::uint16_t half_from_float(float f) {
  const std::uint32_t u = float_bits(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
  const std::uint32_t magnitude = u & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return sign | 0x7E00;       // NaN
  if (magnitude >= 0x477FF000u) return sign | 0x7C00;      // rounds past 65504: infinity
  const int exponent = static_cast<int>(magnitude >> 23) - 127;
  if (exponent >= -14) {                                   // normal half
    const std::uint32_t mantissa = magnitude & 0x7FFFFFu;
    std::uint32_t h = (static_cast<std::uint32_t>(exponent + 15) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // may carry into the exponent
    return static_cast<std::uint16_t>(sign | h);
  }
  if (exponent < -25) return sign;                         // below half the smallest subnormal
  // Subnormal: the value in units of 2^-24, rounded to nearest even.
  const std::uint32_t significand = (magnitude & 0x7FFFFFu) | 0x800000u;
  const int shift = -exponent - 1;                         // 14..24: significand * 2^(exponent-23) / 2^-24
  std::uint32_t h = significand >> shift;
  const std::uint32_t rest = significand & ((1u << shift) - 1u);
  const std::uint32_t halfway = 1u << (shift - 1);
  if (rest > halfway || (rest == halfway && (h & 1u))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

static inline float float_from_half(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  const std::uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0x1F) return float_from_bits(sign | 0x7F800000u | (mantissa << 13));
  if (exponent != 0) return float_from_bits(sign | ((exponent + 112) << 23) | (mantissa << 13));
  // Subnormal (or zero): mantissa * 2^-24, exact in float.
  const float value = static_cast<float>(mantissa) * 5.9604644775390625e-8f;
  return sign ? -value : value;
}

// The value a float takes once stored as half and read back.
static inline float round_to_half(float f) { return float_from_half(half_from_float(f)); }

}  // namespace bx::detail
