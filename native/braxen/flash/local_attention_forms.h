// What the local attention kernel's instruction-set forms share (internal to
// local_attention_kernel*.cpp): the per-thread scratch of a threadgroup and the per-row task the
// row kernels run. The threadgroup driver, the portable row kernel and the plain reference live in
// local_attention_kernel.cpp, the AVX2 row kernel in local_attention_kernel_avx2.cpp, the AVX-512
// one in local_attention_kernel_avx512.cpp; a form's file is entered only after the dispatch checked
// that the processor runs it. Every form gives the reference's bits.
#pragma once

#include <cstdint>

#include "native/braxen/flash/local_attention_basics.h"

namespace bx::detail::local_attention::forms {

constexpr float kInactive = -1e30f;
constexpr float kScale = 0.125f;  // 1 / sqrt(64)

static inline float maxf(float a, float b) { return a > b ? a : b; }  // static: one copy per form

// What one worker thread keeps while it runs a threadgroup.
struct alignas(64) Scratch {
  float q[kBlock * kBlock][kHeadDim];    // staged queries, slot = row * 8 + column
  float acc[kBlock * kBlock][kHeadDim];  // output accumulators
  float kt[kHeadDim][kTileKeys];         // staged keys, channel-major
  float v[kTileKeys][kHeadDim];          // staged values
  std::int32_t krow[kTileKeys];
  std::int32_t kcol[kTileKeys];
  float m[kBlock * kBlock];
  float l[kBlock * kBlock];
};

// The tile position of one query row as the row kernels see it.
struct RowTask {
  int slot0;  // slot of the row's first query
  int cols;   // queries of the row inside the grid
  int qr;     // the row's token row
  int left;   // token column of the row's first query
  int r;      // window radius
  int valid;  // real keys in the tile
  bool dense; // every query runs over the whole tile (a staged value is not finite)
};

// Stages one key tile: key j's channels from k_rows[j] and v_rows[j] (BF16 bits) as half values read
// back as float, keys channel-major into s.kt, values key by key into s.v. Returns whether a value
// is not finite as half (infinite or NaN, or a magnitude past 65504). The AVX-512 form uses it too.
bool stage_tile_avx2(Scratch& s, const std::uint16_t* const* k_rows, const std::uint16_t* const* v_rows);

// The row kernels: one query row of a threadgroup over one key tile.
void row_avx2(Scratch& s, const RowTask& t);
void row_avx512(Scratch& s, const RowTask& t);

}  // namespace bx::detail::local_attention::forms
