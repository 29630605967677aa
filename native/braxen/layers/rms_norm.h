// RMS normalisation, which libtorch 1.13 lacks (at::rms_norm).
//
// Over the trailing `normalized_shape` dimensions of x: r = 1 / sqrt(mean(x^2) + eps), with the
// squares summed in float32 (double for double input); y = x * r rounded to x's type; then, with a
// weight, y times the weight in libtorch's type promotion (a BF16 input with a float32 weight gives
// float32). Stateless; any thread may call these functions.
#pragma once

#include <ATen/ATen.h>

namespace bx::detail {

// x of any floating type; weight undefined or of normalized_shape. Shape errors are libtorch check
// failures raised before any work. Runs the kernel form the processor choice names
// (native/platform/cpu_form.h); every form gives the same bits.
at::Tensor rms_norm(const at::Tensor& x, at::IntArrayRef normalized_shape, const at::Tensor& weight,
                    double eps);

// The same normalisation composed of libtorch operations (the reference the kernels are tested
// against; it also serves types the kernels do not take).
at::Tensor rms_norm_reference(const at::Tensor& x, at::IntArrayRef normalized_shape,
                              const at::Tensor& weight, double eps);

}  // namespace bx::detail
