// RMS normalisation kernels.
//
// Each row is reduced by 16 partial sums (element k of the row goes to sum k mod 16), folded in a
// fixed tree (8, 4, 2, 1, see rms_norm_forms.h); every form keeps that order and the rounding
// steps, so they give the same bits. The portable form (here) takes BF16, FP16 and float32 input
// and output; the AVX2 and AVX-512 forms (rms_norm_avx2.cpp, rms_norm_avx512.cpp), chosen by the
// process-wide kernel form, take BF16 in and out (the model's case) and leave anything else to the
// portable one. Rows are spread over libtorch's intra-op threads.
#include "native/braxen/layers/rms_norm.h"

#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "native/braxen/layers/rms_norm_forms.h"
#include "native/platform/cpu_form.h"

namespace bx::detail {
namespace {

using rms_forms::fold;
using rms_forms::inverse_rms;
using rms_forms::kLanes;
using rms_forms::Row;

template <typename X, typename O>
void row_portable(const X* x, const float* weight, O* out, const Row& row) {
  float sums[kLanes] = {};
  for (std::int64_t k = 0; k < row.n; ++k) {
    const float v = static_cast<float>(x[k]);
    sums[k % kLanes] += v * v;
  }
  const float r = inverse_rms(fold(sums), row);
  for (std::int64_t k = 0; k < row.n; ++k) {
    const float y = static_cast<float>(X(static_cast<float>(x[k]) * r));
    out[k] = O(weight != nullptr ? y * weight[k] : y);
  }
}

// One BF16 row in the form the processor choice names.
void row_bf16(const c10::BFloat16* x, const float* weight, c10::BFloat16* out, const Row& row) {
#if defined(__x86_64__)
  namespace cpu = omb::platform::cpu;
  if (cpu::use(cpu::Form::avx512)) return rms_forms::row_avx512(x, weight, out, row);
  if (cpu::use(cpu::Form::avx2)) return rms_forms::row_avx2(x, weight, out, row);
#endif
  row_portable(x, weight, out, row);
}

bool kernel_type(at::ScalarType type) {
  return type == at::kBFloat16 || type == at::kHalf || type == at::kFloat;
}

// Calls f with a null pointer of `type`'s element type (one of the kernel types).
template <typename F>
void with_type(at::ScalarType type, F&& f) {
  if (type == at::kBFloat16) {
    f(static_cast<c10::BFloat16*>(nullptr));
  } else if (type == at::kHalf) {
    f(static_cast<c10::Half*>(nullptr));
  } else {
    f(static_cast<float*>(nullptr));
  }
}

void check_shapes(const at::Tensor& x, at::IntArrayRef normalized_shape, const at::Tensor& weight) {
  const auto dims = static_cast<std::int64_t>(normalized_shape.size());
  TORCH_CHECK(dims >= 1, "rms_norm: normalized_shape must have at least one dimension");
  TORCH_CHECK(x.dim() >= dims && x.sizes().slice(x.dim() - dims).equals(normalized_shape),
              "rms_norm: given normalized_shape=", normalized_shape,
              ", expected input with shape [*, ", normalized_shape, "], but got input of size ",
              x.sizes());
  TORCH_CHECK(!weight.defined() || weight.sizes().equals(normalized_shape),
              "rms_norm: expected weight of shape ", normalized_shape, ", but got ",
              weight.sizes());
  TORCH_CHECK(at::isFloatingType(x.scalar_type()), "rms_norm: expected a floating input, got ",
              x.scalar_type());
}

}  // namespace

at::Tensor rms_norm(const at::Tensor& x, at::IntArrayRef normalized_shape, const at::Tensor& weight,
                    double eps) {
  check_shapes(x, normalized_shape, weight);
  const at::ScalarType out_type =
      weight.defined() ? at::promote_types(x.scalar_type(), weight.scalar_type()) : x.scalar_type();
  if (!kernel_type(x.scalar_type()) || !kernel_type(out_type) ||
      (weight.defined() && weight.device() != x.device())) {
    return rms_norm_reference(x, normalized_shape, weight, eps);
  }
  const Row row{c10::multiply_integers(normalized_shape), static_cast<float>(eps)};
  const at::Tensor in = x.contiguous();
  const at::Tensor w = weight.defined() ? weight.to(at::kFloat).contiguous() : at::Tensor();
  at::Tensor out =
      at::empty(x.sizes(), x.options().dtype(out_type).memory_format(at::MemoryFormat::Contiguous));
  const std::int64_t rows = row.n == 0 ? 0 : x.numel() / row.n;
  const float* wp = w.defined() ? w.data_ptr<float>() : nullptr;
  with_type(x.scalar_type(), [&](auto* xtag) {
    using X = std::remove_pointer_t<decltype(xtag)>;
    with_type(out_type, [&](auto* otag) {
      using O = std::remove_pointer_t<decltype(otag)>;
      const X* source = static_cast<const X*>(in.data_ptr());
      O* target = static_cast<O*>(out.data_ptr());
      const std::int64_t grain =
          std::max<std::int64_t>(1, 32768 / std::max<std::int64_t>(row.n, 1));
      at::parallel_for(0, rows, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
          if constexpr (std::is_same_v<X, c10::BFloat16> && std::is_same_v<O, c10::BFloat16>) {
            row_bf16(source + i * row.n, wp, target + i * row.n, row);
          } else {
            row_portable(source + i * row.n, wp, target + i * row.n, row);
          }
        }
      });
    });
  });
  return out;
}

at::Tensor rms_norm_reference(const at::Tensor& x, at::IntArrayRef normalized_shape,
                              const at::Tensor& weight, double eps) {
  check_shapes(x, normalized_shape, weight);
  const at::ScalarType opmath = x.scalar_type() == at::kDouble ? at::kDouble : at::kFloat;
  std::vector<std::int64_t> dims;
  for (std::int64_t d = x.dim() - static_cast<std::int64_t>(normalized_shape.size()); d < x.dim();
       ++d)
    dims.push_back(d);
  const at::Tensor xf = x.to(opmath);
  const at::Tensor r = at::rsqrt(xf.pow(2).mean(dims, /*keepdim=*/true) + eps);
  const at::Tensor y = (xf * r).to(x.scalar_type());
  return weight.defined() ? y * weight : y;
}

}  // namespace bx::detail
