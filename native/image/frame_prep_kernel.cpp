// The fused frame preparation kernel.
#include "native/image/frame_prep_kernel.h"

#include "native/image/image_ops.h"
#include "native/platform/cpu_form.h"

#include <immintrin.h>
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

// Where one output row of one channel reads and writes.
struct RowTask {
  const float* in0;  // input row sampled first
  const float* in1;  // input row sampled second
  float row0_weight;
  float row1_weight;
  std::uint16_t* reference;  // output_width FP16 values
  std::uint16_t* vae;        // output_width BF16 values
};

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

// The same with AVX2, FMA and F16C, eight columns at a time; identical bits. The hardware conversion
// to half precision rounds to nearest even like round_half.
__attribute__((target("avx2,fma,f16c"))) inline __m256 round_half8(__m256 v) {
  return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

__attribute__((target("avx2,fma,f16c"))) inline __m256 round_bfloat16_8(__m256 v) {
  const __m256i b = _mm256_castps_si256(v);
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(1));
  const __m256i rounded = _mm256_and_si256(
      _mm256_add_epi32(_mm256_add_epi32(b, lsb), _mm256_set1_epi32(0x7fff)),
      _mm256_set1_epi32(static_cast<int>(0xffff0000u)));
  const __m256i magnitude = _mm256_and_si256(b, _mm256_set1_epi32(0x7fffffff));
  const __m256i nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7f800000));
  return _mm256_castsi256_ps(_mm256_blendv_epi8(rounded, b, nan));
}

__attribute__((target("avx2,fma,f16c"))) inline __m256 interpolate8(__m256 row0_weight,
                                                                     __m256 row1_weight,
                                                                     __m256 col0_weight,
                                                                     __m256 col1_weight, __m256 a00,
                                                                     __m256 a01, __m256 a10,
                                                                     __m256 a11) {
  const __m256 top = _mm256_fmadd_ps(col0_weight, a00, _mm256_mul_ps(col1_weight, a01));
  const __m256 bottom = _mm256_fmadd_ps(col0_weight, a10, _mm256_mul_ps(col1_weight, a11));
  return _mm256_fmadd_ps(row0_weight, top, _mm256_mul_ps(row1_weight, bottom));
}

// R(2 * R(R(clamp(v, 0, 1)) - 0.5)); the clamp by min/max agrees with normalized_value on finite v.
template <__m256 (*Round)(__m256)>
__attribute__((target("avx2,fma,f16c"))) inline __m256 normalized8(__m256 v) {
  const __m256 c = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
  const __m256 centred = Round(_mm256_sub_ps(Round(c), _mm256_set1_ps(0.5f)));
  return Round(_mm256_add_ps(centred, centred));
}

__attribute__((target("avx2,fma,f16c"))) bool prepare_columns_avx2(const RowTask& task,
                                                                   const BilinearAxis& cols) {
  const int ow = static_cast<int>(cols.first.size());
  const __m256 row0_weight = _mm256_set1_ps(task.row0_weight);
  const __m256 row1_weight = _mm256_set1_ps(task.row1_weight);
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  __m256i bad = _mm256_setzero_si256();
  int x = 0;
  for (; x + 8 <= ow; x += 8) {
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.first.data() + x));
    const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.second.data() + x));
    const __m256 col0_weight = _mm256_loadu_ps(cols.first_weight.data() + x);
    const __m256 col1_weight = _mm256_loadu_ps(cols.second_weight.data() + x);
    const __m256 a00 = round_half8(_mm256_i32gather_ps(task.in0, c0, 4));
    const __m256 a01 = round_half8(_mm256_i32gather_ps(task.in0, c1, 4));
    const __m256 a10 = round_half8(_mm256_i32gather_ps(task.in1, c0, 4));
    const __m256 a11 = round_half8(_mm256_i32gather_ps(task.in1, c1, 4));
    const __m256 resized_a =
        interpolate8(row0_weight, row1_weight, col0_weight, col1_weight, a00, a01, a10, a11);
    const __m256 resized_b = interpolate8(row0_weight, row1_weight, col0_weight, col1_weight,
                                          round_bfloat16_8(a00), round_bfloat16_8(a01),
                                          round_bfloat16_8(a10), round_bfloat16_8(a11));
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(
                                   _mm256_and_si256(_mm256_castps_si256(resized_a), exponent), exponent));
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(
                                   _mm256_and_si256(_mm256_castps_si256(resized_b), exponent), exponent));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(task.reference + x),
                     _mm256_cvtps_ph(normalized8<round_half8>(resized_a),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    const __m256i vae = _mm256_srli_epi32(
        _mm256_castps_si256(normalized8<round_bfloat16_8>(resized_b)), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(task.vae + x),
                     _mm_packus_epi32(_mm256_castsi256_si128(vae), _mm256_extracti128_si256(vae, 1)));
  }
  const bool finite = _mm256_testz_si256(bad, bad) != 0;
  return prepare_columns(task, cols, x, ow) && finite;
}

// Whether the active processor form (omb::platform::cpu) runs the AVX2 columns.
bool use_avx2() { return platform::cpu::use(platform::cpu::Form::avx2); }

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
    finite &= use_avx2() ? prepare_columns_avx2(task, cols) : prepare_columns(task, cols, 0, ow);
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
