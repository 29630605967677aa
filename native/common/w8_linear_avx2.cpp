// The AVX2 form of the INT8-weight product: float multiply-adds (FMA) of the activations, converted
// to float once by the caller, with the 8-bit weights converted to float a few rows at a time.
//  - dot form (up to four activation rows): each weight row is converted on the fly, 8 inputs at a
//    time, and multiplied with every activation row; the sums run along k in vector lanes and are
//    reduced at the end of the row.
//  - panel form: the weights of 16 output columns are converted into a float panel [K][16] in the
//    thread's scratch, once per column block; micro tiles of 6 rows by 16 columns keep their sums in
//    12 registers, with one activation broadcast per row and input.
// Every sum is finished as the portable form does (scale, rounding to the activations' type, bias,
// rounding again). Compiled for AVX2, FMA and F16C; entered only on processors that run it.
// Stateless; any thread.
#include "native/common/w8_linear_forms.h"

#if defined(__x86_64__)
#include "native/common/avx2.h"
#include "native/common/thread_scratch.h"

#include <cstring>

namespace omb::torch_backend::w8_forms {
namespace {

constexpr int kMicroRows = 6;

// 8 signed bytes as 8 floats.
OMB_AVX2_INLINE __m256 float_from_int8(const std::int8_t* w) {
  std::int64_t bytes;
  std::memcpy(&bytes, w, sizeof bytes);
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(bytes)));
}

// The first `count` (0..8) signed bytes at w as floats, zero past.
OMB_AVX2_INLINE __m256 float_from_int8_part(const std::int8_t* w, std::int64_t count) {
  std::int8_t bytes[8] = {};
  if (count > 0) std::memcpy(bytes, w, static_cast<std::size_t>(count < 8 ? count : 8));
  return float_from_int8(bytes);
}

OMB_AVX2_INLINE float horizontal_sum(__m256 v) {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 quarter = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(quarter, _mm_shuffle_ps(quarter, quarter, 0x55)));
}

template <int MR>
void dot_rows(const Problem& p, const float* x, std::int64_t n_begin, std::int64_t n_end) {
  constexpr int NR = 4;
  const std::int64_t K = p.K;
  const std::int64_t full = K / 8 * 8;
  for (std::int64_t n = n_begin; n < n_end; n += NR) {
    const int nr = static_cast<int>(n_end - n < NR ? n_end - n : NR);
    // Rows past the range repeat the last row; their sums are dropped.
    const std::int8_t* w[NR];
    for (int j = 0; j < NR; ++j) w[j] = p.weight + (n + j < n_end ? n + j : n_end - 1) * K;
    __m256 acc[MR][NR];
    for (int i = 0; i < MR; ++i)
      for (int j = 0; j < NR; ++j) acc[i][j] = _mm256_setzero_ps();
    for (std::int64_t k = 0; k < full; k += 8) {
      __m256 xv[MR];
      for (int i = 0; i < MR; ++i) xv[i] = _mm256_loadu_ps(x + i * K + k);
      for (int j = 0; j < NR; ++j) {
        const __m256 wv = float_from_int8(w[j] + k);
        for (int i = 0; i < MR; ++i) acc[i][j] = _mm256_fmadd_ps(xv[i], wv, acc[i][j]);
      }
    }
    if (full < K) {
      const __m256i mask = simd::avx2::low_mask8(K - full);
      __m256 xv[MR];
      for (int i = 0; i < MR; ++i) xv[i] = _mm256_maskload_ps(x + i * K + full, mask);
      for (int j = 0; j < NR; ++j) {
        const __m256 wv = float_from_int8_part(w[j] + full, K - full);
        for (int i = 0; i < MR; ++i) acc[i][j] = _mm256_fmadd_ps(xv[i], wv, acc[i][j]);
      }
    }
    for (int i = 0; i < MR; ++i) {
      float sums[NR];
      for (int j = 0; j < NR; ++j) sums[j] = horizontal_sum(acc[i][j]);
      finish_sums(p, sums, i, n, nr);
    }
  }
}

// The float panel of columns [n0, n0 + 16): panel[16 k + c] = w[n0 + c][k], zero past N.
void build_panel(const Problem& p, std::int64_t n0, float* panel) {
  const std::int64_t K = p.K;
  const std::int64_t valid = p.N - n0 < kAvx2PanelColumns ? p.N - n0 : kAvx2PanelColumns;
  const std::int64_t full = K / 8 * 8;
  for (int half = 0; half < 2; ++half) {
    // Eight columns at a time: eight rows of 8 inputs converted, then transposed.
    for (std::int64_t k = 0; k < K; k += 8) {
      __m256i r[8];
      for (int c = 0; c < 8; ++c) {
        const std::int64_t column = 8 * half + c;
        if (column >= valid) {
          r[c] = _mm256_setzero_si256();
          continue;
        }
        const std::int8_t* w = p.weight + (n0 + column) * K + k;
        r[c] = _mm256_castps_si256(k < full ? float_from_int8(w) : float_from_int8_part(w, K - k));
      }
      simd::avx2::transpose8(r);  // r[j]: input k + j of the 8 columns
      const std::int64_t inputs = K - k < 8 ? K - k : 8;
      for (std::int64_t j = 0; j < inputs; ++j) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(panel + 16 * (k + j) + 8 * half), r[j]);
      }
    }
  }
}

// kRows rows from m0 against the panel of columns [n0, n0 + 16).
template <int kRows>
void panel_tile(const Problem& p, const float* x, const float* panel, std::int64_t m0, std::int64_t n0) {
  const std::int64_t K = p.K;
  __m256 acc[kRows][2];
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
  const float* rows[kRows];
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i) rows[i] = x + (m0 + i) * K;
  for (std::int64_t k = 0; k < K; ++k) {
    const __m256 w0 = _mm256_load_ps(panel + 16 * k);
    const __m256 w1 = _mm256_load_ps(panel + 16 * k + 8);
#pragma GCC unroll 8
    for (int i = 0; i < kRows; ++i) {
      const __m256 xv = _mm256_broadcast_ss(rows[i] + k);
      acc[i][0] = _mm256_fmadd_ps(xv, w0, acc[i][0]);
      acc[i][1] = _mm256_fmadd_ps(xv, w1, acc[i][1]);
    }
  }
  const std::int64_t columns = p.N - n0 < kAvx2PanelColumns ? p.N - n0 : kAvx2PanelColumns;
  for (int i = 0; i < kRows; ++i) {
    float sums[kAvx2PanelColumns];
    _mm256_storeu_ps(sums, acc[i][0]);
    _mm256_storeu_ps(sums + 8, acc[i][1]);
    finish_sums(p, sums, m0 + i, n0, columns);
  }
}

}  // namespace

void avx2_dot(const Problem& p, const float* x_float, std::int64_t n_begin, std::int64_t n_end) {
  switch (p.M) {
    case 1: return dot_rows<1>(p, x_float, n_begin, n_end);
    case 2: return dot_rows<2>(p, x_float, n_begin, n_end);
    case 3: return dot_rows<3>(p, x_float, n_begin, n_end);
    default: return dot_rows<4>(p, x_float, n_begin, n_end);
  }
}

void avx2_panel(const Problem& p, const float* x_float, std::int64_t block_begin, std::int64_t block_end,
                std::int64_t m_begin, std::int64_t m_end) {
  auto* panel = static_cast<float*>(
      omb::thread_scratch(static_cast<std::size_t>(p.K * kAvx2PanelColumns) * sizeof(float)));
  for (std::int64_t block = block_begin; block < block_end; ++block) {
    const std::int64_t n0 = block * kAvx2PanelColumns;
    build_panel(p, n0, panel);
    for (std::int64_t m0 = m_begin; m0 < m_end; m0 += kMicroRows) {
      switch (m_end - m0 < kMicroRows ? m_end - m0 : kMicroRows) {
        case 6: panel_tile<6>(p, x_float, panel, m0, n0); break;
        case 5: panel_tile<5>(p, x_float, panel, m0, n0); break;
        case 4: panel_tile<4>(p, x_float, panel, m0, n0); break;
        case 3: panel_tile<3>(p, x_float, panel, m0, n0); break;
        case 2: panel_tile<2>(p, x_float, panel, m0, n0); break;
        default: panel_tile<1>(p, x_float, panel, m0, n0); break;
      }
    }
  }
}

}  // namespace omb::torch_backend::w8_forms
#endif
