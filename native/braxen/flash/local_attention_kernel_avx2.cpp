// The AVX2 forms of local_attention_block32 (see local_attention_forms.h): a key tile's staging and
// the row kernel. Compiled for AVX2,
// FMA and F16C without contraction: the only fused multiply-adds are the explicit ones of two half
// values, which float holds exactly, so every number is the portable kernel's. Entered only when the
// processor runs AVX2, FMA and F16C.
//
// The scores of the row's 8 queries over the tile's 32 keys run as register tiles of 4 queries x 16
// keys over the 64 channels in order; the softmax step is the portable one on 8-lane vectors; the
// product with the values runs for up to 3 queries x 32 channels at a time, keys in order. The
// staging converts 8 channels at a time with F16C (a NaN made the quiet NaN the table gives) and
// turns the keys channel-major with 8 x 8 transposes.
#include "native/braxen/flash/local_attention_forms.h"

#include <immintrin.h>

#include "native/braxen/flash/kernel_exp.h"
#include "native/common/avx2.h"

namespace bx::detail::local_attention::forms {
namespace {

using kernel_exp::exp8;

// The GPU's SIMD sum over 32 lanes (e in four vectors of 8): lanes j and j + 16, then j + 8, j + 4,
// j + 2, j + 1.
inline float tree_sum32(const __m256 e[4]) {
  const __m256 t = _mm256_add_ps(_mm256_add_ps(e[0], e[2]), _mm256_add_ps(e[1], e[3]));
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
}

// Lanes of bits [8 g, 8 g + 8) of `bits`, as all-ones lanes.
inline __m256 lanes_of(std::uint32_t bits, int g) {
  const __m256i select = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i b = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>((bits >> (8 * g)) & 0xFF)), select);
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(b, select));
}

// Raw scores of 4 query slots from `slot` against 16 keys from `key`, channels in order.
inline void scores4x16(const Scratch& s, int slot, int key, float (*raw)[kTileKeys]) {
  __m256 acc[4][2];
  for (int i = 0; i < 4; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
  for (int ch = 0; ch < kHeadDim; ++ch) {
    const __m256 k0 = _mm256_load_ps(s.kt[ch] + key);
    const __m256 k1 = _mm256_load_ps(s.kt[ch] + key + 8);
    for (int i = 0; i < 4; ++i) {
      const __m256 qv = _mm256_broadcast_ss(&s.q[slot + i][ch]);
      acc[i][0] = _mm256_fmadd_ps(qv, k0, acc[i][0]);
      acc[i][1] = _mm256_fmadd_ps(qv, k1, acc[i][1]);
    }
  }
  for (int i = 0; i < 4; ++i) {
    _mm256_store_ps(raw[i] + key, acc[i][0]);
    _mm256_store_ps(raw[i] + key + 8, acc[i][1]);
  }
}

// acc[slot] = acc[slot] * alpha + sum over j of p[j] v[j], for N slots and the 32 channels from c0.
template <int N>
inline void accumulate_values(Scratch& s, const int* slots, const float* alpha, const float (*p)[kTileKeys],
                              int c0) {
  __m256 acc[N][4];
  for (int i = 0; i < N; ++i) {
    const __m256 a = _mm256_set1_ps(alpha[i]);
    for (int d = 0; d < 4; ++d) acc[i][d] = _mm256_mul_ps(_mm256_load_ps(s.acc[slots[i]] + c0 + 8 * d), a);
  }
  for (int j = 0; j < kTileKeys; ++j) {
    __m256 v[4];
    for (int d = 0; d < 4; ++d) v[d] = _mm256_load_ps(s.v[j] + c0 + 8 * d);
    for (int i = 0; i < N; ++i) {
      const __m256 pj = _mm256_broadcast_ss(&p[i][j]);
      for (int d = 0; d < 4; ++d) acc[i][d] = _mm256_fmadd_ps(pj, v[d], acc[i][d]);
    }
  }
  for (int i = 0; i < N; ++i)
    for (int d = 0; d < 4; ++d) _mm256_store_ps(s.acc[slots[i]] + c0 + 8 * d, acc[i][d]);
}

// The largest of lanes [from, from + 16) of a row of scores, folded from the first.
inline float max16(const float* lanes) {
  float m = lanes[0];
  for (int j = 1; j < 16; ++j) m = maxf(m, lanes[j]);
  return m;
}

}  // namespace

bool stage_tile_avx2(Scratch& s, const std::uint16_t* const* k_rows, const std::uint16_t* const* v_rows) {
  namespace simd = omb::simd::avx2;
  __m256 special = _mm256_setzero_ps();
  for (int j = 0; j < kTileKeys; ++j) {
    for (int c = 0; c < kHeadDim; c += 8) {
      const __m256 value = simd::bf16_load_as_half(v_rows[j] + c);
      special = _mm256_or_ps(special, simd::not_finite(value));
      _mm256_store_ps(s.v[j] + c, value);
    }
  }
  for (int j0 = 0; j0 < kTileKeys; j0 += 8) {
    for (int c0 = 0; c0 < kHeadDim; c0 += 8) {
      __m256i r[8];
      for (int t = 0; t < 8; ++t) r[t] = _mm256_castps_si256(simd::bf16_load_as_half(k_rows[j0 + t] + c0));
      simd::transpose8(r);  // r[d]: channel c0 + d of keys j0 .. j0 + 7
      for (int d = 0; d < 8; ++d) _mm256_store_ps(s.kt[c0 + d] + j0, _mm256_castsi256_ps(r[d]));
    }
  }
  return _mm256_movemask_ps(special) != 0;
}

void row_avx2(Scratch& s, const RowTask& t) {
  // Which keys each column of the row sees (bit j: key j), from the key's row and column.
  std::uint32_t rows = 0;
  for (int j = 0; j < t.valid; ++j)
    rows |= static_cast<std::uint32_t>(s.krow[j] >= t.qr - t.r && s.krow[j] < t.qr + t.r) << j;
  std::uint32_t active[kBlock] = {};
  int live = 0;
  for (int c = 0; c < t.cols; ++c) {
    const int lo = t.left + c - t.r, hi = t.left + c + t.r;
    std::uint32_t bits = 0;
    for (int j = 0; j < t.valid; ++j) bits |= static_cast<std::uint32_t>(s.kcol[j] >= lo && s.kcol[j] < hi) << j;
    active[c] = bits & rows;
    if (active[c] != 0) ++live;
  }
  if (live == 0 && !t.dense) return;

  // Raw scores of all 8 query slots of the row (slots past the grid hold zeros and are not used).
  alignas(32) float raw[kBlock][kTileKeys];
  for (int c = 0; c < kBlock; c += 4)
    for (int key = 0; key < kTileKeys; key += 16) scores4x16(s, t.slot0 + c, key, raw + c);

  int slots[kBlock];
  float alpha[kBlock];
  alignas(32) float p[kBlock][kTileKeys];
  int n = 0;
  const __m256 inactive = _mm256_set1_ps(kInactive);
  const __m256 scale = _mm256_set1_ps(kScale);
  for (int c = 0; c < t.cols; ++c) {
    if (active[c] == 0 && !t.dense) continue;
    const int slot = t.slot0 + c;
    alignas(32) float score[kTileKeys];
    __m256 on[4];
    for (int g = 0; g < 4; ++g) {
      on[g] = lanes_of(active[c], g);
      _mm256_store_ps(score + 8 * g,
                      _mm256_blendv_ps(inactive, _mm256_mul_ps(_mm256_load_ps(raw[c] + 8 * g), scale), on[g]));
    }
    const float tile_max = maxf(max16(score), max16(score + 16));
    const float m_new = maxf(s.m[slot], tile_max);
    const __m256 m_vec = _mm256_set1_ps(m_new);
    __m256 e[4];
    for (int g = 0; g < 4; ++g) e[g] = _mm256_and_ps(exp8(_mm256_sub_ps(_mm256_load_ps(score + 8 * g), m_vec)), on[g]);
    alpha[n] = local_attention::exp(s.m[slot] - m_new);
    s.l[slot] = s.l[slot] * alpha[n] + tree_sum32(e);
    s.m[slot] = m_new;
    for (int g = 0; g < 4; ++g) _mm256_store_ps(p[n] + 8 * g, omb::simd::avx2::half_rounded(e[g]));
    slots[n++] = slot;
  }
  for (int c0 = 0; c0 < kHeadDim; c0 += 32) {
    int i = 0;
    for (; i + 3 <= n; i += 3) accumulate_values<3>(s, slots + i, alpha + i, p + i, c0);
    switch (n - i) {
      case 2: accumulate_values<2>(s, slots + i, alpha + i, p + i, c0); break;
      case 1: accumulate_values<1>(s, slots + i, alpha + i, p + i, c0); break;
      default: break;
    }
  }
}

}  // namespace bx::detail::local_attention::forms
