// The fused frame preparation's AVX2 form (see frame_prep_kernel_forms.h): eight output columns at a
// time, gathered samples, the plain loops' roundings and fused multiply-adds in the same order, so the
// same bits. Compiled for AVX2, FMA and F16C without contraction; entered only when the processor runs
// the AVX2 form. Stateless; any thread.
#include "native/image/frame_prep_kernel_forms.h"

#include "native/common/avx2.h"

namespace omb::torch_backend::frame_prep::forms {
namespace {

// Eight floats through half precision: the hardware conversion rounds to nearest even like the plain
// loops' round_half.
using omb::simd::avx2::half_rounded;

// Eight floats rounded to BFloat16 (nearest, ties to even), NaN kept.
OMB_AVX2_INLINE __m256 round_bfloat16_8(__m256 v) {
  const __m256i b = _mm256_castps_si256(v);
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(1));
  const __m256i rounded = _mm256_and_si256(
      _mm256_add_epi32(_mm256_add_epi32(b, lsb), _mm256_set1_epi32(0x7fff)),
      _mm256_set1_epi32(static_cast<int>(0xffff0000u)));
  const __m256i magnitude = _mm256_and_si256(b, _mm256_set1_epi32(0x7fffffff));
  const __m256i nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7f800000));
  return _mm256_castsi256_ps(_mm256_blendv_epi8(rounded, b, nan));
}

// libtorch's bilinear step on eight lanes (see interpolate in frame_prep_kernel.cpp).
OMB_AVX2_INLINE __m256 interpolate8(__m256 row0_weight,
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
OMB_AVX2_INLINE __m256 normalized8(__m256 v) {
  const __m256 c = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
  const __m256 centred = Round(_mm256_sub_ps(Round(c), _mm256_set1_ps(0.5f)));
  return Round(_mm256_add_ps(centred, centred));
}

}  // namespace

int prepare_columns_avx2(const RowTask& task, const BilinearView& cols, bool& finite) {
  const int ow = cols.outputs;
  const __m256 row0_weight = _mm256_set1_ps(task.row0_weight);
  const __m256 row1_weight = _mm256_set1_ps(task.row1_weight);
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  __m256i bad = _mm256_setzero_si256();
  int x = 0;
  for (; x + 8 <= ow; x += 8) {
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.first + x));
    const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.second + x));
    const __m256 col0_weight = _mm256_loadu_ps(cols.first_weight + x);
    const __m256 col1_weight = _mm256_loadu_ps(cols.second_weight + x);
    const __m256 a00 = half_rounded(_mm256_i32gather_ps(task.in0, c0, 4));
    const __m256 a01 = half_rounded(_mm256_i32gather_ps(task.in0, c1, 4));
    const __m256 a10 = half_rounded(_mm256_i32gather_ps(task.in1, c0, 4));
    const __m256 a11 = half_rounded(_mm256_i32gather_ps(task.in1, c1, 4));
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
                     _mm256_cvtps_ph(normalized8<half_rounded>(resized_a),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    const __m256i vae = _mm256_srli_epi32(
        _mm256_castps_si256(normalized8<round_bfloat16_8>(resized_b)), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(task.vae + x),
                     _mm_packus_epi32(_mm256_castsi256_si128(vae), _mm256_extracti128_si256(vae, 1)));
  }
  if (_mm256_testz_si256(bad, bad) == 0) finite = false;
  return x;
}

}  // namespace omb::torch_backend::frame_prep::forms
