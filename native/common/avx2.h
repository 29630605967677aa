// AVX2 helpers shared by the engine's AVX2 kernel forms (the `<family>_avx2.cpp` files): BF16
// rounding and widening, half staging, partial loads and stores of a row's tail, and an 8 x 8 word
// transpose.
// Header only, for files compiled with -mavx2 -mfma -mf16c, which the dispatch enters only after
// checking the processor (omb::platform::cpu). Pure functions; any thread may call them.
#pragma once

#if defined(__x86_64__)
#if !defined(__AVX2__) || !defined(__FMA__) || !defined(__F16C__)
#error "native/common/avx2.h is for files compiled with -mavx2 -mfma -mf16c"
#endif
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#define OMB_AVX2_INLINE __attribute__((always_inline)) inline

namespace omb::simd::avx2 {

// 8 floats rounded to BF16 exactly as c10::BFloat16 does (nearest, ties to even, NaN to 0x7FC0), as
// 32-bit lanes holding the BF16 bits.
OMB_AVX2_INLINE __m256i bf16_bits(__m256 v) {
  const __m256i u = _mm256_castps_si256(v);
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
  const __m256i r =
      _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7FFF))), 16);
  const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  return _mm256_blendv_epi8(r, _mm256_set1_epi32(0x7FC0), nan);
}

// The float values of BF16 bits held in 32-bit lanes.
OMB_AVX2_INLINE __m256 float_from_bf16_bits(__m256i bits) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(bits, 16));
}

// 8 floats rounded to BF16 and kept as floats.
OMB_AVX2_INLINE __m256 bf16_rounded(__m256 v) { return float_from_bf16_bits(bf16_bits(v)); }

// 32-bit lanes holding 16-bit values packed into 8 consecutive 16-bit values.
OMB_AVX2_INLINE __m128i pack_low_halves(__m256i bits) {
  const __m256i packed = _mm256_packus_epi32(bits, bits);  // every lane < 0x10000: no saturation
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
}

// 8 BF16 values (as 16-bit words) widened to float.
OMB_AVX2_INLINE __m256 bf16_load(const void* p) {
  const __m128i words = _mm_loadu_si128(static_cast<const __m128i*>(p));
  return float_from_bf16_bits(_mm256_cvtepu16_epi32(words));
}

// 8 floats rounded to half (nearest, ties to even; past 65504 infinity) and read back as float.
OMB_AVX2_INLINE __m256 half_rounded(__m256 v) {
  return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// 8 BF16 values (as 16-bit words) staged as half and read back as float, as float16.h's
// round_to_half(bf16_widen(x)) gives them: a NaN becomes the quiet NaN with its sign, payload
// dropped (the conversion alone would keep part of it).
OMB_AVX2_INLINE __m256 bf16_load_as_half(const void* p) {
  const __m256 widened = bf16_load(p);
  const __m256 nan = _mm256_cmp_ps(widened, widened, _CMP_UNORD_Q);
  const __m256 quieted = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(_mm256_castps_si256(widened), _mm256_set1_epi32(static_cast<int>(0x80000000u))),
                      _mm256_set1_epi32(0x7FC00000)));
  return _mm256_blendv_ps(half_rounded(widened), quieted, nan);
}

// All-ones lanes where v is not finite (infinite or NaN): v - v is 0 exactly for finite v.
OMB_AVX2_INLINE __m256 not_finite(__m256 v) {
  return _mm256_cmp_ps(_mm256_sub_ps(v, v), _mm256_setzero_ps(), _CMP_NEQ_UQ);
}

// The first `count` (0..8) 16-bit words at p, zero in the other lanes.
OMB_AVX2_INLINE __m128i load_words(const void* p, std::int64_t count) {
  alignas(16) std::uint16_t buffer[8] = {};
  if (count > 0) std::memcpy(buffer, p, static_cast<std::size_t>(count < 8 ? count : 8) * 2);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(buffer));
}

// Stores the first `count` (0..8) 16-bit words of `words` at p.
OMB_AVX2_INLINE void store_words(void* p, __m128i words, std::int64_t count) {
  alignas(16) std::uint16_t buffer[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(buffer), words);
  if (count > 0) std::memcpy(p, buffer, static_cast<std::size_t>(count < 8 ? count : 8) * 2);
}

// A mask selecting the first `count` 32-bit lanes (for maskload / maskstore).
OMB_AVX2_INLINE __m256i low_mask8(std::int64_t count) {
  const std::int64_t c = count < 0 ? 0 : count > 8 ? 8 : count;
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(c)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Transposes 8 x 8 32-bit words: word c of r[i] becomes word i of r[c].
OMB_AVX2_INLINE void transpose8(__m256i r[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int g = 0; g < 8; g += 4) {
    u[g + 0] = _mm256_unpacklo_epi64(t[g + 0], t[g + 2]);
    u[g + 1] = _mm256_unpackhi_epi64(t[g + 0], t[g + 2]);
    u[g + 2] = _mm256_unpacklo_epi64(t[g + 1], t[g + 3]);
    u[g + 3] = _mm256_unpackhi_epi64(t[g + 1], t[g + 3]);
  }
  // u[4h + c] holds, in 128-bit half L, rows 4h..4h+3 of column 4L + c.
  for (int c = 0; c < 4; ++c) {
    r[c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x20);
    r[4 + c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x31);
  }
}

}  // namespace omb::simd::avx2
#endif
