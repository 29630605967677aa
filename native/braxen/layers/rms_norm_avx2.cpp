// The AVX2 form of the RMS normalisation of one BF16 row: the 16 partial sums in two vectors of 8
// (sum k mod 16), then the shared fold, and the row scaled, rounded and weighted 8 values at a time;
// a row's last few values go through zero-padded partial loads. Compiled for AVX2, FMA and F16C
// without multiply-add contraction (the squares and sums round as the portable form's); entered only
// on processors that run it. Stateless; any thread.
#include "native/braxen/layers/rms_norm_forms.h"

#if defined(__x86_64__)
#include "native/common/avx2.h"

namespace bx::detail::rms_forms {
namespace {

namespace simd = omb::simd::avx2;

// 8 BF16 values at x (the first `count` of them, zero past) widened to float.
OMB_AVX2_INLINE __m256 load8(const c10::BFloat16* x, std::int64_t count) {
  if (count >= 8) return simd::bf16_load(x);
  return simd::float_from_bf16_bits(_mm256_cvtepu16_epi32(simd::load_words(x, count)));
}

}  // namespace

void row_avx2(const c10::BFloat16* x, const float* weight, c10::BFloat16* out, const Row& row) {
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (std::int64_t k = 0; k < row.n; k += kLanes) {
    for (int h = 0; h < 2; ++h) {
      const std::int64_t at = k + 8 * h;
      if (at >= row.n) break;
      const __m256 v = load8(x + at, row.n - at);
      acc[h] = _mm256_add_ps(acc[h], _mm256_mul_ps(v, v));
    }
  }
  float sums[kLanes];
  _mm256_storeu_ps(sums, acc[0]);
  _mm256_storeu_ps(sums + 8, acc[1]);
  const __m256 r = _mm256_set1_ps(inverse_rms(fold(sums), row));
  for (std::int64_t k = 0; k < row.n; k += 8) {
    const std::int64_t count = row.n - k;
    __m256 y = simd::bf16_rounded(_mm256_mul_ps(load8(x + k, count), r));
    if (weight != nullptr) {
      const __m256 w = count >= 8 ? _mm256_loadu_ps(weight + k)
                                  : _mm256_maskload_ps(weight + k, simd::low_mask8(count));
      y = _mm256_mul_ps(y, w);
    }
    const __m128i bits = simd::pack_low_halves(simd::bf16_bits(y));
    if (count >= 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), bits);
    } else {
      simd::store_words(out + k, bits, count);
    }
  }
}

}  // namespace bx::detail::rms_forms
#endif
