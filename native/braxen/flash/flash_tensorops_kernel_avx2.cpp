// The AVX2 form of the tensor-ops window kernel (see flash_tensorops_forms.h), compiled for AVX2,
// FMA and F16C without contraction: the only fused multiply-adds are the explicit ones of two half
// values, which float holds exactly, so every number is the portable form's. Entered only when the
// processor runs AVX2, FMA and F16C.
//
// The 32 slots of a threadgroup are four 8-lane vectors. Scores run as register tiles of 4 keys x
// 16 slots over the 64 channels in order; the softmax step works on the four slot vectors; the
// product with the values runs for 4 slots x 24 channels at a time, keys in order. The planes are
// staged as half bits, read straight from the staged rows with F16C conversions: the keys four at a
// time into a 1 KB block as the scores need them, the values as the product loads them. Widening
// the whole tile into float scratch first (32 KB, as the other forms do) took 7 to 8 % longer.
#include "native/braxen/flash/flash_tensorops_forms.h"

#include <immintrin.h>

#include "native/braxen/flash/kernel_exp.h"
#include "native/common/avx2.h"

namespace bx::detail::flash_tensorops::forms {
namespace {

constexpr int kVectors = kSlots / 8;  // slot vectors

using omb::simd::avx2::half_rounded;

// Lanes of bits [8 g, 8 g + 8) of `bits`, as all-ones lanes.
inline __m256 lanes_of(std::uint32_t bits, int g) {
  const __m256i select = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i b = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>((bits >> (8 * g)) & 0xFFu)), select);
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(b, select));
}

// Eight half values from `in`, as float.
inline __m256 widen8(const std::uint16_t* in) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
}

// Scores of keys [j0, j0 + 4) (widened in `keys`) for slots [8 g0, 8 g0 + 16), times 0.125, into p.
inline void scores4x16(Scratch& s, const float (*keys)[kHeadDim], int j0, int g0) {
  __m256 a[4][2];
  for (int i = 0; i < 4; ++i) a[i][0] = a[i][1] = _mm256_setzero_ps();
  const float* k0 = keys[0];
  const float* k1 = keys[1];
  const float* k2 = keys[2];
  const float* k3 = keys[3];
  for (int c = 0; c < kHeadDim; ++c) {
    const __m256 q0 = _mm256_load_ps(s.qt[c] + 8 * g0);
    const __m256 q1 = _mm256_load_ps(s.qt[c] + 8 * g0 + 8);
    const __m256 key[4] = {_mm256_broadcast_ss(k0 + c), _mm256_broadcast_ss(k1 + c), _mm256_broadcast_ss(k2 + c),
                           _mm256_broadcast_ss(k3 + c)};
    for (int i = 0; i < 4; ++i) {
      a[i][0] = _mm256_fmadd_ps(q0, key[i], a[i][0]);
      a[i][1] = _mm256_fmadd_ps(q1, key[i], a[i][1]);
    }
  }
  const __m256 scale = _mm256_set1_ps(kScale);
  for (int i = 0; i < 4; ++i) {
    _mm256_store_ps(s.p[j0 + i] + 8 * g0, _mm256_mul_ps(a[i][0], scale));
    _mm256_store_ps(s.p[j0 + i] + 8 * g0 + 8, _mm256_mul_ps(a[i][1], scale));
  }
}

// Values weighted by the probabilities of slots [slot0, slot0 + 4) (one query row) over keys
// [first, end), channels [c0, c0 + 8 V), after the outputs are multiplied by their corrections.
// Four slots by three vectors fill the 16 registers with the values and a broadcast: no spills.
template <int V>
inline void values4(Scratch& s, int slot0, int c0, int first, int end) {
  __m256 acc[4][V];
  for (int t = 0; t < 4; ++t) {
    const __m256 a = _mm256_set1_ps(s.alpha[slot0 + t]);
    for (int d = 0; d < V; ++d) acc[t][d] = _mm256_mul_ps(_mm256_load_ps(s.acc[slot0 + t] + c0 + 8 * d), a);
  }
  for (int j = first; j < end; ++j) {
    __m256 v[V];
    const std::uint16_t* row = s.vh[j] + c0;
    for (int d = 0; d < V; ++d) v[d] = widen8(row + 8 * d);
    for (int t = 0; t < 4; ++t) {
      const __m256 pj = _mm256_broadcast_ss(&s.p[j][slot0 + t]);
      for (int d = 0; d < V; ++d) acc[t][d] = _mm256_fmadd_ps(pj, v[d], acc[t][d]);
    }
  }
  for (int t = 0; t < 4; ++t)
    for (int d = 0; d < V; ++d) _mm256_store_ps(s.acc[slot0 + t] + c0 + 8 * d, acc[t][d]);
}

// The product with the values for the first `cols` slots of query row i, four slots at a time (the
// slots past `cols` in the row are computed and never stored), channels in blocks of 24, 24 and 16.
inline void values_row(Scratch& s, int i, int cols, int first, int end) {
  for (int c0 = 0; c0 < cols; c0 += 4) {
    const int slot0 = i * kQueryColumns + c0;
    values4<3>(s, slot0, 0, first, end);
    values4<3>(s, slot0, 24, first, end);
    values4<2>(s, slot0, 48, first, end);
  }
}

}  // namespace

namespace {

// Values c .. c + 7 of a BF16 row as staged (half values as float), and whether each is special.
inline __m256 staged8(const std::uint16_t* in, int c, __m256& special) {
  const __m256 value = omb::simd::avx2::bf16_load_as_half(in + c);
  special = _mm256_or_ps(special, omb::simd::avx2::not_finite(value));
  return value;
}

}  // namespace

bool stage_row_avx2(float* out, const std::uint16_t* in) {
  __m256 special = _mm256_setzero_ps();
  for (int c = 0; c < kHeadDim; c += 8) _mm256_store_ps(out + c, staged8(in, c, special));
  return _mm256_movemask_ps(special) == 0;
}

bool stage_half_row_avx2(std::uint16_t* out, const std::uint16_t* in) {
  __m256 special = _mm256_setzero_ps();
  for (int c = 0; c < kHeadDim; c += 8) {
    // Exact: the value is a half value, or the quiet NaN, which becomes 0x7E00 with its sign.
    const __m128i half = _mm256_cvtps_ph(staged8(in, c, special), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), half);
  }
  return _mm256_movemask_ps(special) == 0;
}

void widen_rows_avx2(float (*out)[kHeadDim], const std::uint16_t* const* rows, int n) {
  for (int j = 0; j < n; ++j) {
    // The row's address read once: the vector stores may alias the pointer array for all the
    // compiler knows, and it would read it again before every load.
    const std::uint16_t* row = rows[j];
    for (int c = 0; c < kHeadDim; c += 8) _mm256_store_ps(out[j] + c, widen8(row + c));
  }
}

void tile_avx2(Scratch& s, const Tile& t) {
  // Past `valid` (up to the next multiple of 4) the keys repeat the last one; never selected. A
  // block of keys that no slot of a half selects keeps whatever its scores held: the softmax step
  // reads only selected scores.
  for (int j0 = 0; j0 < t.valid; j0 += 4) {
    std::uint32_t on = 0;
    for (int j = j0; j < j0 + 4 && j < t.valid; ++j) on |= s.selected[j];
    if (on == 0) continue;
    alignas(32) float keys[4][kHeadDim];
    widen_rows_avx2(keys, s.kh + j0, 4);
    if ((on & 0xFFFFu) != 0) scores4x16(s, keys, j0, 0);
    if ((on >> 16) != 0) scores4x16(s, keys, j0, 2);
  }

  const __m256 minus_infinity = _mm256_set1_ps(-__builtin_inff());
  __m256 tile_max[kVectors];
  for (int g = 0; g < kVectors; ++g) tile_max[g] = minus_infinity;
  for (int j = 0; j < t.valid; ++j) {
    const std::uint32_t on = s.selected[j];
    if (on == 0) continue;
    for (int g = 0; g < kVectors; ++g) {
      // max(m, x) as maxf(m, x): x when the comparison fails (also for a NaN x).
      const __m256 raised = _mm256_max_ps(tile_max[g], _mm256_load_ps(s.p[j] + 8 * g));
      tile_max[g] = _mm256_blendv_ps(tile_max[g], raised, lanes_of(on, g));
    }
  }
  __m256 new_max[kVectors], alpha[kVectors];
  for (int g = 0; g < kVectors; ++g) {
    const __m256 old_max = _mm256_load_ps(s.m + 8 * g);
    new_max[g] = _mm256_max_ps(old_max, tile_max[g]);
    __m256 a = kernel_exp::exp8(_mm256_sub_ps(old_max, new_max[g]));
    a = _mm256_blendv_ps(a, _mm256_setzero_ps(), _mm256_cmp_ps(old_max, minus_infinity, _CMP_EQ_OQ));
    a = _mm256_blendv_ps(a, _mm256_set1_ps(1.0f), _mm256_cmp_ps(tile_max[g], minus_infinity, _CMP_EQ_OQ));
    alpha[g] = a;
    _mm256_store_ps(s.alpha + 8 * g, a);
  }

  for (int j = 0; j < kTileKeys; ++j) {
    const std::uint32_t on = j < t.valid ? s.selected[j] : 0u;
    for (int g = 0; g < kVectors; ++g) {
      __m256 e = _mm256_setzero_ps();
      if (((on >> (8 * g)) & 0xFFu) != 0)
        e = _mm256_and_ps(lanes_of(on, g), kernel_exp::exp8(_mm256_sub_ps(_mm256_load_ps(s.p[j] + 8 * g), new_max[g])));
      _mm256_store_ps(s.p[j] + 8 * g, e);
    }
  }

  for (int j = 0; j < kTileKeys / 2; ++j)
    for (int g = 0; g < kVectors; ++g)
      _mm256_store_ps(s.lanes[j] + 8 * g,
                      _mm256_add_ps(_mm256_load_ps(s.p[j] + 8 * g), _mm256_load_ps(s.p[j + kTileKeys / 2] + 8 * g)));
  for (int width = 16; width >= 1; width /= 2)
    for (int j = 0; j < width; ++j)
      for (int g = 0; g < kVectors; ++g)
        _mm256_store_ps(s.lanes[j] + 8 * g,
                        _mm256_add_ps(_mm256_load_ps(s.lanes[j] + 8 * g), _mm256_load_ps(s.lanes[j + width] + 8 * g)));
  for (int g = 0; g < kVectors; ++g) {
    const __m256 l = _mm256_load_ps(s.l + 8 * g);
    _mm256_store_ps(s.l + 8 * g, _mm256_add_ps(_mm256_mul_ps(l, alpha[g]), _mm256_load_ps(s.lanes[0] + 8 * g)));
    _mm256_store_ps(s.m + 8 * g, new_max[g]);
  }

  for (int j = 0; j < t.valid; ++j)
    for (int g = 0; g < kVectors; ++g) _mm256_store_ps(s.p[j] + 8 * g, half_rounded(_mm256_load_ps(s.p[j] + 8 * g)));

  for (int i = 0; i < t.rows; ++i) {
    if (t.first[i] >= t.end[i]) continue;  // nothing selected: the correction is 1
    values_row(s, i, t.cols, t.first[i], t.end[i]);
  }
}

}  // namespace bx::detail::flash_tensorops::forms
