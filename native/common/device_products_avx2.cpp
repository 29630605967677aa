// The AVX2 form (with F16C) of the device products' rounding of float32 results to BF16 and FP16.
// Compiled for AVX2 + F16C; entered only after the processor was checked. Gives the reference's bits.
#include <immintrin.h>

#include "native/common/avx2.h"

#include "native/common/device_products_kernels.h"

namespace omb::detail {
namespace {

// 8 floats to FP16 bits: F16C's nearest-even conversion, NaN made the quiet NaN 0x7E00 with its sign.
inline __m128i half8(__m256 v) {
  const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256i nan32 = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  const __m128i nan = _mm_packs_epi32(_mm256_castsi256_si128(nan32), _mm256_extracti128_si256(nan32, 1));
  const __m128i quiet = _mm_or_si128(_mm_and_si128(h, _mm_set1_epi16(static_cast<short>(0x8000))),
                                     _mm_set1_epi16(0x7E00));
  return _mm_blendv_epi8(h, quiet, nan);
}

// The row's sums at i, with the addend's share when there is one.
inline __m256 sums8(const float* src, const float* addend, __m256 beta, std::int64_t i) {
  const __m256 s = _mm256_loadu_ps(src + i);
  return addend == nullptr ? s : _mm256_add_ps(s, _mm256_mul_ps(beta, _mm256_loadu_ps(addend + i)));
}

}  // namespace

void round_row_bf16_avx2(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n) {
  const __m256 b = _mm256_set1_ps(beta);
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i lo = simd::avx2::bf16_bits(sums8(src, addend, b, i));
    const __m256i hi = simd::avx2::bf16_bits(sums8(src, addend, b, i + 8));
    // packus works per 128-bit lane: [lo0 hi0 lo1 hi1] back into order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), packed);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256i r = simd::avx2::bf16_bits(sums8(src, addend, b, i));
    const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
  }
  if (i < n) round_row_bf16_reference(src + i, addend == nullptr ? nullptr : addend + i, beta, dst + i, n - i);
}

void round_row_half_avx2(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n) {
  const __m256 b = _mm256_set1_ps(beta);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), half8(sums8(src, addend, b, i)));
  }
  if (i < n) round_row_half_reference(src + i, addend == nullptr ? nullptr : addend + i, beta, dst + i, n - i);
}

}  // namespace omb::detail
