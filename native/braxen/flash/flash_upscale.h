// Image operations of the Flash decoder that libtorch lacks or computes inexactly in BF16: replication
// padding at the bottom and right of a frame, and the bicubic enlargement computed in float32 with
// libtorch's arithmetic and rounded once to the frame's dtype.
//
// Free functions over [B, C, H, W] tensors; any thread may call them.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>

namespace bx::detail {

// x padded with copies of its last row (pad_bottom rows) and last column (pad_right columns), in x's
// dtype. Returns x itself when both are zero.
at::Tensor replicate_pad(const at::Tensor& x, std::int64_t pad_bottom, std::int64_t pad_right);

// Bicubic enlargement of x to out_h x out_w (align_corners false, no explicit scale factors, A = -0.75,
// border taps clamped) in float32, rounded once to x's dtype.
at::Tensor bicubic_upscale(const at::Tensor& x, std::int64_t out_h, std::int64_t out_w);

// Plain reference of bicubic_upscale: libtorch's float32 bicubic of x, rounded to x's dtype.
at::Tensor bicubic_upscale_reference(const at::Tensor& x, std::int64_t out_h, std::int64_t out_w);

}  // namespace bx::detail
