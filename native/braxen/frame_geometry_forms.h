// The frame conversions' instruction-set forms, over raw pointers (internal to frame_geometry*.cpp),
// and the per-value steps they share with the plain loops in frame_geometry.cpp: the model's value
// of a resized sample and the bytes of a decoded one. The AVX2 form lives in frame_geometry_avx2.cpp,
// entered only after the dispatch checked that the processor runs the AVX2 form. Every form gives
// the plain loops' bits. No library header here: the instruction-set file includes only this and
// the project's plain headers; the scalar steps are static so that it keeps copies of its own.
#pragma once

#include "native/common/float_bits.h"
#include "native/image/frame_prep_kernel_forms.h"

#include <cstddef>
#include <cstdint>

namespace bx::frame_forms {

// BFloat16 rounding of a float (nearest, ties to even), NaN kept as it is.
static inline float round_bf16(float x) {
  const std::uint32_t b = omb::float_bits(x);
  const std::uint32_t rounded = (b + 0x7fffu + ((b >> 16) & 1u)) & 0xffff0000u;
  return omb::float_from_bits((b & 0x7fffffffu) > 0x7f800000u ? b : rounded);
}

static inline float bf16_value(std::uint16_t bits) { return omb::float_from_bits(static_cast<std::uint32_t>(bits) << 16); }
static inline std::uint16_t bf16_bits(float rounded) { return static_cast<std::uint16_t>(omb::float_bits(rounded) >> 16); }

// The model's value of one resized sample: (BF16(v) / 127.5) - 1 with a BF16 rounding per step.
static inline std::uint16_t model_value(float v) {
  const float b = round_bf16(v);
  const float q = round_bf16(b / 127.5f);
  return bf16_bits(round_bf16(q - 1.0f));
}

// A value clamped to [0, 255] and truncated to a byte (as min(max(v, 0), 255)).
static inline std::uint8_t clamped_byte(float v) {
  const float low = v < 0.0f ? 0.0f : v;
  return static_cast<std::uint8_t>(255.0f < low ? 255.0f : low);
}

// The byte of a decoded BF16 value: (v + 1) * 127.5 with a BF16 rounding per step.
static inline std::uint8_t byte_of_bf16(std::uint16_t x) {
  const float a = round_bf16(bf16_value(x) + 1.0f);
  return clamped_byte(round_bf16(a * 127.5f));
}

// The byte of a resized float value: (v + 1) * 127.5 in float.
static inline std::uint8_t byte_of_float(float v) { return clamped_byte((v + 1.0f) * 127.5f); }

// w0 * a + w1 * b with the first product fused (libtorch's bilinear step).
static inline float bilinear(float w0, float a, float w1, float b) { return __builtin_fmaf(w0, a, w1 * b); }

// Antialiased weights along one axis: output o reads size[o] inputs from start[o] with the weights
// weight[o * taps + j].
struct AxisView {
  const int* start;
  const int* size;
  const float* weight;
  int taps;
  int outputs;
};

// Bilinear weights along one axis (the fused frame preparation's view).
using omb::torch_backend::frame_prep::forms::BilinearView;

// Prepare, horizontal pass of eight RGB24 rows (each 3 x width bytes, one after the other) into the
// float planes: out[c * plane + r * lr_w + o]. `columns` holds 24 x width floats of scratch.
void horizontal_rows8_avx2(const std::uint8_t* rows, int width, const AxisView& cols, float* out,
                           std::size_t plane, int lr_w, float* columns);
// Prepare, vertical pass: output row oy of one channel's float plane (lr_w values a row) into the
// model's BF16 bits; `rows` null when the height stays.
void vertical_row_avx2(const float* plane_in, int lr_w, const AxisView* rows, int oy, std::uint16_t* out);
// Output, horizontal bilinear pass of one row of `width` floats.
void horizontal_bilinear_avx2(const float* in, int width, const BilinearView& cols, float* out);
// Output bytes (RGB24) of ow pixels from two resized rows [3][ow] and their row weights.
void resized_bytes_avx2(const float* top, const float* bottom, float w0, float w1, int ow, std::uint8_t* out);
// Output bytes (RGB24) of ow pixels straight from the BF16 planes (channel stride `plane`).
void direct_bytes_avx2(const std::uint16_t* planes, std::size_t plane, int ow, std::uint8_t* out);

}  // namespace bx::frame_forms
