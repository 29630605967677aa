// The CPU body of the Metal kernel flash_tensorops_window (the Flash decoder's windowed attention
// over separate key/value planes), in portable, AVX2 and AVX-512 forms and a plain per-query reference.
//
// One threadgroup serves 4 token rows by 8 token columns of queries (32 slots, slot = row * 8 +
// column) of one query head of one batch item. Per plane, the union of the 32 queries' windows is
// flattened row by row and walked in tiles of 64 keys. Numbers, as the tensor-ops kernel produces
// them: BF16 queries, keys and values staged as half; each score is the sum of the exact half
// products in channel order, in float, times 0.125; an online softmax per tile over the selected
// keys (running maximum from minus infinity; the correction is 1 when the tile selects nothing for
// the query, 0 when the query had no maximum yet, else exp(old - new)); probabilities exp(logit -
// new) in float for the running sum (each lane adds its keys j and j + 32, then a tree over the 32
// lanes: j + 16, 8, 4, 2, 1) and rounded to half for the product with the half values, which is
// summed in key order after the output has been multiplied by the correction; the output divided
// by the float sum and rounded to BF16 (nearest, ties to even). `exp` is the kernels' exponential
// (kernel_exp.h). The optimised paths skip the keys and query rows a tile does not select (their
// probabilities are zero), except in a tile holding a value that is infinite or NaN as half, where
// a zero probability must still turn the output into NaN; that changes no bit (bar the sign of an
// output whose every product underflowed to zero).
//
// Functions over caller-owned memory; any thread. A StagedPlanes belongs to one thread while it
// stages, and is read by any number of threads after.
#pragma once

#include "native/braxen/flash/flash.h"
#include "native/braxen/flash/local_attention_kernel.h"

#include <ATen/ATen.h>
#include <c10/util/ArrayRef.h>

#include <cstdint>
#include <vector>

namespace bx::detail::flash_tensorops {

// The kernel's constant record (buffer index 2): h, w, planes, query_heads, kv_heads, condition,
// six 32-bit fields with the meanings of the local attention kernel's record.
using FlashGeometry = local_attention::Geometry;

constexpr int kQueryRows = 4;     // token rows of queries per threadgroup
constexpr int kQueryColumns = 8;  // token columns of queries per threadgroup
constexpr int kSlots = kQueryRows * kQueryColumns;
constexpr int kTileKeys = 64;
constexpr int kHeadDim = 64;
constexpr int kMaxPlanes = 4;

using local_attention::radius;  // the window radius of a plane

// Threadgroups along x: one per tile of 4 token rows by 8 token columns, row-major.
inline std::uint64_t tiles_of(std::uint64_t h, std::uint64_t w) {
  return ((w + kQueryColumns - 1) / kQueryColumns) * ((h + kQueryRows - 1) / kQueryRows);
}

// The form a call runs: automatic follows the process-wide kernel form (native/platform/cpu_form.h);
// the others name one (tests and benchmarks).
enum class Kernel { automatic, portable, avx2, avx512 };
bool available(Kernel kernel);  // whether this processor runs the kernel's instructions

// Dense BF16 bits: q and y [B, Hq, h*w, 64]; the keys and values of plane p [B, Hkv, h*w, 64]
// (only planes below the geometry's count are read).
struct Buffers {
  const std::uint16_t* q = nullptr;
  std::uint16_t* y = nullptr;
  const std::uint16_t* k[kMaxPlanes] = {};
  const std::uint16_t* v[kMaxPlanes] = {};
};

// The key and value planes of one dispatch as every threadgroup stages them (BF16 to half),
// converted once for the whole dispatch instead of once per tile that reads them, with a flag per
// value row holding a value that is not finite as half. Kept as half bits, which a tile widens to
// float: a threadgroup reads its windows from memory shared with every other core, and floats
// would double those bytes (the planes of a 1080p frame would no longer fit the last-level cache).
// Reusable: staging again into the same object keeps its memory (fresh pages cost more than the
// conversion).
class StagedPlanes {
 public:
  // Stages the planes the geometry counts, for `batches` batch items, rows spread with
  // at::parallel_for. Reads every key and value of those planes once.
  void stage(const Buffers& buffers, const FlashGeometry& geometry, std::uint64_t batches, Kernel kernel);

  // Staged key or value of plane p at `row` (half bits): (batch item x kv heads + kv head) x tokens
  // + token.
  const std::uint16_t* key(std::uint32_t p, std::uint64_t row) const { return base(p, 0) + row * kHeadDim; }
  const std::uint16_t* value(std::uint32_t p, std::uint64_t row) const { return base(p, 1) + row * kHeadDim; }
  bool value_special(std::uint32_t p, std::uint64_t row) const { return special_[p * rows_ + row] != 0; }

 private:
  const std::uint16_t* base(std::uint32_t p, int which) const {
    return data_ + (2 * p + which) * rows_ * kHeadDim;
  }
  std::vector<std::uint16_t> storage_;
  std::uint16_t* data_ = nullptr;     // storage_ from its first 64-byte boundary
  std::vector<std::uint8_t> special_; // per plane and value row
  std::uint64_t rows_ = 0;            // rows of one plane: batches x kv heads x tokens
};

// One threadgroup: query tile `tile` (see tiles_of) of query head `head` of batch item `batch`, over
// the planes `staged` holds for the same buffers and geometry. Writes only the y entries of queries
// inside the grid.
void run_threadgroup(const Buffers& buffers, const StagedPlanes& staged, const FlashGeometry& geometry,
                     std::uint64_t tile, std::uint64_t head, std::uint64_t batch, Kernel kernel);

// The whole operation over BF16 tensors (made contiguous) with a chosen path, threadgroups spread
// with at::parallel_for (tests and benchmarks): q [B, Hq, h*w, 64], 1 to 4 planes.
at::Tensor run(const at::Tensor& q, c10::ArrayRef<FlashKV> planes, int h, int w, bool condition, Kernel kernel);

// Plain reference: each query on its own, following the kernel's steps literally.
at::Tensor reference(const at::Tensor& q, c10::ArrayRef<FlashKV> planes, int h, int w, bool condition);

}  // namespace bx::detail::flash_tensorops
