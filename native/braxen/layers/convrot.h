// INT8 ConvRot projections on the TensorOps kernels: one activation rotated by the 256-point
// Hadamard transform and quantised to INT8 per row (`ConvRotRows`), shared by every layer that reads
// it, then multiplied by each layer's INT8 weights with the bias (and optionally tanh GELU) fused.
//
// The kernels are compiled (through the Metal stand-in) once per process, on the first availability
// or size query or the first call. Before macOS 26.4, without the MPS device or an Apple10-family
// GPU nothing is built and nothing said; a failed build prints one line on standard error and keeps
// the INT8 path off for the process, so every ConvRot layer takes the weight-only INT8 fall-back.
// Any thread may call these functions; the work is encoded on the MPS stream's serial queue.
#pragma once

#include "native/common/export.h"

#include <ATen/ATen.h>

#include <cstdint>

namespace bx {

// The rotated, quantised rows of one activation [M, K]; R is M rounded up to a multiple of 32 when
// M <= 64, else to a multiple of 128.
struct ConvRotRows {
  at::Tensor codes;       // int8 [R, K] on the activation's device; rows past `rows` are zero
  at::Tensor scales;      // float32 [R]; rows past `rows` hold 1.0
  std::int64_t rows = 0;  // the activation's real row count M
};

// macOS 26.4 or later (checked first), the MPS device available, and its GPU of the Apple10 family.
OMB_EXPORT bool tensorops_hardware_available();

// Whether the INT8 TensorOps kernels can run at all (their pipelines built, with threadgroup memory
// for the rotation of a 14336-column activation).
OMB_EXPORT bool tensorops_int8_available();

// Whether an activation of `rows` x `cols` can take the INT8 kernels (1 <= rows <= 65535, cols a
// positive multiple of 512 that the rotation's scratch memory holds).
OMB_EXPORT bool convrot_int8_fits(std::int64_t rows, std::int64_t cols);

// Rotates and quantises x (BF16 [M, K] on the device, contiguous, fitting as above) once for several
// projections. Anything else: "Unsupported Braxen ConvRot TensorOps activation".
OMB_EXPORT ConvRotRows prepare_convrot_int8(const at::Tensor& x);

// rows x w^T with int32 accumulation, scaled by the row and weight scales, plus bias (then tanh GELU
// when `gelu`): BF16 [M, N] for w int8 [N, K] (N a positive multiple of 128), w_scales float32 [N],
// bias BF16 [N], all contiguous on the device; anything else: "Unsupported Braxen ConvRot TensorOps
// weight". `rows` must come from prepare_convrot_int8.
OMB_EXPORT at::Tensor project_int8(const ConvRotRows& rows, const at::Tensor& w,
                                   const at::Tensor& w_scales, const at::Tensor& bias, bool gelu);

}  // namespace bx
