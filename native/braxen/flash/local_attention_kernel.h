// The CPU body of the Metal kernel local_attention_block32 (windowed attention of the Flash
// decoder), in a portable, an AVX2 and an AVX-512 form and a plain per-query reference.
//
// Numbers, as the GPU kernel produces them: BF16 inputs staged as half; scores in float from exact
// half products summed in channel order; inactive keys score -1e30; an online softmax over tiles of
// 32 keys of each plane's union window (running maximum from -1e30, alpha = exp(old - new)); the
// probabilities rounded to half before they weight the half values (summed in key order), while the
// running sum adds the unrounded ones (tree order over the 32 lanes); the output divided by the sum
// and rounded to BF16. `exp` is the one below in every path. Optimised paths skip the parts of a tile
// that lie outside a query's window: with finite inputs that changes no bit. A tile holding a value
// that is infinite or NaN as half is run whole for every query, since a zero probability times it
// still turns the output into NaN.
//
// Pure functions over caller-owned memory; any thread.
#pragma once

#include <ATen/ATen.h>

#include <algorithm>
#include <cstdint>

#include "native/braxen/flash/local_attention_basics.h"

namespace bx::detail::local_attention {

// The kernel's constant record (buffer index 4).
struct Geometry {
  std::uint32_t h;
  std::uint32_t w;
  std::uint32_t planes;
  std::uint32_t query_heads;
  std::uint32_t kv_heads;
  std::uint32_t condition;
};
static_assert(sizeof(Geometry) == 24, "the kernel reads six 32-bit fields");


// Window radius of plane p.
inline int radius(const Geometry& g, std::uint32_t plane) { return g.condition != 0 || plane < 2 ? 24 : 12; }

// A rectangle of token positions, rows [row0, row1) by columns [col0, col1), whose tokens the
// kernels walk row by row.
struct Window {
  int row0, row1, col0, col1;
  std::int64_t width() const { return col1 - col0; }
  std::int64_t count() const { return static_cast<std::int64_t>(row1 - row0) * width(); }
};

// The union of the radius-r windows of the block of rows x cols query tokens whose corner is
// (top, left), the block's positions clamped to the grid.
inline Window union_window(const Geometry& g, int top, int left, int rows, int cols, int r) {
  const int h = static_cast<int>(g.h), w = static_cast<int>(g.w);
  return Window{std::max(0, top - r), std::min(h, std::min(top + rows - 1, h - 1) + r), std::max(0, left - r),
                std::min(w, std::min(left + cols - 1, w - 1) + r)};
}

// The forms: `automatic` runs the one of the process-wide kernel form (omb::platform::cpu).
enum class Kernel { automatic, portable, avx2, avx512 };
bool available(Kernel kernel);  // automatic and portable always; avx2 with AVX2/FMA/F16C; avx512 with AVX-512 (F, BW, DQ, VL)

// Dense BF16 bits: q [B, Hq, h*w, 64], k and v [B, Hkv, planes*h*w, 64], y like q.
struct Buffers {
  const std::uint16_t* q;
  const std::uint16_t* k;
  const std::uint16_t* v;
  std::uint16_t* y;
};

// One threadgroup: the 8 x 8 query block `block` (row-major over ceil(h/8) x ceil(w/8) blocks) of
// query head `head` of batch item `batch`. Writes only y entries of queries inside the grid.
void run_threadgroup(const Buffers& buffers, const Geometry& geometry, std::uint64_t block,
                     std::uint64_t head, std::uint64_t batch, Kernel kernel);

// The whole operation over contiguous BF16 tensors with a chosen path (tests and benchmarks).
at::Tensor run(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, int h, int w, bool condition,
               Kernel kernel);

// Plain reference: each query on its own, following the GPU kernel's steps literally.
at::Tensor reference(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, int h, int w,
                     bool condition);

}  // namespace bx::detail::local_attention
