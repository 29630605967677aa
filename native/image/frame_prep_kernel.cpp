// The fused frame preparation kernel: the plain loops, the split of the rows over OpenCV's threads
// and the dispatch to the AVX2 form (frame_prep_kernel_avx2.cpp) when the process-wide kernel form
// allows it.
#include "native/image/frame_prep_kernel.h"

#include "native/image/frame_prep_kernel_forms.h"
#include "native/image/image_ops.h"
#include "native/platform/cpu_form.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace omb::torch_backend::frame_prep {
namespace {

using image::detail::bits_of;
using image::detail::float_of;

constexpr std::uint16_t kBFloat16MinusOne = 0xbf80;

// FP16 bits of a finite value that half precision represents exactly.
inline std::uint16_t half_bits(float v) {
  const std::uint32_t b = bits_of(v);
  const std::uint32_t sign = (b >> 16) & 0x8000u;
  const std::uint32_t magnitude = b & 0x7fffffffu;
  const std::uint32_t normal = (magnitude - 0x38000000u) >> 13;  // rebias the exponent from 127 to 15
  const auto subnormal = static_cast<std::uint32_t>(float_of(magnitude) * 16777216.0f);  // v / 2^-24
  return static_cast<std::uint16_t>(sign | (magnitude >= 0x38800000u ? normal : subnormal));
}

inline bool nonfinite(float v) { return (bits_of(v) & 0x7f800000u) == 0x7f800000u; }

// libtorch's contiguous bilinear kernel: a fused multiply-add per axis, rows weighted last.
inline float interpolate(float row0_weight, float row1_weight, float col0_weight, float col1_weight,
                         float top_left, float top_right, float bottom_left, float bottom_right) {
  const float top = std::fma(col0_weight, top_left, col1_weight * top_right);
  const float bottom = std::fma(col0_weight, bottom_left, col1_weight * bottom_right);
  return std::fma(row0_weight, top, row1_weight * bottom);
}

// One output column of one channel: the four samples in, the reference FP16 bits and the VAE BF16 bits
// out. Returns whether both resized values are finite.
inline bool prepare_value(float row0_weight, float row1_weight, float col0_weight, float col1_weight,
                          float top_left, float top_right, float bottom_left, float bottom_right,
                          std::uint16_t& reference, std::uint16_t& vae) {
  // Path A: the FP16 copy; path B: its BF16 rounding.
  const float a00 = image::round_half(top_left);
  const float a01 = image::round_half(top_right);
  const float a10 = image::round_half(bottom_left);
  const float a11 = image::round_half(bottom_right);
  const float resized_a =
      interpolate(row0_weight, row1_weight, col0_weight, col1_weight, a00, a01, a10, a11);
  const float resized_b = interpolate(
      row0_weight, row1_weight, col0_weight, col1_weight, image::round_bfloat16(a00),
      image::round_bfloat16(a01), image::round_bfloat16(a10), image::round_bfloat16(a11));
  reference = half_bits(image::normalized_value<image::round_half>(resized_a));
  vae = static_cast<std::uint16_t>(
      bits_of(image::normalized_value<image::round_bfloat16>(resized_b)) >> 16);
  return !(nonfinite(resized_a) | nonfinite(resized_b));
}

using forms::RowTask;

// Columns [from, to) of one row, one value at a time.
bool prepare_columns(const RowTask& task, const BilinearAxis& cols, int from, int to) {
  bool finite = true;
  for (int x = from; x < to; ++x) {
    const int c0 = cols.first[x];
    const int c1 = cols.second[x];
    finite &= prepare_value(task.row0_weight, task.row1_weight, cols.first_weight[x],
                            cols.second_weight[x], task.in0[c0], task.in0[c1], task.in1[c0],
                            task.in1[c1], task.reference[x], task.vae[x]);
  }
  return finite;
}

// Whether the active processor form (omb::platform::cpu) runs the AVX2 columns.
bool use_avx2() {
  return platform::cpu::use(platform::cpu::Form::avx2);
}

// Every column of one row: the AVX2 form's leading columns where it runs, the rest one at a time.
bool prepare_all_columns(const RowTask& task, const BilinearAxis& cols) {
  const int ow = static_cast<int>(cols.first.size());
  bool finite = true;
  int done = 0;
  if (use_avx2()) {
    const forms::BilinearView view{cols.first.data(), cols.second.data(), cols.first_weight.data(),
                                   cols.second_weight.data(), ow};
    done = forms::prepare_columns_avx2(task, view, finite);
  }
  return prepare_columns(task, cols, done, ow) && finite;
}

struct Scratch {
  explicit Scratch(const Shape& s)
      : rows(2 * static_cast<std::size_t>(s.input_width)),
        reference(3 * static_cast<std::size_t>(s.output_width)) {}
  std::vector<float> rows;               // the two sampled input rows of one channel
  std::vector<std::uint16_t> reference;  // one row of the three reference planes
};

// One output row (frame t, row y < output_height) of all three channels. Returns false when a resized
// value is not finite.
bool prepare_row(const float* frames, const Shape& s, const BilinearAxis& rows,
                 const BilinearAxis& cols, int t, int y, Scratch& scratch, std::uint16_t* reference,
                 std::uint16_t* vae) {
  const int ow = s.output_width;
  const std::size_t plane = static_cast<std::size_t>(s.input_height) * s.input_width;
  bool finite = true;
  for (int c = 0; c < 3; ++c) {
    const float* channel = frames + (static_cast<std::size_t>(t) * 3 + c) * plane;
    RowTask task;
    // Sequential copies of the two rows stream them in far faster than the scattered samples would.
    float* row0 = scratch.rows.data();
    float* row1 = row0 + s.input_width;
    std::memcpy(row0, channel + static_cast<std::size_t>(rows.first[y]) * s.input_width,
                sizeof(float) * s.input_width);
    std::memcpy(row1, channel + static_cast<std::size_t>(rows.second[y]) * s.input_width,
                sizeof(float) * s.input_width);
    task.in0 = row0;
    task.in1 = row1;
    task.row0_weight = rows.first_weight[y];
    task.row1_weight = rows.second_weight[y];
    task.vae = vae + ((static_cast<std::size_t>(c) * s.frames + t) * s.height + y) * s.padded_width;
    task.reference =
        s.reference_channels_last
            ? scratch.reference.data() + static_cast<std::size_t>(c) * ow
            : reference + ((static_cast<std::size_t>(t) * 3 + c) * s.output_height + y) * ow;
    finite &= prepare_all_columns(task, cols);
    std::fill(task.vae + ow, task.vae + s.padded_width, kBFloat16MinusOne);
  }
  if (s.reference_channels_last) {
    const std::uint16_t* planes = scratch.reference.data();
    std::uint16_t* out = reference + (static_cast<std::size_t>(t) * s.output_height + y) * ow * 3;
    for (int x = 0; x < ow; ++x)
      for (int c = 0; c < 3; ++c) out[3 * static_cast<std::size_t>(x) + c] = planes[c * ow + x];
  }
  return finite;
}

}  // namespace

BilinearAxis bilinear_axis(int input_size, int output_size) {
  BilinearAxis axis;
  axis.first.resize(output_size);
  axis.second.resize(output_size);
  axis.first_weight.resize(output_size);
  axis.second_weight.resize(output_size);
  // libtorch: scale in float, source position in double clamped at 0, weights rounded to float.
  const float scale = static_cast<float>(input_size) / static_cast<float>(output_size);
  for (int o = 0; o < output_size; ++o) {
    if (input_size == output_size) {
      axis.first[o] = axis.second[o] = o;
      axis.first_weight[o] = 1.0f;
      axis.second_weight[o] = 0.0f;
      continue;
    }
    double source = static_cast<double>(scale) * (static_cast<double>(o) + 0.5) - 0.5;
    if (source < 0) source = 0;
    const int index = static_cast<int>(source);
    const float weight = static_cast<float>(source - index);
    axis.first[o] = index;
    axis.second[o] = index < input_size - 1 ? index + 1 : index;
    axis.second_weight[o] = weight;
    axis.first_weight[o] = 1.0f - weight;
  }
  return axis;
}

bool prepare_fused(const float* frames, const Shape& s, std::uint16_t* reference, std::uint16_t* vae) {
  const BilinearAxis rows = bilinear_axis(s.input_height, s.output_height);
  const BilinearAxis cols = bilinear_axis(s.input_width, s.output_width);
  std::atomic<bool> finite{true};
  cv::parallel_for_(cv::Range(0, s.frames * s.height), [&](const cv::Range& range) {
    Scratch scratch(s);
    bool stripe_finite = true;
    for (int r = range.start; r < range.end; ++r) {
      const int t = r / s.height;
      const int y = r % s.height;
      if (y < s.output_height) {
        stripe_finite &= prepare_row(frames, s, rows, cols, t, y, scratch, reference, vae);
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        std::uint16_t* vae_row =
            vae + ((static_cast<std::size_t>(c) * s.frames + t) * s.height + y) * s.padded_width;
        std::fill(vae_row, vae_row + s.padded_width, kBFloat16MinusOne);
      }
    }
    if (!stripe_finite) finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

}  // namespace omb::torch_backend::frame_prep
