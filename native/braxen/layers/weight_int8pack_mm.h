// The INT8-weight matrix product that libtorch 1.13 lacks (at::_weight_int8pack_mm), computed by
// the engine's W8 kernels (native/torch/w8_linear). Stateless; any thread may call it.
#pragma once

#include <ATen/ATen.h>

namespace bx::detail {

// out[m, n] = (sum over k of x[m, k] * w[n, k]) * scales[n], summed in float32 and rounded to x's
// type; with a bias, plus bias[n], rounded again (the numbers of a separate addition).
// x: [M, K] of BF16, FP16 or float32; w: int8 [N, K]; scales: any floating tensor of N elements
// ([N] or [N, 1]), first converted to x's type; bias: undefined, or [N] (added by libtorch when its
// type differs from x's). All on x's device. Argument errors are libtorch check failures raised
// before any work.
at::Tensor weight_int8pack_mm(const at::Tensor& x, const at::Tensor& w, const at::Tensor& scales,
                              const at::Tensor& bias = at::Tensor());

}  // namespace bx::detail
