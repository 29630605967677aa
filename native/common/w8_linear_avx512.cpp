// The AVX-512 BF16 form of the INT8-weight product: 8-bit integers are exact in BF16, so weights are
// converted to BF16 and multiplied with the activations by VDPBF16PS, accumulating in float. Up to
// four activation rows take a dot-product form that converts each weight row on the fly; more rows
// share a transposed BF16 panel of 32 output columns, built once per column block. BF16 activations
// only; the panel form needs an even K. Scratch comes from the thread's buffer; the caller shares the
// work among its threads. Compiled for AVX-512 (F, BW, VL, DQ) and its BF16 extension; entered only on
// processors that have both.
#include "native/common/w8_linear_forms.h"

#if defined(__x86_64__)
#include "native/common/avx512.h"
#include "native/common/thread_scratch.h"

#include <algorithm>
#include <cstring>

namespace omb::torch_backend::w8_forms {

namespace {

using simd::bf16_load;
using simd::bf16_round;
using simd::low_mask16;
using simd::low_mask32;
using simd::low_mask64;
using simd::transpose16;

constexpr std::int64_t kSmallRows = kAvx512SmallRows;
constexpr std::int64_t kPanelColumns = kAvx512PanelColumns;
constexpr std::int64_t kTileRows = kAvx512TileRows;

// 32 signed bytes (those selected by `mask`, zero elsewhere) as 32 BF16 values, in order.
inline __m512bh bf16_from_int8(const std::int8_t* w, __mmask32 mask) {
  const __m128i lo = _mm_maskz_loadu_epi8(static_cast<__mmask16>(mask), w);
  const __m128i hi = _mm_maskz_loadu_epi8(static_cast<__mmask16>(mask >> 16), w + 16);
  const __m512 flo = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(lo));
  const __m512 fhi = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(hi));
  return _mm512_cvtne2ps_pbh(fhi, flo);
}

// Scales 16 float sums, rounds them, adds the bias and stores the `mask`ed lanes at `out`.
inline void store_finished(__m512 sum, __m512 scale, const std::uint16_t* bias,
                           std::uint16_t* out, __mmask16 mask) {
  __m256i value = bf16_round(_mm512_mul_ps(sum, scale));
  if (bias != nullptr) {
    const __m512 widened = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(value), 16));
    value = bf16_round(_mm512_add_ps(widened, bf16_load(bias, mask)));
  }
  _mm256_mask_storeu_epi16(out, mask, value);
}

// One step of the dot form: 32 inputs (those selected by `mask`) of MR activation rows against NR
// weight rows.
template <int MR, int NR>
__attribute__((always_inline)) inline void dot_step(
    const std::uint16_t* x, std::int64_t K, const std::int8_t* const* w, std::int64_t k,
    __mmask32 mask, __m512 (&acc)[MR][NR]) {
  __m512bh xv[MR];
  for (int i = 0; i < MR; ++i) xv[i] = (__m512bh)_mm512_maskz_loadu_epi16(mask, x + i * K + k);
  for (int j = 0; j < NR; ++j) {
    const __m512bh wv = bf16_from_int8(w[j] + k, mask);
    for (int i = 0; i < MR; ++i) acc[i][j] = _mm512_dpbf16_ps(acc[i][j], xv[i], wv);
  }
}

// Dot form: MR activation rows from m0 against weight rows [n_begin, n_end), four at a time; the
// sums run along k in vector lanes and are reduced at the end of each row.
template <int MR>
void dot_rows(const Problem& p, std::int64_t m0, std::int64_t n_begin,
              std::int64_t n_end) {
  constexpr int NR = 4;
  const std::int64_t K = p.K;
  const std::int64_t full = K / 32 * 32;
  const std::uint16_t* x = static_cast<const std::uint16_t*>(p.x) + m0 * K;
  const std::uint16_t* bias = static_cast<const std::uint16_t*>(p.bias);
  std::uint16_t* out = static_cast<std::uint16_t*>(p.out);
  for (std::int64_t n = n_begin; n < n_end; n += NR) {
    const int nr = static_cast<int>(std::min<std::int64_t>(NR, n_end - n));
    // Rows past the range repeat the last row; their sums are dropped.
    const std::int8_t* w[NR];
    for (int j = 0; j < NR; ++j) w[j] = p.weight + std::min<std::int64_t>(n + j, n_end - 1) * K;
    __m512 acc[MR][NR];
    for (int i = 0; i < MR; ++i)
      for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < full; k += 32) dot_step<MR, NR>(x, K, w, k, ~__mmask32(0), acc);
    if (full < K) dot_step<MR, NR>(x, K, w, full, low_mask32(K - full), acc);
    for (int i = 0; i < MR; ++i) {
      for (int j = 0; j < nr; ++j) {
        out[(m0 + i) * p.N + n + j] = finish_bf16(_mm512_reduce_add_ps(acc[i][j]), p.scale[n + j], bias, n + j);
      }
    }
  }
}

// The float bits of integer lanes.
__attribute__((always_inline)) inline __m512i float_bits(__m512i v) {
  return _mm512_castps_si512(_mm512_cvtepi32_ps(v));
}

// 64 signed bytes of one weight row (those selected by `mask`, zero elsewhere) as BF16 pairs, without
// shuffles: 32-bit lane j of `even` holds (w[4j], w[4j + 1]), of `odd` (w[4j + 2], w[4j + 3]). The
// integers are exact in float, so the BF16 value is the top half of the float.
__attribute__((always_inline)) inline void bf16_pairs_from_int8(
    const std::int8_t* w, __mmask64 mask, __m512i& even, __m512i& odd) {
  const __m512i z =
      mask == ~__mmask64(0) ? _mm512_loadu_si512(w) : _mm512_maskz_loadu_epi8(mask, w);
  const __m512i b0 = _mm512_srai_epi32(_mm512_slli_epi32(z, 24), 24);
  const __m512i b1 = _mm512_srai_epi32(_mm512_slli_epi32(z, 16), 24);
  const __m512i b2 = _mm512_srai_epi32(_mm512_slli_epi32(z, 8), 24);
  const __m512i b3 = _mm512_srai_epi32(z, 24);
  constexpr __mmask32 kHighHalves = 0xAAAAAAAAu;
  even = _mm512_mask_blend_epi16(kHighHalves, _mm512_srli_epi32(float_bits(b0), 16), float_bits(b1));
  odd = _mm512_mask_blend_epi16(kHighHalves, _mm512_srli_epi32(float_bits(b2), 16), float_bits(b3));
}

// Builds the panel of output columns [n0, n0 + 32): for every pair of inputs (2q, 2q + 1) two
// vectors, panel[2q + g], whose lane c holds (w[n0 + 16g + c][2q], w[n0 + 16g + c][2q + 1]) in BF16.
// Columns past N are zero. The block's weight rows are contiguous: they are first converted in
// memory order (one stream the prefetcher follows) into `rows`, then transposed from there.
void build_panel(const Problem& p, std::int64_t n0, __m512i* rows, __m512i* panel) {
  const std::int64_t K = p.K, pairs = K / 2;
  const std::int64_t blocks = (K + 63) / 64;  // 64 inputs per block, two vectors each
  const std::int64_t valid = std::min(kPanelColumns, p.N - n0);
  for (std::int64_t i = 0; i < valid; ++i) {
    const std::int8_t* row = p.weight + (n0 + i) * K;
    for (std::int64_t b = 0; b < blocks; ++b) {
      bf16_pairs_from_int8(row + 64 * b, low_mask64(K - 64 * b), rows[(i * blocks + b) * 2],
                           rows[(i * blocks + b) * 2 + 1]);
    }
  }
  for (int g = 0; g < 2; ++g) {
    for (std::int64_t b = 0; b < blocks; ++b) {
      __m512i even[16], odd[16];
      for (int c = 0; c < 16; ++c) {
        const std::int64_t i = 16 * g + c;
        const __m512i* converted = rows + (i * blocks + b) * 2;
        even[c] = i < valid ? _mm512_load_si512(converted) : _mm512_setzero_si512();
        odd[c] = i < valid ? _mm512_load_si512(converted + 1) : _mm512_setzero_si512();
      }
      transpose16(even);  // even[j]: pair 32b + 2j of the 16 columns
      transpose16(odd);   // odd[j]: pair 32b + 2j + 1
      const std::int64_t q0 = 32 * b;
      for (std::int64_t j = 0; j < 16; ++j) {
        if (q0 + 2 * j < pairs) _mm512_store_si512(panel + 2 * (q0 + 2 * j) + g, even[j]);
        if (q0 + 2 * j + 1 < pairs) _mm512_store_si512(panel + 2 * (q0 + 2 * j + 1) + g, odd[j]);
      }
    }
  }
}

// Panel form: MR activation rows from m0 against the panel of columns [n0, n0 + 32). Each lane sums
// one output column; activation pairs are broadcast.
template <int MR>
void panel_tile(const Problem& p, const __m512i* panel, std::int64_t m0,
                std::int64_t n0) {
  const std::int64_t pairs = p.K / 2;
  const std::uint16_t* x[MR];
  for (int i = 0; i < MR; ++i) x[i] = static_cast<const std::uint16_t*>(p.x) + (m0 + i) * p.K;
  __m512 acc[MR][2];
  for (int i = 0; i < MR; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_ps();
  for (std::int64_t q = 0; q < pairs; ++q) {
    const __m512bh w0 = (__m512bh)_mm512_load_si512(panel + 2 * q);
    const __m512bh w1 = (__m512bh)_mm512_load_si512(panel + 2 * q + 1);
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
      std::int32_t pair;
      std::memcpy(&pair, x[i] + 2 * q, sizeof pair);
      const __m512bh xb = (__m512bh)_mm512_set1_epi32(pair);
      acc[i][0] = _mm512_dpbf16_ps(acc[i][0], w0, xb);
      acc[i][1] = _mm512_dpbf16_ps(acc[i][1], w1, xb);
    }
  }
  const __mmask16 mask0 = low_mask16(p.N - n0);
  const __mmask16 mask1 = low_mask16(p.N - n0 - 16);
  const __m512 scale0 = _mm512_maskz_loadu_ps(mask0, p.scale + n0);
  const __m512 scale1 = _mm512_maskz_loadu_ps(mask1, p.scale + n0 + 16);
  const std::uint16_t* bias = static_cast<const std::uint16_t*>(p.bias);
  const std::uint16_t* bias0 = bias != nullptr ? bias + n0 : nullptr;
  const std::uint16_t* bias1 = bias != nullptr ? bias + n0 + 16 : nullptr;
  for (int i = 0; i < MR; ++i) {
    std::uint16_t* out = static_cast<std::uint16_t*>(p.out) + (m0 + i) * p.N + n0;
    store_finished(acc[i][0], scale0, bias0, out, mask0);
    if (mask1 != 0) store_finished(acc[i][1], scale1, bias1, out + 16, mask1);
  }
}

using TileFn = void (*)(const Problem&, const __m512i*, std::int64_t, std::int64_t);
constexpr TileFn kTiles[kTileRows] = {
    &panel_tile<1>, &panel_tile<2>, &panel_tile<3>, &panel_tile<4>,  &panel_tile<5>,  &panel_tile<6>,
    &panel_tile<7>, &panel_tile<8>, &panel_tile<9>, &panel_tile<10>, &panel_tile<11>, &panel_tile<12>};

using DotFn = void (*)(const Problem&, std::int64_t, std::int64_t, std::int64_t);
constexpr DotFn kDots[kSmallRows] = {&dot_rows<1>, &dot_rows<2>, &dot_rows<3>, &dot_rows<4>};

}  // namespace

void avx512_bf16_dot(const Problem& p, std::int64_t n_begin, std::int64_t n_end) {
  kDots[p.M - 1](p, 0, n_begin, n_end);
}

void avx512_bf16_panel(const Problem& p, const PanelWork& work, std::int64_t item_begin, std::int64_t item_end) {
  const std::int64_t panel_vectors = 2 * ((p.K + 63) / 64 * 32);
  const std::int64_t row_vectors = kPanelColumns * 2 * ((p.K + 63) / 64);
  __m512i* const panel = static_cast<__m512i*>(
      omb::thread_scratch(static_cast<std::size_t>(panel_vectors + row_vectors) * sizeof(__m512i)));
  __m512i* const rows = panel + panel_vectors;
  std::int64_t built = -1;
  for (std::int64_t item = item_begin; item < item_end; ++item) {
    const std::int64_t block = item / work.chunks;
    const std::int64_t n0 = block * kPanelColumns;
    if (block != built) {
      build_panel(p, n0, rows, panel);
      built = block;
    }
    const std::int64_t m_begin = (item % work.chunks) * work.chunk_rows;
    const std::int64_t m_end = std::min(p.M, m_begin + work.chunk_rows);
    for (std::int64_t m0 = m_begin; m0 < m_end; m0 += kTileRows) {
      kTiles[std::min(kTileRows, m_end - m0) - 1](p, panel, m0, n0);
    }
  }
}

}  // namespace omb::torch_backend::w8_forms
#endif
