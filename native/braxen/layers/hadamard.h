// The 256-point Hadamard rotation of the ConvRot layers.
//
// H = kron(H4, H4, H4, H4) / 16 with H4 rows [1, 1, 1, -1], [1, 1, -1, 1], [1, -1, 1, 1],
// [-1, 1, 1, 1]: a symmetric, orthonormal 256 x 256 matrix. The matrix itself is a process-wide
// constant built on first use; the rotation runs as a radix-4 fast Walsh-Hadamard transform (four
// butterfly stages and one exact scaling by 1/16) that computes the same product in float32.
// Any thread may call these functions.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>

namespace bx::detail {

constexpr std::int64_t kHadamardSize = 256;

// H as a float32 CPU tensor [256, 256] (row-major), built once per process under a thread-safe
// static initialisation.
const at::Tensor& hadamard_matrix();

// Every consecutive group of 256 values along x's last dimension multiplied by H, computed in
// float32 and rounded to x's type. x: BF16, FP16 or float32 (other floating types go through the
// matrix form) whose last size is a multiple of 256. Returns a new dense tensor of x's shape, type
// and device. Runs the kernel form the processor choice names (native/platform/cpu_form.h); every
// form gives the same bits.
at::Tensor hadamard_rotate(const at::Tensor& x);

// The groups of one BF16 buffer (`groups` x 256 values) rotated into `out` by the fast kernel:
// the same bits as hadamard_rotate, without tensors (for kernels that rotate a row at a time).
void hadamard_rotate_bf16(const c10::BFloat16* in, c10::BFloat16* out, std::int64_t groups);

// The plain matrix form of the same rotation: (x as float32 viewed [-1, 256]) times H, back to x's
// shape and type.
at::Tensor hadamard_rotate_reference(const at::Tensor& x);

}  // namespace bx::detail
