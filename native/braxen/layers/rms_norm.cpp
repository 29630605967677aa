// RMS normalisation kernels.
//
// Each row is reduced by 16 partial sums (element k of the row goes to sum k mod 16), folded in a
// fixed tree (8, 4, 2, 1); both kernels keep that order and the rounding steps, so they give the
// same bits. The portable kernel takes BF16, FP16 and float32 input and output; the AVX-512 kernel
// takes BF16 in and out (the model's case) and hands anything else to the portable one. Rows are
// spread over libtorch's intra-op threads.
#include "native/braxen/layers/rms_norm.h"

#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "native/common/avx512.h"

namespace bx::detail {
namespace {

constexpr int kLanes = 16;

// One row: x[n] in, out[n] out, weight[n] as float or null.
struct Row {
  std::int64_t n;
  float eps;
};

inline float fold(float (&sums)[kLanes]) {
  for (int width = kLanes / 2; width >= 1; width /= 2) {
    for (int i = 0; i < width; ++i) sums[i] += sums[i + width];
  }
  return sums[0];
}

inline float inverse_rms(float sum_of_squares, const Row& row) {
  const float mean = sum_of_squares / static_cast<float>(row.n);
  return 1.0f / std::sqrt(mean + row.eps);
}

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

#if defined(__x86_64__)
using omb::simd::avx512_supported;
using omb::simd::bf16_bits;
using omb::simd::bf16_load;
using omb::simd::low_mask16;

// 16 floats rounded to BF16 (as c10::BFloat16 rounds), kept as floats.
OMB_AVX512 inline __m512 rounded(__m512 v) { return omb::simd::float_from_bf16_bits(bf16_bits(v)); }

OMB_AVX512 void row_avx512(const c10::BFloat16* x, const float* weight, c10::BFloat16* out,
                           const Row& row) {
  __m512 acc = _mm512_setzero_ps();
  for (std::int64_t k = 0; k < row.n; k += kLanes) {
    const __m512 v = bf16_load(x + k, low_mask16(row.n - k));
    acc = _mm512_add_ps(acc, _mm512_mul_ps(v, v));
  }
  float sums[kLanes];
  _mm512_storeu_ps(sums, acc);
  const __m512 r = _mm512_set1_ps(inverse_rms(fold(sums), row));
  for (std::int64_t k = 0; k < row.n; k += kLanes) {
    const __mmask16 mask = low_mask16(row.n - k);
    __m512 y = rounded(_mm512_mul_ps(bf16_load(x + k, mask), r));
    if (weight != nullptr) y = _mm512_mul_ps(y, _mm512_maskz_loadu_ps(mask, weight + k));
    _mm256_mask_storeu_epi16(out + k, mask, _mm512_cvtepi32_epi16(bf16_bits(y)));
  }
}
#else
bool avx512_supported() { return false; }
void row_avx512(const c10::BFloat16* x, const float* weight, c10::BFloat16* out, const Row& row) {
  row_portable(x, weight, out, row);
}
#endif

RmsKernel resolve(RmsKernel kernel) {
  if (kernel != RmsKernel::automatic) return kernel;
  static const RmsKernel best = avx512_supported() ? RmsKernel::avx512 : RmsKernel::portable;
  return best;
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

bool rms_kernel_available(RmsKernel kernel) {
  return kernel != RmsKernel::avx512 || avx512_supported();
}

at::Tensor rms_norm(const at::Tensor& x, at::IntArrayRef normalized_shape, const at::Tensor& weight,
                    double eps, RmsKernel kernel) {
  check_shapes(x, normalized_shape, weight);
  kernel = resolve(kernel);
  TORCH_CHECK(rms_kernel_available(kernel), "RMS kernel not available on this processor");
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
  const bool vector =
      kernel == RmsKernel::avx512 && x.scalar_type() == at::kBFloat16 && out_type == at::kBFloat16;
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
            if (vector) {
              row_avx512(source + i * row.n, wp, target + i * row.n, row);
              continue;
            }
          }
          row_portable(source + i * row.n, wp, target + i * row.n, row);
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
