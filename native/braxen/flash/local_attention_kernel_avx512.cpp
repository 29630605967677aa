// The AVX-512 row kernel of local_attention_block32 (see local_attention_forms.h), compiled for
// AVX-512 F/BW/VL/DQ and F16C without fused multiply-adds of its own: the only fused products are of
// two half values, which float holds exactly. Entered only when the processor runs AVX-512.
#include "native/braxen/flash/local_attention_forms.h"

#include <immintrin.h>

#include "native/braxen/flash/kernel_exp.h"

namespace bx::detail::local_attention::forms {
namespace {

using kernel_exp::exp16;

// Adds lanes j and j + 16 first, then folds the halves at distances 8, 4, 2 and 1. Float addition
// is not associative, so another order, such as a left-to-right sum, could change the last bits of
// the running sum; tree_sum32 of the AVX2 form pairs the lanes the same way.
inline float tree_sum32_vec(__m512 a, __m512 b) {
  const __m512 v = _mm512_add_ps(a, b);
  const __m256 s8 = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
}

// Folds with maxf in lane order, as the AVX2 form does, so that both forms settle ties and NaN
// alike.
inline float max16(__m512 v) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, v);
  float m = lanes[0];
  for (int j = 1; j < 16; ++j) m = maxf(m, lanes[j]);
  return m;
}

// Probabilities times values for N queries: acc[slot] = acc[slot] * alpha + sum over j of p[j] v[j].
template <int N>
inline void accumulate_values(Scratch& s, const int* slots, const float* alpha,
                              const float (*p)[kTileKeys]) {
  __m512 acc[N][4];
  // The sum of the earlier tiles is rescaled to the new maximum before this tile is added.
  for (int i = 0; i < N; ++i) {
    const __m512 a = _mm512_set1_ps(alpha[i]);
    for (int d = 0; d < 4; ++d) acc[i][d] = _mm512_mul_ps(_mm512_load_ps(s.acc[slots[i]] + 16 * d), a);
  }
  // Keys with zero probability are added too; that is how an infinite or NaN value in a dense tile
  // reaches the output.
  for (int j = 0; j < kTileKeys; ++j) {
    const __m512 v0 = _mm512_load_ps(s.v[j]);
    const __m512 v1 = _mm512_load_ps(s.v[j] + 16);
    const __m512 v2 = _mm512_load_ps(s.v[j] + 32);
    const __m512 v3 = _mm512_load_ps(s.v[j] + 48);
    for (int i = 0; i < N; ++i) {
      const __m512 pj = _mm512_set1_ps(p[i][j]);
      // Both factors are half values with 11-bit significands, so their product fits the 24 bits
      // of a float and the fused step rounds as a separate multiply and add would.
      acc[i][0] = _mm512_fmadd_ps(pj, v0, acc[i][0]);
      acc[i][1] = _mm512_fmadd_ps(pj, v1, acc[i][1]);
      acc[i][2] = _mm512_fmadd_ps(pj, v2, acc[i][2]);
      acc[i][3] = _mm512_fmadd_ps(pj, v3, acc[i][3]);
    }
  }
  for (int i = 0; i < N; ++i)
    for (int d = 0; d < 4; ++d) _mm512_store_ps(s.acc[slots[i]] + 16 * d, acc[i][d]);
}

}  // namespace

void row_avx512(Scratch& s, const RowTask& t) {
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i row0 = _mm512_load_si512(s.krow), row1 = _mm512_load_si512(s.krow + 16);
  const __m512i col0 = _mm512_load_si512(s.kcol), col1 = _mm512_load_si512(s.kcol + 16);
  const __m512i lo_r = _mm512_set1_epi32(t.qr - t.r), hi_r = _mm512_set1_epi32(t.qr + t.r);
  const __m512i valid = _mm512_set1_epi32(t.valid);
  // Lanes from t.valid on hold no key of this tile and drop out here. The row window is half-open:
  // with qr 30 and r 12, key rows 18 to 41 pass.
  const __mmask16 rows0 = _mm512_cmplt_epi32_mask(lane, valid) & _mm512_cmpge_epi32_mask(row0, lo_r) &
                          _mm512_cmplt_epi32_mask(row0, hi_r);
  const __mmask16 rows1 = _mm512_cmplt_epi32_mask(_mm512_add_epi32(lane, _mm512_set1_epi32(16)), valid) &
                          _mm512_cmpge_epi32_mask(row1, lo_r) & _mm512_cmplt_epi32_mask(row1, hi_r);

  __mmask16 active[kBlock][2];
  int live = 0;
  for (int c = 0; c < t.cols; ++c) {
    // The bounds may fall outside the grid, which merely matches no key: left 8, c 3 and r 12 give
    // columns -1 to 22.
    const __m512i lo_c = _mm512_set1_epi32(t.left + c - t.r), hi_c = _mm512_set1_epi32(t.left + c + t.r);
    active[c][0] = rows0 & _mm512_cmpge_epi32_mask(col0, lo_c) & _mm512_cmplt_epi32_mask(col0, hi_c);
    active[c][1] = rows1 & _mm512_cmpge_epi32_mask(col1, lo_c) & _mm512_cmplt_epi32_mask(col1, hi_c);
    if (active[c][0] | active[c][1]) ++live;
  }
  // A dense tile goes on even when no query sees a key of it, since its values must still be
  // multiplied by the zero probabilities.
  if (live == 0 && !t.dense) return;

  // Scores of all 8 query slots of the row (slots past the grid hold zeros and are not used).
  __m512 raw[kBlock][2];
  for (int c = 0; c < kBlock; ++c) raw[c][0] = raw[c][1] = _mm512_setzero_ps();
  for (int ch = 0; ch < kHeadDim; ++ch) {
    const __m512 k0 = _mm512_load_ps(s.kt[ch]);
    const __m512 k1 = _mm512_load_ps(s.kt[ch] + 16);
    for (int c = 0; c < kBlock; ++c) {
      const __m512 qv = _mm512_set1_ps(s.q[t.slot0 + c][ch]);
      raw[c][0] = _mm512_fmadd_ps(qv, k0, raw[c][0]);
      raw[c][1] = _mm512_fmadd_ps(qv, k1, raw[c][1]);
    }
  }

  int slots[kBlock];
  float alpha[kBlock];
  alignas(64) float p[kBlock][kTileKeys];
  int n = 0;
  const __m512 inactive = _mm512_set1_ps(kInactive);
  const __m512 scale = _mm512_set1_ps(kScale);
  // Queries that see nothing in the tile are skipped with their m, l and acc untouched; the others
  // are packed to the front of slots, alpha and p.
  for (int c = 0; c < t.cols; ++c) {
    const __mmask16 a0 = active[c][0], a1 = active[c][1];
    if ((a0 | a1) == 0 && !t.dense) continue;
    const int slot = t.slot0 + c;
    // Lanes outside the mask keep kInactive instead of the scaled score.
    const __m512 s0 = _mm512_mask_mul_ps(inactive, a0, raw[c][0], scale);
    const __m512 s1 = _mm512_mask_mul_ps(inactive, a1, raw[c][1], scale);
    const float tile_max = maxf(max16(s0), max16(s1));
    const float m_new = maxf(s.m[slot], tile_max);
    const __m512 m_vec = _mm512_set1_ps(m_new);
    // The mask forces inactive lanes to exact zero, whatever exp16 gives for their very low
    // scores.
    const __m512 e0 = _mm512_maskz_mov_ps(a0, exp16(_mm512_sub_ps(s0, m_vec)));
    const __m512 e1 = _mm512_maskz_mov_ps(a1, exp16(_mm512_sub_ps(s1, m_vec)));
    // Needs the old maximum, so it must run before s.m is overwritten. With an old maximum of 2
    // and a tile maximum of 5, alpha is exp(-3); with a lower tile maximum the argument is 0.
    alpha[n] = local_attention::exp(s.m[slot] - m_new);
    s.l[slot] = s.l[slot] * alpha[n] + tree_sum32_vec(e0, e1);
    s.m[slot] = m_new;
    // The round trip through half rounds the weights used on the values, after the unrounded ones
    // went into s.l.
    _mm512_store_ps(p[n], _mm512_cvtph_ps(_mm512_cvtps_ph(e0, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
    _mm512_store_ps(p[n] + 16,
                    _mm512_cvtph_ps(_mm512_cvtps_ph(e1, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
    slots[n++] = slot;
  }
  int i = 0;
  // Seven live queries run as one group of four and one of three.
  for (; i + 4 <= n; i += 4) accumulate_values<4>(s, slots + i, alpha + i, p + i);
  switch (n - i) {
    case 3: accumulate_values<3>(s, slots + i, alpha + i, p + i); break;
    case 2: accumulate_values<2>(s, slots + i, alpha + i, p + i); break;
    case 1: accumulate_values<1>(s, slots + i, alpha + i, p + i); break;
    default: break;
  }
}

}  // namespace bx::detail::local_attention::forms
