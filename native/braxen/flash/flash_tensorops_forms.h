// What the tensor-ops window kernel's instruction-set forms share (internal to
// flash_tensorops_kernel*.cpp): the per-thread scratch of a threadgroup, the tile the per-tile
// kernels see, and the raw-pointer kernels of each form. The threadgroup driver, the portable form
// and the plain reference live in flash_tensorops_kernel.cpp, the AVX2 form in
// flash_tensorops_kernel_avx2.cpp, the AVX-512 one in flash_tensorops_kernel_avx512.cpp; a form's
// file is entered only after the dispatch checked that the processor runs it. Every form gives the
// reference's bits. No library header here: the instruction-set files include only this.
#pragma once

#include <cstdint>

namespace bx::detail::flash_tensorops::forms {

// The threadgroup's shape (flash_tensorops_kernel.h checks that it says the same).
constexpr int kQueryRows = 4;
constexpr int kQueryColumns = 8;
constexpr int kSlots = kQueryRows * kQueryColumns;
constexpr int kTileKeys = 64;
constexpr int kHeadDim = 64;
constexpr float kScale = 0.125f;  // 1 / sqrt(64)

// What one worker thread keeps while it runs a threadgroup (zeroed once).
struct alignas(64) Scratch {
  float qt[kHeadDim][kSlots];          // staged queries, channel-major
  float acc[kSlots][kHeadDim];         // output accumulators
  float kf[kTileKeys][kHeadDim];       // the tile's staged keys, widened to float
  float vf[kTileKeys][kHeadDim];       // the tile's staged values, widened to float
  const float* k[kTileKeys];           // staged keys of the tile (rows of kf)
  const float* v[kTileKeys];           // staged values of the tile (rows of vf)
  // The tile's keys and values as staged (half bits, rows of the staged planes); past the real
  // keys the last key repeats, and so does the last value in a tile holding a value that is not
  // finite as half (where the product runs over all 64 keys).
  const std::uint16_t* kh[kTileKeys];
  const std::uint16_t* vh[kTileKeys];
  float p[kTileKeys][kSlots];          // logits, then probabilities (float, then rounded to half)
  float lanes[kTileKeys / 2][kSlots];  // per-lane sums of the probabilities
  std::uint32_t selected[kTileKeys];   // bit s: the key lies in the window of slot s
  std::int32_t krow[kTileKeys];
  std::int32_t kcol[kTileKeys];
  float m[kSlots];      // running maxima
  float l[kSlots];      // running sums
  float alpha[kSlots];  // corrections of the current tile
};

// One tile as the per-tile kernels see it.
struct Tile {
  int valid;  // real keys (the rest of the 64 are not selected)
  int rows;   // query rows inside the grid
  int cols;   // query columns inside the grid
  // Keys [first, end) of the tile whose token rows lie in the window of query row i (key rows
  // grow along the tile, so that range holds every key any query of the row selects).
  int first[kQueryRows];
  int end[kQueryRows];
};

// Stages one row of 64 BF16 values as half, read back as float (a NaN as the quiet NaN with its
// sign, as the written-out rounding gives it), into 64-byte aligned `out`; false when one of them
// is not finite as half (NaN, or beyond 65504).
bool stage_row_avx2(float* out, const std::uint16_t* in);
bool stage_row_avx512(float* out, const std::uint16_t* in);

// The same staging kept as half bits (the quiet NaN 0x7E00 with its sign for a NaN), which read
// back as float give stage_row's values exactly; and `n` rows of 64 half values widened to float
// (into kf and vf, for the tiles of the portable and AVX-512 forms; the AVX2 tile reads kh and vh).
// AVX2 (F16C) forms only: the AVX-512 form runs these, its processor running AVX2 as well.
bool stage_half_row_avx2(std::uint16_t* out, const std::uint16_t* in);
void widen_rows_avx2(float (*out)[kHeadDim], const std::uint16_t* const* rows, int n);

// One key tile's work for the 32 slots: scores, online softmax, product with the values.
void tile_avx2(Scratch& s, const Tile& t);
void tile_avx512(Scratch& s, const Tile& t);

}  // namespace bx::detail::flash_tensorops::forms
