// AVX-512 helpers shared by the engine's AVX-512 kernel forms (the `<family>_avx512.cpp` files: the
// W8 product, the video pipeline's layer kernels): BF16 rounding and widening, lane masks, a 16 x 16
// word transpose and the transposing float <-> half tile conversions (the Neural Engine packs and the
// surface bridge). Header only, for files compiled with -mavx512f -mavx512bw -mavx512vl -mavx512dq,
// which the dispatch enters only after checking the processor (omb::platform::cpu). Pure functions;
// any thread may call them.
#pragma once

#if defined(__x86_64__)
#if !defined(__AVX512F__) || !defined(__AVX512BW__) || !defined(__AVX512VL__) || !defined(__AVX512DQ__)
#error "native/common/avx512.h is for files compiled with -mavx512f -mavx512bw -mavx512vl -mavx512dq"
#endif
#include <immintrin.h>

#include <cstdint>

#define OMB_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace omb::simd {

// Masks selecting the first `count` lanes (none when count <= 0).
inline __mmask16 low_mask16(std::int64_t count) {
  if (count <= 0) return 0;
  return count >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << count) - 1);
}
inline __mmask32 low_mask32(std::int64_t count) {
  if (count <= 0) return 0;
  return count >= 32 ? ~__mmask32(0) : static_cast<__mmask32>((std::uint64_t(1) << count) - 1);
}
inline __mmask64 low_mask64(std::int64_t count) {
  if (count <= 0) return 0;
  return count >= 64 ? ~__mmask64(0) : (__mmask64(1) << count) - 1;
}

// 16 floats rounded to BF16 exactly as libtorch's BFloat16 does (nearest, ties to even, NaN to 0x7FC0),
// as 32-bit lanes holding the BF16 bits.
OMB_ALWAYS_INLINE __m512i bf16_bits(__m512 v) {
  const __m512i u = _mm512_castps_si512(v);
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  const __m512i r =
      _mm512_srli_epi32(_mm512_add_epi32(u, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7FFF))), 16);
  return _mm512_mask_mov_epi32(r, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q),
                               _mm512_set1_epi32(0x7FC0));
}

// The same rounding packed into 16 BF16 values.
OMB_ALWAYS_INLINE __m256i bf16_round(__m512 v) {
  return _mm512_cvtepi32_epi16(bf16_bits(v));
}

// The float values of BF16 bits held in 32-bit lanes.
OMB_ALWAYS_INLINE __m512 float_from_bf16_bits(__m512i bits) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(bits, 16));
}

// 16 BF16 values (those selected by `mask`, zero elsewhere) widened to float.
OMB_ALWAYS_INLINE __m512 bf16_load(const void* v, __mmask16 mask) {
  return float_from_bf16_bits(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(mask, v)));
}

// Transposes 16 x 16 32-bit words: word c of r[i] becomes word i of r[c].
OMB_ALWAYS_INLINE void transpose16(__m512i r[16]) {
  __m512i t[16], u[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int g = 0; g < 16; g += 4) {
    u[g + 0] = _mm512_unpacklo_epi64(t[g + 0], t[g + 2]);
    u[g + 1] = _mm512_unpackhi_epi64(t[g + 0], t[g + 2]);
    u[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
    u[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
  }
  // u[4g + c] holds, in 128-bit lane L, rows 4g..4g+3 of column 4L + c.
  for (int c = 0; c < 4; ++c) {
    t[c] = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x88);
    t[4 + c] = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xdd);
    t[8 + c] = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x88);
    t[12 + c] = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xdd);
  }
  for (int c = 0; c < 4; ++c) {
    r[c] = _mm512_shuffle_i32x4(t[c], t[8 + c], 0x88);
    r[8 + c] = _mm512_shuffle_i32x4(t[c], t[8 + c], 0xdd);
    r[4 + c] = _mm512_shuffle_i32x4(t[4 + c], t[12 + c], 0x88);
    r[12 + c] = _mm512_shuffle_i32x4(t[4 + c], t[12 + c], 0xdd);
  }
}

// A 16 x 16 tile of floats to half precision, transposed: r[i] holds row i (16 floats as words); on
// return h[c] holds column c as 16 halves, rows in order, rounded to nearest with ties to even (past
// the half range: infinity; a NaN stays a NaN with its payload cut). r is left transposed.
OMB_ALWAYS_INLINE void transpose_to_half16(__m512i r[16], __m256i h[16]) {
  transpose16(r);
  for (int c = 0; c < 16; ++c)
    h[c] = _mm512_cvtps_ph(_mm512_castsi512_ps(r[c]), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// The reverse: h[i] holds the 16 halves of row i; on return r[c] holds column c as 16 floats
// (exact), rows in order.
OMB_ALWAYS_INLINE void transpose_from_half16(const __m256i h[16], __m512i r[16]) {
  for (int i = 0; i < 16; ++i) r[i] = _mm512_castps_si512(_mm512_cvtph_ps(h[i]));
  transpose16(r);
}

}  // namespace omb::simd
#endif
