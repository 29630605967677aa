// The W8 linear layer: BF16 activations times 8-bit integer weights with one BF16 scale per output
// row, all packed into one BF16 container [N, K/2 + 1] (N x K signed bytes, row-major, then N BF16
// row scales). Graph packages call it as the TorchScript operator qdnx_demo::w8linear, which loading
// the library registers.
//
// Stateless and reentrant: any thread may call it. The product runs on libtorch's intra-op threads.
#pragma once

#include "native/common/export.h"

#include <ATen/ATen.h>

#include <optional>

namespace omb::torch_backend {

// result[..., n] = (sum over k of x[..., k] * weight[n, k]) * scale[n] (+ bias[n]), in BF16.
// x: BF16 activations on the compute device whose last dimension is K (even); packed: the container
// above on x's device, contiguous; bias: optional BF16 vector of N. Fails with a c10::Error naming
// the first argument that does not fit, before computing anything.
OMB_EXPORT at::Tensor w8_linear(const at::Tensor& x, const at::Tensor& packed,
                                const std::optional<at::Tensor>& bias);

// The INT8-weight product under w8_linear, shared with the video pipeline's weight-only layers:
// out[m, n] = (sum over k of rows[m, k] * weight[n, k]) * scales[n], summed in float and rounded to
// rows' type; with a bias, plus bias[n] in float, rounded again.
// rows: dense [M, K] of BF16, FP16 or float32 on the compute device; weight: dense int8 [N, K];
// scales: dense float32 [N]; bias: undefined, or dense [N] of rows' type. Returns a new [M, N]
// tensor of rows' type. Checks nothing (its callers do). Runs the kernel form the processor choice
// names (native/platform/cpu_form.h); a form that cannot take the problem hands it to the next lower
// one.
at::Tensor int8_weight_product(const at::Tensor& rows, const at::Tensor& weight,
                               const at::Tensor& scales, const at::Tensor& bias);

// Plain reference of int8_weight_product: sums in double, then rounds the sum to float, multiplies
// by the scale and rounds as the kernels do. Checks nothing.
at::Tensor int8_weight_product_reference(const at::Tensor& rows, const at::Tensor& weight,
                                         const at::Tensor& scales, const at::Tensor& bias);

// Plain reference of w8_linear (the reference product over the container's views). Checks nothing.
at::Tensor w8_linear_reference(const at::Tensor& x, const at::Tensor& packed,
                               const std::optional<at::Tensor>& bias);

}  // namespace omb::torch_backend
