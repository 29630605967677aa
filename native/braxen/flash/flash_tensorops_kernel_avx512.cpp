// The AVX-512 form of the tensor-ops window kernel (see flash_tensorops_forms.h), compiled for
// AVX-512 F/BW/VL/DQ and F16C without contraction: the only fused products are of two half values,
// which float holds exactly. Entered only when the processor runs AVX-512.
#include "native/braxen/flash/flash_tensorops_forms.h"

#include <immintrin.h>

#include "native/braxen/flash/kernel_exp.h"

namespace bx::detail::flash_tensorops::forms {
namespace {

constexpr float kMinusInfinity = -__builtin_inff();

inline __m512 round_half16(__m512 x) {
  return _mm512_cvtph_ps(_mm512_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

}  // namespace

bool stage_row_avx512(float* out, const std::uint16_t* in) {
  __mmask16 special = 0;
  for (int c = 0; c < kHeadDim; c += 16) {
    const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + c));
    const __m512 widened = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
    // A NaN as the written-out rounding stages it: the quiet NaN with its sign, payload dropped.
    const __mmask16 nan = _mm512_cmp_ps_mask(widened, widened, _CMP_UNORD_Q);
    const __m512 quiet = _mm512_castsi512_ps(_mm512_or_si512(
        _mm512_and_si512(_mm512_castps_si512(widened), _mm512_set1_epi32(static_cast<int>(0x80000000u))),
        _mm512_set1_epi32(0x7FC00000)));
    const __m512 value = _mm512_mask_mov_ps(round_half16(widened), nan, quiet);
    special |= _mm512_fpclass_ps_mask(value, 0x99);  // NaN or infinity
    _mm512_store_ps(out + c, value);
  }
  return special == 0;
}

namespace {

// Scores of keys [j0, j0 + 8) for all 32 slots, times 0.125, into p.
inline void scores8(Scratch& s, int j0) {
  __m512 a[8][2];
  for (int i = 0; i < 8; ++i) a[i][0] = a[i][1] = _mm512_setzero_ps();
  for (int c = 0; c < kHeadDim; ++c) {
    const __m512 q0 = _mm512_load_ps(s.qt[c]);
    const __m512 q1 = _mm512_load_ps(s.qt[c] + 16);
    for (int i = 0; i < 8; ++i) {
      const __m512 key = _mm512_set1_ps(s.k[j0 + i][c]);
      a[i][0] = _mm512_fmadd_ps(q0, key, a[i][0]);
      a[i][1] = _mm512_fmadd_ps(q1, key, a[i][1]);
    }
  }
  const __m512 scale = _mm512_set1_ps(kScale);
  for (int i = 0; i < 8; ++i) {
    _mm512_store_ps(s.p[j0 + i], _mm512_mul_ps(a[i][0], scale));
    _mm512_store_ps(s.p[j0 + i] + 16, _mm512_mul_ps(a[i][1], scale));
  }
}

// Values weighted by the probabilities of slots [slot0, slot0 + 4) (one query row) over keys
// [first, end), after the outputs are multiplied by their corrections.
inline void values4(Scratch& s, int slot0, int first, int end) {
  __m512 acc[4][4];
  for (int t = 0; t < 4; ++t) {
    const __m512 a = _mm512_set1_ps(s.alpha[slot0 + t]);
    for (int d = 0; d < 4; ++d) acc[t][d] = _mm512_mul_ps(_mm512_load_ps(s.acc[slot0 + t] + 16 * d), a);
  }
  for (int j = first; j < end; ++j) {
    const __m512 v0 = _mm512_load_ps(s.v[j]);
    const __m512 v1 = _mm512_load_ps(s.v[j] + 16);
    const __m512 v2 = _mm512_load_ps(s.v[j] + 32);
    const __m512 v3 = _mm512_load_ps(s.v[j] + 48);
    for (int t = 0; t < 4; ++t) {
      const __m512 pj = _mm512_set1_ps(s.p[j][slot0 + t]);
      acc[t][0] = _mm512_fmadd_ps(pj, v0, acc[t][0]);
      acc[t][1] = _mm512_fmadd_ps(pj, v1, acc[t][1]);
      acc[t][2] = _mm512_fmadd_ps(pj, v2, acc[t][2]);
      acc[t][3] = _mm512_fmadd_ps(pj, v3, acc[t][3]);
    }
  }
  for (int t = 0; t < 4; ++t)
    for (int d = 0; d < 4; ++d) _mm512_store_ps(s.acc[slot0 + t] + 16 * d, acc[t][d]);
}

}  // namespace

void tile_avx512(Scratch& s, const Tile& t) {
  // Past `valid` (up to the next multiple of 8) the keys repeat the last one; never selected.
  for (int j0 = 0; j0 < t.valid; j0 += 8) scores8(s, j0);

  const __m512 minus_infinity = _mm512_set1_ps(kMinusInfinity);
  __m512 tile_max[2] = {minus_infinity, minus_infinity};
  for (int j = 0; j < t.valid; ++j) {
    const std::uint32_t on = s.selected[j];
    for (int half = 0; half < 2; ++half) {
      const auto mask = static_cast<__mmask16>(on >> (16 * half));
      tile_max[half] = _mm512_mask_max_ps(tile_max[half], mask, tile_max[half], _mm512_load_ps(s.p[j] + 16 * half));
    }
  }
  __m512 new_max[2], alpha[2];
  for (int half = 0; half < 2; ++half) {
    const __m512 old_max = _mm512_load_ps(s.m + 16 * half);
    new_max[half] = _mm512_max_ps(old_max, tile_max[half]);
    __m512 a = kernel_exp::exp16(_mm512_sub_ps(old_max, new_max[half]));
    a = _mm512_mask_mov_ps(a, _mm512_cmp_ps_mask(old_max, minus_infinity, _CMP_EQ_OQ), _mm512_setzero_ps());
    a = _mm512_mask_mov_ps(a, _mm512_cmp_ps_mask(tile_max[half], minus_infinity, _CMP_EQ_OQ), _mm512_set1_ps(1.0f));
    alpha[half] = a;
    _mm512_store_ps(s.alpha + 16 * half, a);
  }

  for (int j = 0; j < kTileKeys; ++j) {
    const std::uint32_t on = j < t.valid ? s.selected[j] : 0u;
    for (int half = 0; half < 2; ++half) {
      const auto mask = static_cast<__mmask16>(on >> (16 * half));
      __m512 e = _mm512_setzero_ps();
      if (mask != 0)
        e = _mm512_maskz_mov_ps(mask, kernel_exp::exp16(_mm512_sub_ps(_mm512_load_ps(s.p[j] + 16 * half), new_max[half])));
      _mm512_store_ps(s.p[j] + 16 * half, e);
    }
  }

  for (int j = 0; j < kTileKeys / 2; ++j)
    for (int half = 0; half < 2; ++half)
      _mm512_store_ps(s.lanes[j] + 16 * half,
                      _mm512_add_ps(_mm512_load_ps(s.p[j] + 16 * half), _mm512_load_ps(s.p[j + kTileKeys / 2] + 16 * half)));
  for (int width = 16; width >= 1; width /= 2)
    for (int j = 0; j < width; ++j)
      for (int half = 0; half < 2; ++half)
        _mm512_store_ps(s.lanes[j] + 16 * half, _mm512_add_ps(_mm512_load_ps(s.lanes[j] + 16 * half),
                                                              _mm512_load_ps(s.lanes[j + width] + 16 * half)));
  for (int half = 0; half < 2; ++half) {
    const __m512 l = _mm512_load_ps(s.l + 16 * half);
    _mm512_store_ps(s.l + 16 * half, _mm512_add_ps(_mm512_mul_ps(l, alpha[half]), _mm512_load_ps(s.lanes[0] + 16 * half)));
    _mm512_store_ps(s.m + 16 * half, new_max[half]);
  }

  for (int j = 0; j < t.valid; ++j)
    for (int half = 0; half < 2; ++half)
      _mm512_store_ps(s.p[j] + 16 * half, round_half16(_mm512_load_ps(s.p[j] + 16 * half)));

  for (int i = 0; i < t.rows; ++i) {
    if (t.first[i] >= t.end[i]) continue;  // nothing selected: the correction is 1
    for (int c0 = 0; c0 < t.cols; c0 += 4) values4(s, i * kQueryColumns + c0, t.first[i], t.end[i]);
  }
}

}  // namespace bx::detail::flash_tensorops::forms
