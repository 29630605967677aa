// W8 linear: argument checks, views over the packed container, the INT8-weight product kernels
// (shared with the video pipeline's weight-only layers) and the registration of qdnx_demo::w8linear.
//
// No kernel dequantises the whole weight matrix: each converts a few rows at a time.
//  - portable: float arithmetic in plain C++ over a float panel of 16 output columns, which the
//    compiler vectorises. It takes BF16, FP16 or float32 activations.
//  - avx512_bf16 (x86-64 with AVX-512 BF16): 8-bit integers are exact in BF16, so weights are
//    converted to BF16 and multiplied with the activations by VDPBF16PS, accumulating in float.
//    Up to four activation rows take a dot-product form that converts each weight row on the fly;
//    more rows share a transposed BF16 panel of 32 output columns, built once per column block. It
//    takes BF16 activations only; the panel form needs an even K.
// Every kernel sums in float, multiplies the sum by the row scale, rounds to the activations' type
// (nearest, ties to even), then adds the bias in float and rounds again: the same numbers as the
// product followed by a separate addition in that type.
#include "native/common/w8_linear.h"

#include "native/platform/mps.h"

#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>
#include <torch/library.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "native/common/avx512.h"

namespace omb::torch_backend {
namespace {

// out[M, N] = x[M, K] * weight[N, K]^T * scale[N] (+ bias[N]); every array row-major and dense.
// x, bias and out are of `type` (BF16, FP16 or float32).
struct Problem {
  const void* x;
  const std::int8_t* weight;
  const float* scale;
  const void* bias;  // null without bias
  void* out;
  std::int64_t M, N, K;
  at::ScalarType type;
};

template <typename T>
inline T finish(float sum, float scale, const T* bias, std::int64_t n) {
  T value(sum * scale);
  if (bias != nullptr) value = T(static_cast<float>(value) + static_cast<float>(bias[n]));
  return value;
}

// Calls f with a null pointer of the problem's element type.
template <typename F>
void with_type(at::ScalarType type, F&& f) {
  switch (type) {
    case at::kBFloat16:
      f(static_cast<c10::BFloat16*>(nullptr));
      return;
    case at::kHalf:
      f(static_cast<c10::Half*>(nullptr));
      return;
    case at::kFloat:
      f(static_cast<float*>(nullptr));
      return;
    default:
      TORCH_CHECK(false, "INT8 weight product: unsupported activation type ", type);
  }
}

// ---- portable kernel ----------------------------------------------------------------------------

constexpr std::int64_t kPortableColumns = 16;  // output columns converted to float at a time

// 16 float columns as four vectors of four (GCC vector extension: SIMD where the target has it).
typedef float Float4 __attribute__((vector_size(16)));
constexpr int kColumnVectors = kPortableColumns / 4;
struct Columns {
  Float4 v[kColumnVectors];
};

// Float panel of output columns [n0, n0 + 16): column c of panel[k] is w[n0 + c][k], zero past N.
void build_float_panel(const Problem& p, std::int64_t n0, Columns* panel) {
  for (std::int64_t c = 0; c < kPortableColumns; ++c) {
    const std::int64_t n = n0 + c;
    for (std::int64_t k = 0; k < p.K; ++k)
      panel[k].v[c / 4][c % 4] = n < p.N ? static_cast<float>(p.weight[n * p.K + k]) : 0.0f;
  }
}

template <typename T>
void run_portable_typed(const Problem& p) {
  const std::int64_t M = p.M, N = p.N, K = p.K;
  const T* const source = static_cast<const T*>(p.x);
  const T* const bias = static_cast<const T*>(p.bias);
  T* const output = static_cast<T*>(p.out);
  std::vector<float> x(static_cast<std::size_t>(M * K));
  at::parallel_for(0, M * K, 1 << 16, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) x[i] = static_cast<float>(source[i]);
  });
  const std::int64_t blocks = (N + kPortableColumns - 1) / kPortableColumns;
  at::parallel_for(0, blocks, 1, [&](std::int64_t begin, std::int64_t end) {
    std::vector<Columns> panel(static_cast<std::size_t>(K));
    for (std::int64_t b = begin; b < end; ++b) {
      const std::int64_t n0 = b * kPortableColumns;
      const std::int64_t columns = std::min(kPortableColumns, N - n0);
      build_float_panel(p, n0, panel.data());
      for (std::int64_t m = 0; m < M; m += 2) {
        const std::int64_t rows = std::min<std::int64_t>(2, M - m);
        Columns acc[2] = {};
        const float* x0 = x.data() + m * K;
        const float* x1 = x.data() + (m + rows - 1) * K;
        for (std::int64_t k = 0; k < K; ++k) {
          const Columns& w = panel[k];
          for (int v = 0; v < kColumnVectors; ++v) {
            acc[0].v[v] += x0[k] * w.v[v];
            acc[1].v[v] += x1[k] * w.v[v];
          }
        }
        for (std::int64_t r = 0; r < rows; ++r) {
          for (std::int64_t c = 0; c < columns; ++c) {
            output[(m + r) * N + n0 + c] = finish(acc[r].v[c / 4][c % 4], p.scale[n0 + c], bias, n0 + c);
          }
        }
      }
    }
  });
}

void run_portable(const Problem& p) {
  with_type(p.type, [&](auto* tag) { run_portable_typed<std::remove_pointer_t<decltype(tag)>>(p); });
}

// ---- AVX-512 BF16 kernel ------------------------------------------------------------------------

#if defined(__x86_64__)
using simd::avx512_bf16_supported;
using simd::bf16_load;
using simd::bf16_round;
using simd::low_mask16;
using simd::low_mask32;
using simd::low_mask64;
using simd::transpose16;

constexpr std::int64_t kSmallRows = 4;      // up to this many activation rows use the dot form
constexpr std::int64_t kPanelColumns = 32;  // output columns per panel (two vectors of 16)
constexpr std::int64_t kTileRows = 12;      // activation rows per panel tile

// 32 signed bytes (those selected by `mask`, zero elsewhere) as 32 BF16 values, in order.
OMB_AVX512_BF16 inline __m512bh bf16_from_int8(const std::int8_t* w, __mmask32 mask) {
  const __m128i lo = _mm_maskz_loadu_epi8(static_cast<__mmask16>(mask), w);
  const __m128i hi = _mm_maskz_loadu_epi8(static_cast<__mmask16>(mask >> 16), w + 16);
  const __m512 flo = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(lo));
  const __m512 fhi = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(hi));
  return _mm512_cvtne2ps_pbh(fhi, flo);
}

// Scales 16 float sums, rounds them, adds the bias and stores the `mask`ed lanes at `out`.
OMB_AVX512_BF16 inline void store_finished(__m512 sum, __m512 scale, const c10::BFloat16* bias,
                                           c10::BFloat16* out, __mmask16 mask) {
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
OMB_AVX512_BF16 __attribute__((always_inline)) inline void dot_step(
    const c10::BFloat16* x, std::int64_t K, const std::int8_t* const* w, std::int64_t k,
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
OMB_AVX512_BF16 void dot_rows(const Problem& p, std::int64_t m0, std::int64_t n_begin,
                              std::int64_t n_end) {
  constexpr int NR = 4;
  const std::int64_t K = p.K;
  const std::int64_t full = K / 32 * 32;
  const c10::BFloat16* x = static_cast<const c10::BFloat16*>(p.x) + m0 * K;
  const c10::BFloat16* bias = static_cast<const c10::BFloat16*>(p.bias);
  c10::BFloat16* out = static_cast<c10::BFloat16*>(p.out);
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
        out[(m0 + i) * p.N + n + j] = finish(_mm512_reduce_add_ps(acc[i][j]), p.scale[n + j], bias, n + j);
      }
    }
  }
}

// The float bits of integer lanes.
OMB_AVX512_BF16 __attribute__((always_inline)) inline __m512i float_bits(__m512i v) {
  return _mm512_castps_si512(_mm512_cvtepi32_ps(v));
}

// 64 signed bytes of one weight row (those selected by `mask`, zero elsewhere) as BF16 pairs, without
// shuffles: 32-bit lane j of `even` holds (w[4j], w[4j + 1]), of `odd` (w[4j + 2], w[4j + 3]). The
// integers are exact in float, so the BF16 value is the top half of the float.
OMB_AVX512_BF16 __attribute__((always_inline)) inline void bf16_pairs_from_int8(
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
OMB_AVX512_BF16 void build_panel(const Problem& p, std::int64_t n0, __m512i* rows, __m512i* panel) {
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
OMB_AVX512_BF16 void panel_tile(const Problem& p, const __m512i* panel, std::int64_t m0,
                                std::int64_t n0) {
  const std::int64_t pairs = p.K / 2;
  const c10::BFloat16* x[MR];
  for (int i = 0; i < MR; ++i) x[i] = static_cast<const c10::BFloat16*>(p.x) + (m0 + i) * p.K;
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
  const c10::BFloat16* bias = static_cast<const c10::BFloat16*>(p.bias);
  const c10::BFloat16* bias0 = bias != nullptr ? bias + n0 : nullptr;
  const c10::BFloat16* bias1 = bias != nullptr ? bias + n0 + 16 : nullptr;
  for (int i = 0; i < MR; ++i) {
    c10::BFloat16* out = static_cast<c10::BFloat16*>(p.out) + (m0 + i) * p.N + n0;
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

// 64-byte aligned storage for vectors.
struct alignas(64) VectorStorage {
  std::uint8_t bytes[64];
};

void run_avx512_bf16(const Problem& p) {
  if (p.M <= kSmallRows) {
    at::parallel_for(0, p.N, 64, [&](std::int64_t begin, std::int64_t end) {
      kDots[p.M - 1](p, 0, begin, end);
    });
    return;
  }
  // Work items are (column block, row chunk) pairs, block-major, so that consecutive items of one
  // thread reuse its panel. Rows are split only when there are too few blocks to share.
  const std::int64_t blocks = (p.N + kPanelColumns - 1) / kPanelColumns;
  const std::int64_t tiles = (p.M + kTileRows - 1) / kTileRows;
  const std::int64_t wanted = 2 * static_cast<std::int64_t>(at::get_num_threads());
  const std::int64_t chunks =
      blocks >= wanted ? 1 : std::min(tiles, (wanted + blocks - 1) / blocks);
  const std::int64_t chunk_rows = (tiles + chunks - 1) / chunks * kTileRows;
  const std::int64_t panel_vectors = 2 * ((p.K + 63) / 64 * 32);
  const std::int64_t row_vectors = kPanelColumns * 2 * ((p.K + 63) / 64);
  at::parallel_for(0, blocks * chunks, 1, [&](std::int64_t begin, std::int64_t end) {
    const std::unique_ptr<VectorStorage[]> storage(
        new VectorStorage[static_cast<std::size_t>(panel_vectors + row_vectors)]);
    __m512i* const panel = reinterpret_cast<__m512i*>(storage.get());
    __m512i* const rows = panel + panel_vectors;
    std::int64_t built = -1;
    for (std::int64_t item = begin; item < end; ++item) {
      const std::int64_t block = item / chunks;
      const std::int64_t n0 = block * kPanelColumns;
      if (block != built) {
        build_panel(p, n0, rows, panel);
        built = block;
      }
      const std::int64_t m_begin = (item % chunks) * chunk_rows;
      const std::int64_t m_end = std::min(p.M, m_begin + chunk_rows);
      for (std::int64_t m0 = m_begin; m0 < m_end; m0 += kTileRows) {
        kTiles[std::min(kTileRows, m_end - m0) - 1](p, panel, m0, n0);
      }
    }
  });
}
constexpr std::int64_t kSmallRowsLimit = kSmallRows;
#else
constexpr std::int64_t kSmallRowsLimit = 0;
bool avx512_bf16_supported() { return false; }
void run_avx512_bf16(const Problem&) {}
#endif

// ---- checks, views and dispatch -----------------------------------------------------------------

W8Kernel resolve(W8Kernel kernel) {
  if (kernel != W8Kernel::automatic) return kernel;
  static const W8Kernel best =
      avx512_bf16_supported() ? W8Kernel::avx512_bf16 : W8Kernel::portable;
  return best;
}

at::Tensor w8linear_operator(const at::Tensor& input, const at::Tensor& packed,
                             const c10::optional<at::Tensor>& bias) {
  return w8_linear(input, packed, bias.has_value() ? std::optional<at::Tensor>(*bias) : std::nullopt);
}

}  // namespace

bool w8_kernel_available(W8Kernel kernel) {
  switch (kernel) {
    case W8Kernel::automatic:
    case W8Kernel::portable:
      return true;
    case W8Kernel::avx512_bf16:
      return avx512_bf16_supported();
  }
  return false;
}

at::Tensor int8_weight_product(const at::Tensor& rows, const at::Tensor& weight,
                               const at::Tensor& scales, const at::Tensor& bias, W8Kernel kernel) {
  kernel = resolve(kernel);
  TORCH_CHECK(w8_kernel_available(kernel), "W8 kernel not available on this processor");
  const std::int64_t M = rows.size(0), K = rows.size(1), N = weight.size(0);
  at::Tensor out = at::empty({M, N}, rows.options());
  if (M == 0 || N == 0) return out;
  const Problem problem{rows.data_ptr(),    weight.data_ptr<std::int8_t>(),
                        scales.data_ptr<float>(),
                        bias.defined() ? bias.data_ptr() : nullptr,
                        out.data_ptr(),     M,
                        N,                  K,
                        rows.scalar_type()};
  // The BF16 kernel's panel form pairs inputs; an odd K with more rows than its dot form takes, or
  // activations of another type, go to the portable kernel.
  const bool bf16_fits = problem.type == at::kBFloat16 && (K % 2 == 0 || M <= kSmallRowsLimit);
  if (kernel == W8Kernel::avx512_bf16 && bf16_fits) {
    run_avx512_bf16(problem);
  } else {
    run_portable(problem);
  }
  return out;
}

at::Tensor int8_weight_product_reference(const at::Tensor& rows, const at::Tensor& weight,
                                         const at::Tensor& scales, const at::Tensor& bias) {
  const std::int64_t M = rows.size(0), K = rows.size(1), N = weight.size(0);
  const at::Tensor xs = rows.to(at::kFloat).contiguous();
  const at::Tensor ws = weight.contiguous();
  const at::Tensor ss = scales.to(at::kFloat).contiguous();
  const float* x = xs.data_ptr<float>();
  const std::int8_t* w = ws.data_ptr<std::int8_t>();
  const float* s = ss.data_ptr<float>();
  at::Tensor out = at::empty({M, N}, rows.options());
  with_type(rows.scalar_type(), [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    const at::Tensor b = bias.defined() ? bias.to(rows.scalar_type()).contiguous() : at::Tensor();
    const T* bp = b.defined() ? static_cast<const T*>(b.data_ptr()) : nullptr;
    T* o = static_cast<T*>(out.data_ptr());
    for (std::int64_t m = 0; m < M; ++m) {
      for (std::int64_t n = 0; n < N; ++n) {
        double sum = 0;
        for (std::int64_t k = 0; k < K; ++k)
          sum += static_cast<double>(x[m * K + k]) * static_cast<double>(w[n * K + k]);
        o[m * N + n] = finish(static_cast<float>(sum), s[n], bp, n);
      }
    }
  });
  return out;
}

namespace {

// The packed container's weight and scale views.
struct Unpacked {
  at::Tensor weight;  // int8 [N, K]
  at::Tensor scales;  // float32 [N]
};

Unpacked unpack(const at::Tensor& packed, std::int64_t N, std::int64_t K) {
  const at::Tensor flat = packed.contiguous().view({-1});
  return {flat.narrow(0, 0, flat.numel() - N).view(at::kChar).view({N, K}),
          flat.narrow(0, flat.numel() - N, N).to(at::kFloat)};
}

at::Tensor with_output_sizes(const at::Tensor& out, const at::Tensor& x, std::int64_t N) {
  std::vector<std::int64_t> sizes = x.sizes().vec();
  sizes.back() = N;
  return out.view(sizes);
}

}  // namespace

at::Tensor w8_linear_with(const at::Tensor& x, const at::Tensor& packed,
                          const std::optional<at::Tensor>& bias, W8Kernel kernel) {
  TORCH_CHECK(x.device().type() == platform::mps::device().type() &&
                  x.scalar_type() == at::kBFloat16 && x.dim() >= 1,
              "Ombrel2 W8 requires BF16 MPS activations");
  TORCH_CHECK(packed.device() == x.device() && packed.scalar_type() == at::kBFloat16 &&
                  packed.dim() == 2 && packed.is_contiguous(),
              "Invalid Ombrel2 W8 container");
  const std::int64_t K = x.size(-1);
  const std::int64_t N = packed.size(0);
  TORCH_CHECK(N >= 1 && K >= 1 && K % 2 == 0 && packed.size(1) == K / 2 + 1,
              "Invalid Ombrel2 W8 matrix shape");
  at::Tensor dense_bias;
  if (bias.has_value()) {
    TORCH_CHECK(bias->defined() && bias->device() == x.device() &&
                    bias->scalar_type() == x.scalar_type() && bias->dim() == 1 &&
                    bias->size(0) == N,
                "Invalid Ombrel2 W8 bias");
    dense_bias = bias->contiguous();
  }
  TORCH_CHECK(w8_kernel_available(resolve(kernel)), "W8 kernel not available on this processor");
  const Unpacked views = unpack(packed, N, K);
  const at::Tensor rows = x.reshape({-1, K}).contiguous();
  return with_output_sizes(int8_weight_product(rows, views.weight, views.scales, dense_bias, kernel), x, N);
}

at::Tensor w8_linear(const at::Tensor& x, const at::Tensor& packed,
                     const std::optional<at::Tensor>& bias) {
  return w8_linear_with(x, packed, bias, W8Kernel::automatic);
}

at::Tensor w8_linear_reference(const at::Tensor& x, const at::Tensor& packed,
                               const std::optional<at::Tensor>& bias) {
  const std::int64_t K = x.size(-1);
  const std::int64_t N = packed.size(0);
  const Unpacked views = unpack(packed, N, K);
  const at::Tensor rows = x.reshape({-1, K});
  return with_output_sizes(
      int8_weight_product_reference(rows, views.weight, views.scales,
                                    bias.has_value() ? *bias : at::Tensor()),
      x, N);
}

}  // namespace omb::torch_backend

// Registered when the library is loaded, before any graph package can be.
TORCH_LIBRARY(qdnx_demo, m) {
  m.def("w8linear(Tensor input, Tensor packed, Tensor? bias) -> Tensor",
        &omb::torch_backend::w8linear_operator);
}
