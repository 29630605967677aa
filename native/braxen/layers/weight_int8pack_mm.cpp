// Checks and conversions around the shared INT8-weight product kernels.
#include "native/braxen/layers/weight_int8pack_mm.h"

#include "native/common/w8_linear.h"

namespace bx::detail {

// Validates shapes, types and devices first, then hands dense row-major tensors to the shared
// kernel, and adds the bias afterwards only if the kernel could not take it.
at::Tensor weight_int8pack_mm(const at::Tensor& x, const at::Tensor& w, const at::Tensor& scales,
                              const at::Tensor& bias) {
  TORCH_CHECK(x.dim() == 2, "weight_int8pack_mm: expected x to be a 2-D tensor, got ", x.dim(),
              "-D");
  const at::ScalarType type = x.scalar_type();
  TORCH_CHECK(type == at::kBFloat16 || type == at::kHalf || type == at::kFloat,
              "weight_int8pack_mm: expected x of BFloat16, Half or Float, got ", type);
  TORCH_CHECK(w.dim() == 2 && w.scalar_type() == at::kChar,
              "weight_int8pack_mm: expected w to be a 2-D int8 tensor");
  // Read only after both rank checks, since size(1) of a 1-D tensor would raise libtorch's own
  // index error. With x [4, 512] and w [128, 512], K is 512 and N is 128, so 128 scales are
  // required.
  const std::int64_t K = x.size(1), N = w.size(0);
  TORCH_CHECK(w.size(1) == K, "weight_int8pack_mm: w has ", w.size(1), " columns, x has ", K);
  TORCH_CHECK(scales.defined() && at::isFloatingType(scales.scalar_type()) && scales.numel() == N,
              "weight_int8pack_mm: expected ", N, " floating scales");
  TORCH_CHECK(w.device() == x.device() && scales.device() == x.device(),
              "weight_int8pack_mm: x, w and scales must be on one device");
  // A mismatch here is no error: it sends the bias to the separate addition below.
  const bool fused_bias = bias.defined() && bias.scalar_type() == type && bias.dim() == 1 &&
                          bias.size(0) == N && bias.device() == x.device();
  // The scales take the activations' type first, as the product's own arithmetic would.
  const at::Tensor s = scales.reshape({N}).to(type).to(at::kFloat).contiguous();
  at::Tensor out = omb::torch_backend::int8_weight_product(
      x.contiguous(), w.contiguous(), s, fused_bias ? bias.contiguous() : at::Tensor());
  // Ordinary broadcasting and type promotion apply here: a 1-D Float bias on BF16 activations
  // makes the result Float.
  if (bias.defined() && !fused_bias) out = out + bias;
  return out;
}

}  // namespace bx::detail
