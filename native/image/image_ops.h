// Pixel arithmetic of the DiT engine on OpenCV matrices (omb::image): rounding to bfloat16 and half
// precision exactly as the model's reference preprocessing does, normalisation from [0, 1] to [-1, 1]
// and back, constant-border padding, and packing between lists of interleaved RGB frames and planar
// TCHW float arrays.
//
// Frames are cv::Mat of type CV_32FC3 (R, G, B interleaved, in the order of the planes they came from)
// or, for the 8-bit conversions, CV_8UC3. Every function returns new matrices or arrays and never
// modifies its inputs. Failures are std::invalid_argument and leave no partial result.
//
// The functions share no state: any thread may call them, several at once. The per-pixel steps run in
// parallel stripes of rows on OpenCV's parallel back end and return when every pixel is done.
#pragma once

#include "native/common/float_bits.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

namespace omb::image {

// Largest frame a function accepts, in pixels (rows x cols): 2 to the power 26.
constexpr std::int64_t kPixelBudget = 67108864;

// `x` rounded to bfloat16 precision (nearest, ties to even). NaN comes back unchanged; infinities stay
// infinite and finite values beyond the largest bfloat16 become infinite.
inline float round_bfloat16(float x);

// `x` rounded to IEEE half precision and back (nearest, ties to even). NaN comes back unchanged;
// magnitudes that round beyond 65504 become infinite.
inline float round_half(float x);

// One value of normalized(): R(2 * R(R(clamp(v, 0, 1)) - 0.5)) with R one of the two roundings above.
template <float (*Round)(float)>
inline float normalized_value(float v);

// CV_8UC3 -> CV_32FC3 in [0, 1] (each value divided by 255).
cv::Mat rgb8_to_float(const cv::Mat& frame);

// [0, 1] -> [-1, 1]: per channel value v, with R rounding to bfloat16 (`bfloat16`) or to half
// precision: R(2 * R(R(clamp(v, 0, 1)) - 0.5)).
cv::Mat normalized(const cv::Mat& frame, bool bfloat16);

// [-1, 1] -> [0, 1] in bfloat16 steps: B(B(B(clamp(v, -1, 1)) * 0.5) + 0.5).
cv::Mat normalize_output(const cv::Mat& frame);

// The frame extended by `bottom` rows and `right` columns of -1 (nothing at the top or left).
cv::Mat padded(const cv::Mat& frame, int right, int bottom);

// One to five frames of equal size flattened to a TCHW float array (frame, channel, row, column).
std::vector<float> to_tchw(const std::vector<cv::Mat>& frames);

// The inverse of to_tchw: `frames` CV_32FC3 matrices of height x width copied out of `data`.
// Rejects non-finite values.
std::vector<cv::Mat> from_tchw(const float* data, int frames, int height, int width);

// CV_32FC3 in [0, 1] -> CV_8UC3: v * 255 clamped to [0, 255] and truncated toward zero.
cv::Mat quantize_rgb8(const cv::Mat& frame);

// Inline definitions, shared with fused loops elsewhere in the engine.

namespace detail {

inline std::uint32_t bits_of(float x) { return omb::float_bits(x); }
inline float float_of(std::uint32_t b) { return omb::float_from_bits(b); }

}  // namespace detail

// Both roundings are written as selects rather than branches, so that loops over them vectorise.
inline float round_bfloat16(float x) {
  const std::uint32_t b = detail::bits_of(x);
  const std::uint32_t rounded = (b + ((b >> 16) & 1u) + 0x7fffu) & 0xffff0000u;
  return detail::float_of((b & 0x7fffffffu) > 0x7f800000u ? b : rounded);
}

inline float round_half(float x) {
  const std::uint32_t b = detail::bits_of(x);
  const std::uint32_t sign = b & 0x80000000u;
  const std::uint32_t magnitude = b ^ sign;
  // Normal half range (2^-14 and up): keep 10 of the 23 fraction bits; past 65504 is infinite.
  std::uint32_t normal = (magnitude + 0xfffu + ((magnitude >> 13) & 1u)) & ~0x1fffu;
  normal = normal >= 0x47800000u ? 0x7f800000u : normal;
  // Half subnormals are the multiples of 2^-24: round |x| * 2^24 (exact) to an integer by adding and
  // removing 1.5 * 2^23, then scale back (exact). Meaningful only below 2^-14.
  constexpr float kScale = 16777216.0f;
  constexpr float kRound = 12582912.0f;
  const float shifted = detail::float_of(magnitude) * kScale + kRound;
  const std::uint32_t subnormal = detail::bits_of((shifted - kRound) * (1.0f / kScale));
  const std::uint32_t rounded = (magnitude >= 0x38800000u ? normal : subnormal) | sign;
  return detail::float_of(magnitude > 0x7f800000u ? b : rounded);
}

template <float (*Round)(float)>
inline float normalized_value(float v) {
  float c = v > 1.0f ? 1.0f : v;
  c = c < 0.0f ? 0.0f : c;
  return Round(2.0f * Round(Round(c) - 0.5f));
}

}  // namespace omb::image
