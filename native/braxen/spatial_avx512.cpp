// The spatial blend's AVX-512 form (see spatial_forms.h), compiled for AVX-512 F, BW, VL and DQ
// without contraction: the only fused multiply-adds are the written-out ones. Entered only when the
// processor runs them. 32 values a step in two vectors; the segment's last values through lane masks,
// so none is left to a scalar loop and nothing past the segment is read or written.
#include "native/braxen/spatial_forms.h"

#include <immintrin.h>

namespace bx::spatial::forms {
namespace {

// The first `count` of 16 lanes (all from 16 on).
inline __mmask16 low_mask16(int count) {
  return count >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << count) - 1);
}

// The sums of values k .. k + 15, lanes past `mask` neither read nor summed.
inline __m512 blended16(const RowTerm* terms, int n, int k, __mmask16 mask) {
  __m512 v = _mm512_setzero_ps();
  for (int j = 0; j < n; ++j) {
    const RowTerm& t = terms[j];
    const __m512 b = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, t.bytes + k)));
    __m512 w = _mm512_set1_ps(t.row_weight);
    if (t.weights != nullptr) w = _mm512_mul_ps(w, _mm512_maskz_loadu_ps(mask, t.weights + k));
    v = _mm512_fmadd_ps(w, b, v);
  }
  return v;
}

// 16 sums rounded to bytes.
inline __m128i rounded16(__m512 v) {
  const __m512 clamped =
      _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(v, _mm512_set1_ps(0.5f)), _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
  return _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(clamped));
}

inline void store16(__m512 v, int k, __mmask16 mask, std::uint8_t* out, float* canvas) {
  if (canvas != nullptr)
    _mm512_mask_storeu_ps(canvas + k, mask, v);
  else
    _mm_mask_storeu_epi8(out + k, mask, rounded16(v));
}

// 32 sums: the bytes of both halves go out in one plain store (a narrowing store straight to
// memory is slow on some processors).
inline void store32(__m512 lo, __m512 hi, int k, std::uint8_t* out, float* canvas) {
  if (canvas != nullptr) {
    _mm512_storeu_ps(canvas + k, lo);
    _mm512_storeu_ps(canvas + k + 16, hi);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                        _mm256_inserti128_si256(_mm256_castsi128_si256(rounded16(lo)), rounded16(hi), 1));
  }
}

}  // namespace

void blend_segment_avx512(const RowTerm* terms, int n, int count, std::uint8_t* out, float* canvas) {
  int k = 0;
  for (; k + 32 <= count; k += 32) {
    // Two independent sums keep two chains of multiply-adds in flight.
    __m512 lo = _mm512_setzero_ps(), hi = _mm512_setzero_ps();
    for (int j = 0; j < n; ++j) {
      const RowTerm& t = terms[j];
      const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.bytes + k));
      const __m512 b0 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm256_castsi256_si128(raw)));
      const __m512 b1 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm256_extracti128_si256(raw, 1)));
      const __m512 wy = _mm512_set1_ps(t.row_weight);
      if (t.weights == nullptr) {
        lo = _mm512_fmadd_ps(wy, b0, lo);
        hi = _mm512_fmadd_ps(wy, b1, hi);
      } else {
        lo = _mm512_fmadd_ps(_mm512_mul_ps(wy, _mm512_loadu_ps(t.weights + k)), b0, lo);
        hi = _mm512_fmadd_ps(_mm512_mul_ps(wy, _mm512_loadu_ps(t.weights + k + 16)), b1, hi);
      }
    }
    store32(lo, hi, k, out, canvas);
  }
  for (; k < count; k += 16) {
    const __mmask16 mask = low_mask16(count - k);
    store16(blended16(terms, n, k, mask), k, mask, out, canvas);
  }
}

}  // namespace bx::spatial::forms
