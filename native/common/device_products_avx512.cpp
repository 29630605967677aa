// The AVX-512 form of the device products' rounding of float32 results to BF16 and FP16. Compiled
// for AVX-512 F, BW, VL and DQ; entered only after the processor was checked. Gives the reference's
// bits.
#include <immintrin.h>

#include "native/common/device_products_kernels.h"

namespace omb::detail {
namespace {

inline __mmask16 low_mask(std::int64_t count) {
  return count >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << count) - 1);
}

// The row's sums under mask m at i, with the addend's share when there is one.
inline __m512 sums16(const float* src, const float* addend, __m512 beta, __mmask16 m, std::int64_t i) {
  const __m512 s = _mm512_maskz_loadu_ps(m, src + i);
  return addend == nullptr ? s : _mm512_add_ps(s, _mm512_mul_ps(beta, _mm512_maskz_loadu_ps(m, addend + i)));
}

}  // namespace

void round_row_bf16_avx512(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n) {
  const __m512 b = _mm512_set1_ps(beta);
  for (std::int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = low_mask(n - i);
    const __m512 v = sums16(src, addend, b, m, i);
    const __m512i u = _mm512_castps_si512(v);
    const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
    const __m512i r =
        _mm512_srli_epi32(_mm512_add_epi32(u, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7FFF))), 16);
    const __m512i bits =
        _mm512_mask_mov_epi32(r, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), _mm512_set1_epi32(0x7FC0));
    _mm256_mask_storeu_epi16(dst + i, m, _mm512_cvtepi32_epi16(bits));
  }
}

void round_row_half_avx512(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n) {
  const __m512 b = _mm512_set1_ps(beta);
  for (std::int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = low_mask(n - i);
    const __m512 v = sums16(src, addend, b, m, i);
    const __m256i h = _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256i quiet = _mm256_or_si256(_mm256_and_si256(h, _mm256_set1_epi16(static_cast<short>(0x8000))),
                                          _mm256_set1_epi16(0x7E00));
    const __m256i bits = _mm256_mask_mov_epi16(h, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), quiet);
    _mm256_mask_storeu_epi16(dst + i, m, bits);
  }
}

}  // namespace omb::detail
