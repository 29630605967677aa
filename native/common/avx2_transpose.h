// The 16 x 16 transpose of 16-bit words in AVX2 registers that the transposing half-precision packs
// share (the surface bridge's tiles, the FFN probe pack). Include only from sources compiled for
// AVX2 (`<family>_avx2.cpp`): the functions have internal linkage, so no copy of them can stand in
// for code of another instruction set. Any thread.
#pragma once

#include <immintrin.h>

namespace omb::avx2 {

// Eight 8 x 8 word transposes in the two 128-bit lanes of x[0..7]: word c of lane L of x[i] becomes
// word i of lane L of x[c].
static inline void transpose8x8_lanes(__m256i x[8]) {
  __m256i s[8], t[8];
  for (int i = 0; i < 8; i += 2) {
    s[i] = _mm256_unpacklo_epi16(x[i], x[i + 1]);
    s[i + 1] = _mm256_unpackhi_epi16(x[i], x[i + 1]);
  }
  for (int g = 0; g < 8; g += 4) {
    t[g + 0] = _mm256_unpacklo_epi32(s[g + 0], s[g + 2]);  // columns 0, 1 of rows g .. g + 3
    t[g + 1] = _mm256_unpackhi_epi32(s[g + 0], s[g + 2]);  // columns 2, 3
    t[g + 2] = _mm256_unpacklo_epi32(s[g + 1], s[g + 3]);  // columns 4, 5
    t[g + 3] = _mm256_unpackhi_epi32(s[g + 1], s[g + 3]);  // columns 6, 7
  }
  for (int c = 0; c < 4; ++c) {
    x[2 * c] = _mm256_unpacklo_epi64(t[c], t[4 + c]);
    x[2 * c + 1] = _mm256_unpackhi_epi64(t[c], t[4 + c]);
  }
}

// Transposes 16 x 16 words: word c of r[i] becomes word i of r[c].
static inline void transpose16x16_words(__m256i r[16]) {
  __m256i lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    lo[i] = _mm256_permute2x128_si256(r[i], r[i + 8], 0x20);  // words 0..7 of rows i and i + 8
    hi[i] = _mm256_permute2x128_si256(r[i], r[i + 8], 0x31);  // words 8..15
  }
  transpose8x8_lanes(lo);
  transpose8x8_lanes(hi);
  for (int c = 0; c < 8; ++c) {
    r[c] = lo[c];
    r[8 + c] = hi[c];
  }
}

}  // namespace omb::avx2
