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

// The product kernels. `automatic` picks the fastest one this processor runs.
enum class W8Kernel { automatic, portable, avx512_bf16 };

// Whether this processor can run `kernel`.
bool w8_kernel_available(W8Kernel kernel);

// w8_linear with a chosen kernel (for tests and benchmarks).
at::Tensor w8_linear_with(const at::Tensor& x, const at::Tensor& packed,
                          const std::optional<at::Tensor>& bias, W8Kernel kernel);

// Plain reference of the same product: dequantises every weight, sums in double, then rounds the
// sum to float, multiplies by the scale and rounds to BF16 as the kernels do. Checks nothing.
at::Tensor w8_linear_reference(const at::Tensor& x, const at::Tensor& packed,
                               const std::optional<at::Tensor>& bias);

}  // namespace omb::torch_backend
