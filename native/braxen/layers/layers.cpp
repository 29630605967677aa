// Layer primitives: projection paths by what the checkpoint holds, the normalisations and the
// chunked, masked attention on the engine's fused kernel.
#include "native/braxen/layers/layers.h"

#include <algorithm>
#include <cmath>

#include "native/braxen/layers/convrot.h"
#include "native/braxen/layers/fused_attention.h"
#include "native/braxen/layers/hadamard.h"
#include "native/braxen/layers/layers_detail.h"
#include "native/braxen/layers/rms_norm.h"
#include "native/braxen/layers/weight_int8pack_mm.h"
#include "native/common/device_products.h"

namespace bx {
namespace detail {
namespace {

// The sizes of x with the last replaced by n.
std::vector<std::int64_t> with_last(const at::Tensor& x, std::int64_t n) {
  // Copying the sizes lets a projection flatten its input to two dimensions and later restore the
  // leading ones: [2, 77, 4096] with n = 1536 gives [2, 77, 1536]. x needs at least one dimension,
  // since back() writes to an existing element.
  std::vector<std::int64_t> sizes = x.sizes().vec();
  sizes.back() = n;
  return sizes;
}

at::Tensor gelu_tanh(const at::Tensor& y) { return at::gelu(y, "tanh"); }

}  // namespace

bool is_convrot_projection(const Weights& weights, const std::string& name) {
  return is_wan_checkpoint(weights.kind) && weights.contains(name + ".comfy_quant");
}

at::Tensor rotate_convrot(const at::Tensor& x2) { return hadamard_rotate(x2); }

// The path is chosen once, before the loop, so every name shares the same prepared activation and
// results keep the order of names.
std::vector<at::Tensor> convrot_linears(const at::Tensor& x, const Weights& weights,
                                        const std::vector<std::string>& names, bool gelu) {
  const std::int64_t K = x.size(-1);
  // All leading dimensions collapse into rows, so [2, 512, 1024] becomes [1024, 1024]; the row
  // count is also what convrot_int8_fits judges.
  at::Tensor x2 = x.reshape({-1, K}).contiguous();
  std::vector<at::Tensor> results;
  results.reserve(names.size());
  const bool tensorops = weights.tensorops_int8 && x2.scalar_type() == at::kBFloat16 &&
                         convrot_int8_fits(x2.size(0), K);
  ConvRotRows rows;
  if (tensorops) {
    // On this branch x2 itself stays unrotated; the loop must read rows, not x2.
    rows = prepare_convrot_int8(x2);
    weights.record_int8(names.size(), gelu);
  } else {
    x2 = rotate_convrot(x2);
  }
  for (const std::string& name : names) {
    const at::Tensor w = weights.get(name + ".weight");
    const at::Tensor s = weights.get(name + ".weight_scale").reshape({-1});
    // Unlike in linear(), no contains() test comes before this lookup, so a ConvRot layer is taken
    // to have a bias.
    const at::Tensor b = weights.get(name + ".bias");
    at::Tensor y;
    if (tensorops) {
      y = project_int8(rows, w, s, b, gelu);
    } else {
      y = weight_int8pack_mm(x2, w, s, b);
      // project_int8 receives the gelu flag itself, so the activation is applied here only on the
      // fall-back; moving it below the branch would apply it twice.
      if (gelu) y = gelu_tanh(y);
    }
    results.push_back(y.reshape(with_last(x, w.size(0))));
  }
  return results;
}

}  // namespace detail

at::Tensor linear(const at::Tensor& x, const Weights& weights, const std::string& name) {
  // This test must come before the weight_scale test below: ConvRot layers carry a weight_scale
  // too, and the plain INT8 path would multiply their rotated weights by an unrotated x.
  if (detail::is_convrot_projection(weights, name)) {
    return detail::convrot_linears(x, weights, {name}, /*gelu=*/false).front();
  }
  const bool has_bias = weights.contains(name + ".bias");
  if (weights.contains(name + ".weight_scale")) {
    const at::Tensor w = weights.get(name + ".weight");
    const at::Tensor x2 = x.reshape({-1, x.size(-1)}).contiguous();
    // An undefined tensor stands for a missing bias here, whereas at::linear below takes an empty
    // optional.
    const at::Tensor y =
        detail::weight_int8pack_mm(x2, w, weights.get(name + ".weight_scale"),
                                   has_bias ? weights.get(name + ".bias") : at::Tensor());
    return y.reshape(detail::with_last(x, w.size(0)));
  }
  const c10::optional<at::Tensor> bias =
      has_bias ? c10::optional<at::Tensor>(weights.get(name + ".bias")) : c10::nullopt;
  return at::linear(x, weights.get(name + ".weight"), bias);
}

at::Tensor linear_gelu(const at::Tensor& x, const Weights& weights, const std::string& name) {
  if (detail::is_convrot_projection(weights, name)) {
    return detail::convrot_linears(x, weights, {name}, /*gelu=*/true).front();
  }
  return detail::gelu_tanh(linear(x, weights, name));
}

std::vector<at::Tensor> linear_shared(const at::Tensor& x, const Weights& weights,
                                      const std::vector<std::string>& names) {
  // One name that is not ConvRot sends the whole list through linear(), where each ConvRot layer
  // prepares x again. An empty list counts as all ConvRot on a Wan checkpoint and gives an empty
  // result.
  const bool all_convrot = is_wan_checkpoint(weights.kind) &&
                           std::all_of(names.begin(), names.end(), [&](const std::string& n) {
                             return detail::is_convrot_projection(weights, n);
                           });
  if (all_convrot) return detail::convrot_linears(x, weights, names, /*gelu=*/false);
  std::vector<at::Tensor> results;
  results.reserve(names.size());
  for (const std::string& name : names) results.push_back(linear(x, weights, name));
  return results;
}

at::Tensor float_conv2d(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                        std::int64_t stride, std::int64_t padding) {
  const std::int64_t strides[2] = {stride, stride}, paddings[2] = {padding, padding}, dilation[2] = {1, 1};
  // Double input keeps double precision; every other type is summed in float32.
  const auto widened = [&x](const at::Tensor& t) {
    return x.scalar_type() == at::kDouble ? t.to(at::kDouble) : t.to(at::kFloat);
  };
  const c10::optional<at::Tensor> b = bias.defined() ? c10::optional<at::Tensor>(widened(bias)) : c10::nullopt;
  const at::Tensor sums = at::conv2d(widened(x), widened(weight), b, strides, paddings, dilation, 1);
  // Only BF16 and FP16 need the explicit rounding step below; for float and double the sums
  // already have x's type.
  if (x.scalar_type() != at::kBFloat16 && x.scalar_type() != at::kHalf) return sums.to(x.scalar_type());
  at::Tensor out = at::empty_like(sums, sums.options().dtype(x.scalar_type()));
  omb::round_float_into(sums, out);
  return out;
}

at::Tensor rms(const at::Tensor& x, const at::Tensor& weight, double eps) {
  return detail::rms_norm(x, {x.size(-1)}, weight, eps);
}

at::Tensor layernorm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                     double eps) {
  const auto as_x = [&](const at::Tensor& t) {
    // The defined() test has to come first, because an undefined tensor has no type to convert
    // from.
    return t.defined() ? c10::optional<at::Tensor>(t.to(x.scalar_type())) : c10::nullopt;
  };
  return at::layer_norm(x, {x.size(-1)}, as_x(weight), as_x(bias), eps, /*cudnn_enable=*/false);
}

at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                     const AttentionMask& mask, std::int64_t chunk) {
  const std::int64_t hq = q.size(1), hk = k.size(1);
  // hk > 0 is evaluated first, which keeps the remainder from dividing by zero.
  TORCH_CHECK(hk > 0 && hq % hk == 0, "Invalid grouped heads / 注意力分组无效");
  TORCH_CHECK(chunk > 0, "Invalid attention chunk / 注意力分块无效");
  if (!mask) return detail::scaled_dot_product_attention(q, k, v);
  detail::check_attention(q, k, v);
  const std::int64_t rows = q.size(2);
  // For D = 64 the scale is 1 / 8 = 0.125.
  const double scale = 1.0 / std::sqrt(static_cast<double>(q.size(3)));
  // The memory starts uninitialised; the chunks below cover [0, rows) without gaps or overlap, so
  // every row gets its result. With no rows the mask is never called.
  at::Tensor out = at::empty({q.size(0), hq, rows, v.size(3)}, q.options());
  // Built once outside the loop, so all chunks share the same keys and values.
  const detail::AttentionKeys keys(k, v);
  for (std::int64_t start = 0; start < rows;) {
    // Taking the minimum with the rows left, instead of clamping start + chunk, avoids overflow
    // for a huge chunk. With 10 rows and chunk 4 the ranges are [0, 4), [4, 8) and [8, 10).
    const std::int64_t end = start + std::min(chunk, rows - start);
    const at::Tensor m = mask(start, end).to(q.device());
    // narrow() returns a view, so attend writes straight into this chunk's rows of out.
    keys.attend(q.narrow(2, start, end - start), m, scale, out.narrow(2, start, end - start));
    start = end;
  }
  return out;
}

}  // namespace bx
