// The instruction-set forms of the INT8-weight product under w8_linear (w8_linear.h) and what they
// share with the portable form: the problem on raw pointers and the finishing of one sum. The AVX2
// form lives in w8_linear_avx2.cpp, the AVX-512 BF16 form in w8_linear_avx512.cpp; call one only
// when omb::platform::cpu::processor_runs its form (and, for the BF16 form, processor_has the BF16
// extension). The form files take no library code: the caller (w8_linear.cpp) splits the work over
// its thread pool and hands each piece over. Stateless; any thread.
#pragma once

#include "native/common/float16.h"

#include <cstdint>

namespace omb::torch_backend::w8_forms {

// The element type of the activations, the bias and the output.
enum class Element { bf16, f16, f32 };

// out[M, N] = x[M, K] * weight[N, K]^T * scale[N] (+ bias[N]); every array row-major and dense.
// x, bias and out hold `type` values (BF16 or FP16 bits, or float32).
struct Problem {
  const void* x;
  const std::int8_t* weight;
  const float* scale;
  const void* bias;  // null without bias
  void* out;
  std::int64_t M, N, K;
  Element type;
};

// The sum times the row scale rounded to the element type (nearest, ties to even; NaN to the quiet
// NaN), then plus the bias in float and rounded again. Static: each form file keeps its own copy.
static inline std::uint16_t finish_bf16(float sum, float scale, const std::uint16_t* bias, std::int64_t n) {
  std::uint16_t value = bx::detail::bf16_from_float(sum * scale);
  if (bias != nullptr) value = bx::detail::bf16_from_float(bx::detail::bf16_widen(value) + bx::detail::bf16_widen(bias[n]));
  return value;
}
static inline std::uint16_t finish_f16(float sum, float scale, const std::uint16_t* bias, std::int64_t n) {
  std::uint16_t value = bx::detail::half_from_float(sum * scale);
  if (bias != nullptr) {
    value = bx::detail::half_from_float(bx::detail::float_from_half(value) + bx::detail::float_from_half(bias[n]));
  }
  return value;
}
static inline float finish_f32(float sum, float scale, const float* bias, std::int64_t n) {
  float value = sum * scale;
  if (bias != nullptr) value += bias[n];
  return value;
}

// Finishes `count` sums of output row m from column n0.
static inline void finish_sums(const Problem& p, const float* sums, std::int64_t m, std::int64_t n0,
                               std::int64_t count) {
  const std::int64_t row = m * p.N;
  switch (p.type) {
    case Element::bf16: {
      const auto* bias = static_cast<const std::uint16_t*>(p.bias);
      auto* out = static_cast<std::uint16_t*>(p.out) + row;
      for (std::int64_t c = 0; c < count; ++c) out[n0 + c] = finish_bf16(sums[c], p.scale[n0 + c], bias, n0 + c);
      return;
    }
    case Element::f16: {
      const auto* bias = static_cast<const std::uint16_t*>(p.bias);
      auto* out = static_cast<std::uint16_t*>(p.out) + row;
      for (std::int64_t c = 0; c < count; ++c) out[n0 + c] = finish_f16(sums[c], p.scale[n0 + c], bias, n0 + c);
      return;
    }
    case Element::f32: {
      const auto* bias = static_cast<const float*>(p.bias);
      auto* out = static_cast<float*>(p.out) + row;
      for (std::int64_t c = 0; c < count; ++c) out[n0 + c] = finish_f32(sums[c], p.scale[n0 + c], bias, n0 + c);
      return;
    }
  }
}

// The split of the panel forms' work into (column block, row chunk) items, block-major, so that
// consecutive items of one thread share a column block; rows are split only when there are too few
// blocks for the threads.
struct PanelWork {
  std::int64_t blocks;      // column blocks of `columns` columns
  std::int64_t chunks;      // row chunks per block
  std::int64_t chunk_rows;  // rows per chunk (a multiple of the tile rows)
  std::int64_t items() const { return blocks * chunks; }
};

static inline PanelWork split_panel_work(std::int64_t M, std::int64_t N, std::int64_t columns,
                                         std::int64_t tile_rows, std::int64_t threads) {
  PanelWork w{};
  w.blocks = (N + columns - 1) / columns;
  const std::int64_t tiles = (M + tile_rows - 1) / tile_rows;
  const std::int64_t wanted = 2 * threads;
  const std::int64_t spread = (wanted + w.blocks - 1) / w.blocks;
  w.chunks = w.blocks >= wanted ? 1 : (tiles < spread ? tiles : spread);
  w.chunk_rows = (tiles + w.chunks - 1) / w.chunks * tile_rows;
  return w;
}

// ---- AVX2 (FMA): float sums of the activations (as float, x_float[M, K]) times the weights ------

constexpr std::int64_t kAvx2DotRows = 4;     // up to this many rows take the dot form
constexpr std::int64_t kAvx2PanelColumns = 16;
constexpr std::int64_t kAvx2ChunkRows = 12;  // row granule of the panel form's work items

// Output columns [n_begin, n_end) of all rows, for M <= kAvx2DotRows.
void avx2_dot(const Problem& p, const float* x_float, std::int64_t n_begin, std::int64_t n_end);
// Column blocks [block_begin, block_end) of kAvx2PanelColumns columns, rows [m_begin, m_end).
void avx2_panel(const Problem& p, const float* x_float, std::int64_t block_begin, std::int64_t block_end,
                std::int64_t m_begin, std::int64_t m_end);

// ---- AVX-512 BF16: BF16 activations, an even K unless M <= kAvx512SmallRows ---------------------

constexpr std::int64_t kAvx512SmallRows = 4;      // up to this many rows take the dot form (any K)
constexpr std::int64_t kAvx512PanelColumns = 32;  // output columns per panel (two vectors of 16)
constexpr std::int64_t kAvx512TileRows = 12;      // activation rows per panel tile

// Output columns [n_begin, n_end) of all rows, for M <= kAvx512SmallRows.
void avx512_bf16_dot(const Problem& p, std::int64_t n_begin, std::int64_t n_end);
// Work items [item_begin, item_end) of `work` (see split_panel_work with the constants above); the
// panel of a column block is built once for consecutive items of that block.
void avx512_bf16_panel(const Problem& p, const PanelWork& work, std::int64_t item_begin, std::int64_t item_end);

}  // namespace omb::torch_backend::w8_forms
