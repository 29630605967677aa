// The AVX-512 form of the RMS normalisation of one BF16 row: 16 partial sums in one vector, then the
// shared fold, and the row scaled, rounded and weighted 16 values at a time. Compiled for AVX-512
// (F, BW, VL, DQ) and without multiply-add contraction; entered only on processors that run it.
// Stateless; any thread.
#include "native/braxen/layers/rms_norm_forms.h"

#if defined(__x86_64__)
#include "native/common/avx512.h"

namespace bx::detail::rms_forms {
namespace {

using omb::simd::bf16_bits;
using omb::simd::bf16_load;
using omb::simd::low_mask16;

// 16 floats rounded to BF16 (as c10::BFloat16 rounds), kept as floats.
inline __m512 rounded(__m512 v) { return omb::simd::float_from_bf16_bits(bf16_bits(v)); }

}  // namespace

void row_avx512(const c10::BFloat16* x, const float* weight, c10::BFloat16* out, const Row& row) {
  __m512 acc = _mm512_setzero_ps();
  for (std::int64_t k = 0; k < row.n; k += kLanes) {
    const __m512 v = bf16_load(x + k, low_mask16(row.n - k));
    acc = _mm512_add_ps(acc, _mm512_mul_ps(v, v));
  }
  float sums[kLanes];
  _mm512_storeu_ps(sums, acc);
  const __m512 r = _mm512_set1_ps(inverse_rms(fold(sums), row));
  for (std::int64_t k = 0; k < row.n; k += kLanes) {
    const __mmask16 mask = low_mask16(row.n - k);
    __m512 y = rounded(_mm512_mul_ps(bf16_load(x + k, mask), r));
    if (weight != nullptr) y = _mm512_mul_ps(y, _mm512_maskz_loadu_ps(mask, weight + k));
    _mm256_mask_storeu_epi16(out + k, mask, _mm512_cvtepi32_epi16(bf16_bits(y)));
  }
}

}  // namespace bx::detail::rms_forms
#endif
