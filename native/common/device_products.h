// The device's arithmetic for BF16 and FP16 matrix products and convolutions, on the CPU: every
// product sums in float32 and its result is rounded once to the operands' type, as the GPU's
// matrix units do. libtorch 1.13's own CPU kernels for these types either fall to a plain loop that
// rounds each partial sum to BF16 (processors without AVX-512) or lack FP16 altogether.
//
// While the engine library is loaded, libtorch's CPU kernels of mm, addmm, bmm, baddbmm, mv, addmv,
// dot, linear and _convolution take this path for BF16 and FP16 operands (other types, mixed types
// and other devices go to libtorch's kernels unchanged), so the engine's own code and every product
// inside the TorchScript graphs it loads sum the same way. A product widens its operands to float32
// in blocks (at most 64 MiB of each operand in float32 at a time), multiplies them with the float32
// GEMM and rounds the float32 result, with bias or addend already added, once.
//
// Any thread may call these functions; `set_device_products` is a test switch, flipped only while no
// product runs.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>

#include "native/common/export.h"

namespace omb {

// out[b] = beta * addend[b] + alpha * (a[b] @ m[b]) for a [B, M, K] and m [B, K, N], both BF16 or both
// FP16, with any strides; `addend` is undefined or a tensor of the same type broadcastable to
// [B, M, N] (ignored when beta is 0); out [B, M, N] of the same type, any strides. Summed in float32
// and rounded once into out.
OMB_EXPORT void reduced_product_into(at::Tensor& out, const at::Tensor& a, const at::Tensor& m,
                                     const at::Tensor& addend, double beta, double alpha);

// Whether BF16 and FP16 products take the device's arithmetic (true, the default) or libtorch's own
// CPU kernels (false: a test switch that shows what the engine would compute without it).
OMB_EXPORT bool device_products();
OMB_EXPORT void set_device_products(bool enabled);

// float32 values rounded once into dst (BF16 or FP16, same shape, any strides): nearest with ties to
// even, BF16 NaN to 0x7FC0, FP16 NaN to the quiet NaN 0x7E00 with its sign, FP16 past 65504 and its
// rounding margin to infinity, subnormals kept. `src` is float32 of dst's shape.
OMB_EXPORT void round_float_into(const at::Tensor& src, at::Tensor& dst);

}  // namespace omb
