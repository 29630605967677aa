// The rotary position embedding of the Wan attention heads: channel pairs (2i, 2i + 1) of every
// 128-wide head turned by the angles of a float32 cosine/sine table built by `rope`
// (wan_positions.h). The products are formed in float32 and the result rounded to the input's
// dtype, as libtorch's composed operations do; the BF16 kernel gives the same bits.
//
// Stateless; any thread. The kernel runs on libtorch's intra-op threads.
#pragma once

#include "native/common/export.h"

#include <ATen/ATen.h>

#include <utility>

namespace bx::detail {

// Rotary cosine and sine tables, float32 [1, 1, N, 64].
using RotaryTable = std::pair<at::Tensor, at::Tensor>;

// t [B, H, N, 128] -> the rotated tensor, contiguous, in t's dtype. BF16 input with contiguous
// tables of N rows runs the kernel; anything else runs rotate_reference.
OMB_EXPORT at::Tensor rotate(const at::Tensor& t, const RotaryTable& table);

// The same composed of libtorch operations: a = t[..., 0::2], b = t[..., 1::2];
// stack([a * cos - b * sin, a * sin + b * cos], -1) flattened, converted to t's dtype.
OMB_EXPORT at::Tensor rotate_reference(const at::Tensor& t, const RotaryTable& table);

}  // namespace bx::detail
