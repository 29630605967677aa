// Layer primitives shared by the Wan model and the Flash decoder: projections by layer name
// (`linear`, `linear_gelu`, `linear_shared`), the 2-D convolution summed in float (`float_conv2d`),
// the two normalisations (`rms`, `layernorm`) and scaled-dot-product attention with grouped
// key/value heads, an optional mask callback and query chunking (`attention`).
//
// A projection takes one of three paths from what the checkpoint holds under the layer's name: an
// INT8 ConvRot layer of a Wan checkpoint (Hadamard-rotated weights with per-row scales; the INT8
// TensorOps kernels when the store chose them, else the rotation fall-back on the weight-only INT8
// product), an INT8 weight-only layer (`name.weight_scale` present), or a floating linear layer.
//
// Free functions; they run on the caller's thread (their kernels on libtorch's intra-op threads)
// and return new tensors. A bx::Weights is used by one thread at a time.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "native/braxen/layers/weights.h"
#include "native/common/export.h"

namespace bx {

// x [..., K] to y [..., N] through layer `name` (runtime names for the Wan kinds).
OMB_EXPORT at::Tensor linear(const at::Tensor& x, const Weights& weights, const std::string& name);

// The projection followed by GELU with the tanh approximation (fused on the TensorOps path).
OMB_EXPORT at::Tensor linear_gelu(const at::Tensor& x, const Weights& weights,
                                  const std::string& name);

// Several projections of the same input, one result per name in order. When every name is a
// ConvRot layer the activation is rotated (and on the TensorOps path quantised) once for all.
OMB_EXPORT std::vector<at::Tensor> linear_shared(const at::Tensor& x, const Weights& weights,
                                                 const std::vector<std::string>& names);

// conv2d(x, weight, bias, stride, padding, dilation 1, groups 1) with every sum formed in float32 and
// rounded once to x's type, as the device's BF16 and FP16 convolutions do. (libtorch's own BF16
// convolution on a processor without AVX-512 rounds each partial sum to BF16, an error that grows
// with the square root of the input channels times the kernel area.) The bias may be undefined.
OMB_EXPORT at::Tensor float_conv2d(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                                   std::int64_t stride, std::int64_t padding);

// RMS norm over the last dimension; the weight is used as given (libtorch's type promotion).
OMB_EXPORT at::Tensor rms(const at::Tensor& x, const at::Tensor& weight, double eps);

// Layer norm over the last dimension; a defined weight or bias is first converted to x's type, an
// undefined one is absent.
OMB_EXPORT at::Tensor layernorm(const at::Tensor& x, const at::Tensor& weight,
                                const at::Tensor& bias, double eps);

// Returns the mask of query rows [start, end): a boolean (true: attend) or additive tensor
// broadcastable to [B, Hq, end - start, Lk].
using AttentionMask = std::function<at::Tensor(std::int64_t start, std::int64_t end)>;

// softmax(q k^T / sqrt(D) + mask) v for q [B, Hq, Lq, D] and k, v [B or 1, Hk, Lk, D]; query head h
// uses key/value head h / (Hq / Hk). Without a mask the whole query runs at once; with one, query
// rows go in chunks of `chunk`, the mask asked for each chunk in order. Result [B, Hq, Lq, D] in
// q's type. Fails with the libtorch check "Invalid grouped heads / 注意力分组无效" when Hk is 0 or
// does not divide Hq, and "Invalid attention chunk / 注意力分块无效" when chunk < 1, before any
// work.
OMB_EXPORT at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                const AttentionMask& mask, std::int64_t chunk);

}  // namespace bx
