// Internals of the layer primitives (layers.h) that tests and sibling files reach: the ConvRot
// projection paths and the activation rotation of the fall-back. Same threading rules as layers.h.
#pragma once

#include <ATen/ATen.h>

#include <string>
#include <vector>

#include "native/braxen/layers/weights.h"

namespace bx::detail {

// True exactly when the checkpoint is a Wan kind and its header holds `name` + ".comfy_quant".
bool is_convrot_projection(const Weights& weights, const std::string& name);

// The ConvRot projections `names` of one input x [..., K], each [..., N] (then tanh GELU when
// `gelu`). On the TensorOps path (the store chose it, x is BF16 and fits the kernels) x is rotated
// and quantised once and the store's counters record it; otherwise x is rotated once and every
// layer runs the weight-only INT8 product with its scales in x's type, plus its bias.
std::vector<at::Tensor> convrot_linears(const at::Tensor& x, const Weights& weights,
                                        const std::vector<std::string>& names, bool gelu);

// The fall-back's rotation: every group of 256 features of x2 [M, K] times the Hadamard matrix, in
// float32, rounded back to x2's type.
at::Tensor rotate_convrot(const at::Tensor& x2);

}  // namespace bx::detail
