// The Flash decoder's layer functions, shared by the frame decoder and the group decoder: convolution
// and RMS norm by checkpoint name, the rotary tables of a token grid and their application, the
// attention projections of a block, the windowed attention over up to four planes and the rest of a
// block (output projection and gated feed-forward network).
//
// Free functions over tensors (BF16 on the compute device unless stated); they keep no state and run on
// the caller's thread. Failures of the weights, the layers, the kernels and libtorch propagate.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bx {
class Weights;
class Hybrid;
}  // namespace bx

namespace bx::detail::flash {

inline constexpr std::int64_t kHidden = 512;
inline constexpr std::int64_t kQueryHeads = 8;
inline constexpr std::int64_t kKvHeads = 2;
inline constexpr std::int64_t kHeadDim = 64;
inline constexpr double kNormEps = 1e-5;

using Rope = std::pair<at::Tensor, at::Tensor>;  // (cos, sin), each [T * h * w, 64]

struct Projected {
  at::Tensor q;  // [B, 8, N, 64]
  at::Tensor k;  // [B, 2, N, 64]
  at::Tensor v;  // [B, 2, N, 64]
};

// 2-D convolution with name + ".weight" and name + ".bias"; the same stride and padding on both axes.
at::Tensor conv(const at::Tensor& x, const Weights& weights, const std::string& name, int stride,
                int padding);

// RMS norm over the last dimension with name + ".weight" and epsilon 1e-5.
at::Tensor norm(const at::Tensor& x, const Weights& weights, const std::string& name);

// Rotary tables of an h x w grid at the given time values, positions ordered by time (in list order),
// then row, then column; 16 channels for time, 24 for the row and 24 for the column. Computed in
// float32 on the CPU, returned in the dtype and on the device of `like`.
Rope rope(const at::Tensor& like, std::int64_t h, std::int64_t w, const std::vector<int>& times);

// Applies a rotary table to x [B, heads, N, 64] (N = the table's rows), in x's dtype: channel pairs
// (2i, 2i + 1) turn by the angle of channel 2i, every product, sum and difference rounded to x's dtype.
// BF16 runs in one pass; other dtypes as libtorch operations.
at::Tensor rotate(const at::Tensor& x, const Rope& table);

// Plain reference of rotate as libtorch operations (the even and odd channels, four products, a
// difference and a sum, interleaved back).
at::Tensor rotate_reference(const at::Tensor& x, const Rope& table);

// The attention projections of a block: query, and either the condition or the frame key and value,
// the keys and values RMS-normed over their 64 channels.
Projected project(const at::Tensor& x, const Weights& weights, const std::string& name, bool condition);

// Window radius of plane p: 24 for the keyframe planes (p < 2) or everywhere for a condition, else 12.
inline std::int64_t window_radius(std::int64_t plane, bool condition) {
  return (plane < 2 || condition) ? 24 : 12;
}

// Window mask of query rows [start, end) of an h x w grid over `planes` key planes of that grid:
// [end - start, planes * h * w] booleans, true where the key may be attended (CPU).
at::Tensor window_mask(std::int64_t start, std::int64_t end, std::int64_t h, std::int64_t w,
                       std::int64_t planes, bool condition);

// Windowed attention of q [B, 8, h*w, 64] over k and v [B, 2, P*h*w, 64]: the query is rotated with
// q_rope and the keys with k_rope, then the Metal window kernel (metal), the hybrid's attention, or the
// masked attention in query chunks runs.
at::Tensor attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const Rope& q_rope,
                  const Rope& k_rope, std::int64_t h, std::int64_t w, bool condition, Hybrid* hybrid,
                  bool metal);

// The gated feed-forward network of a block on the compute device.
at::Tensor feed_forward(const at::Tensor& n, const Weights& weights, const std::string& name);

// The rest of a block: output projection of the attention, residual, then the feed-forward network
// (the hybrid's when it serves it). Returns the block's output tokens [B, N, 512].
at::Tensor finish_block(const at::Tensor& x, const at::Tensor& attention, const Weights& weights,
                        const std::string& name, Hybrid* hybrid);

// "backbone.blocks." followed by the block number.
std::string block_name(int block);

}  // namespace bx::detail::flash
