// Replication padding and the float32 bicubic enlargement of the Flash decoder (see flash_upscale.h).
//
// The enlargement runs in two passes per plane: every source row is first interpolated along x into
// a float32 row of the output width, then every output row combines four of those rows along y. Each
// sum is formed in the order libtorch's bicubic forms it, so the two passes give libtorch's float32
// results bit for bit as its vectorised (fused multiply-add) builds compute them. This file compiles
// without contracted multiply-adds: every fused one is written out. The row passes
// (flash_upscale_forms.h) run in their AVX2 form (flash_upscale_avx2.cpp) when the process-wide
// kernel form allows it.
#include "native/braxen/flash/flash_upscale.h"

#include "native/braxen/flash/flash_upscale_forms.h"
#include "native/platform/cpu_form.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace bx::detail {
namespace {

namespace cpu = omb::platform::cpu;

// The four source taps (clamped) and weights of every output position along one axis.
struct Taps {
  std::vector<std::int64_t> index;  // 4 per output position
  std::vector<float> weight;        // 4 per output position
};

// Cubic convolution weights (A = -0.75). At the integer scales used here every weight comes out exact.
float cubic_near(float x, float a) { return ((a + 2) * x - (a + 3)) * x * x + 1; }
float cubic_far(float x, float a) { return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a; }

Taps taps(std::int64_t input, std::int64_t output) {
  Taps t;
  t.index.resize(static_cast<std::size_t>(output) * 4);
  t.weight.resize(static_cast<std::size_t>(output) * 4);
  const float scale = static_cast<float>(input) / static_cast<float>(output);
  const float a = -0.75f;
  for (std::int64_t o = 0; o < output; ++o) {
    const float source = scale * (static_cast<float>(o) + 0.5f) - 0.5f;
    const float floor = std::floor(source);
    const auto base = static_cast<std::int64_t>(floor);
    const float fraction = source - floor;
    const float x2 = 1.0f - fraction;
    const float weights[4] = {cubic_far(fraction + 1.0f, a), cubic_near(fraction, a), cubic_near(x2, a),
                              cubic_far(x2 + 1.0f, a)};
    for (std::int64_t j = 0; j < 4; ++j) {
      const auto at = static_cast<std::size_t>(o * 4 + j);
      t.index[at] = std::max<std::int64_t>(std::min(base - 1 + j, input - 1), 0);
      t.weight[at] = weights[j];
    }
  }
  return t;
}

// The plain form of the row passes (flash_upscale_forms.h; the library's fma gives the AVX2 form's
// numbers, slowly).
template <typename T>
void horizontal_row_portable(const T* in, float* row, const std::int64_t* index, const float* weight,
                             std::int64_t out_w) {
  upscale_forms::horizontal_row(in, row, index, weight, out_w);
}
template <typename T>
void vertical_row_portable(const float* const* rows, const float* weight, T* out, std::int64_t out_w) {
  upscale_forms::vertical_row(rows, weight, out, out_w);
}

// T: float, or std::uint16_t for BF16 bits.
template <typename T>
void upscale(const at::Tensor& x, at::Tensor& out) {
  const std::int64_t planes = x.size(0) * x.size(1);
  const std::int64_t in_h = x.size(2);
  const std::int64_t in_w = x.size(3);
  const std::int64_t out_h = out.size(2);
  const std::int64_t out_w = out.size(3);
  const Taps along_x = taps(in_w, out_w);
  const Taps along_y = taps(in_h, out_h);
  using Horizontal = void (*)(const T*, float*, const std::int64_t*, const float*, std::int64_t);
  using Vertical = void (*)(const float* const*, const float*, T*, std::int64_t);
  const bool avx2 = cpu::use(cpu::Form::avx2);
  const Horizontal horizontal = avx2 ? Horizontal{&upscale_forms::horizontal_row_avx2} : &horizontal_row_portable<T>;
  const Vertical vertical = avx2 ? Vertical{&upscale_forms::vertical_row_avx2} : &vertical_row_portable<T>;
  const T* source = static_cast<const T*>(x.data_ptr());
  T* target = static_cast<T*>(out.data_ptr());
  std::vector<float> rows(static_cast<std::size_t>(planes * in_h * out_w));
  at::parallel_for(0, planes * in_h, 8, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r)
      horizontal(source + r * in_w, rows.data() + r * out_w, along_x.index.data(), along_x.weight.data(), out_w);
  });
  at::parallel_for(0, planes * out_h, 8, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t plane = r / out_h;
      const std::int64_t oy = r % out_h;
      const std::int64_t* index = along_y.index.data() + oy * 4;
      const float* base = rows.data() + plane * in_h * out_w;
      const float* four[4] = {base + index[0] * out_w, base + index[1] * out_w, base + index[2] * out_w,
                              base + index[3] * out_w};
      vertical(four, along_y.weight.data() + oy * 4, target + r * out_w, out_w);
    }
  });
}

}  // namespace

at::Tensor replicate_pad(const at::Tensor& x, std::int64_t pad_bottom, std::int64_t pad_right) {
  TORCH_CHECK(x.dim() == 4 && pad_bottom >= 0 && pad_right >= 0 && x.size(2) > 0 && x.size(3) > 0,
              "replicate_pad expects a non-empty [B, C, H, W] tensor and non-negative padding");
  if (pad_bottom == 0 && pad_right == 0) return x;
  const std::int64_t h = x.size(2);
  const std::int64_t w = x.size(3);
  at::Tensor out = at::empty({x.size(0), x.size(1), h + pad_bottom, w + pad_right}, x.options());
  out.narrow(2, 0, h).narrow(3, 0, w).copy_(x);
  if (pad_right > 0) {
    out.narrow(2, 0, h).narrow(3, w, pad_right).copy_(x.narrow(3, w - 1, 1).expand({-1, -1, h, pad_right}));
  }
  if (pad_bottom > 0) {
    out.narrow(2, h, pad_bottom).copy_(out.narrow(2, h - 1, 1).expand({-1, -1, pad_bottom, -1}));
  }
  return out;
}

at::Tensor bicubic_upscale_reference(const at::Tensor& x, std::int64_t out_h, std::int64_t out_w) {
  return at::upsample_bicubic2d(x.to(at::kFloat), {out_h, out_w}, false).to(x.scalar_type());
}

at::Tensor bicubic_upscale(const at::Tensor& x, std::int64_t out_h, std::int64_t out_w) {
  TORCH_CHECK(x.dim() == 4 && x.size(2) > 0 && x.size(3) > 0 && out_h > 0 && out_w > 0 &&
                  (x.scalar_type() == at::kBFloat16 || x.scalar_type() == at::kFloat),
              "bicubic_upscale expects a non-empty BF16 or float32 [B, C, H, W] tensor");
  const at::Tensor input = x.contiguous();
  at::Tensor out = at::empty({x.size(0), x.size(1), out_h, out_w}, input.options());
  if (input.scalar_type() == at::kFloat) {
    upscale<float>(input, out);
  } else {
    upscale<std::uint16_t>(input, out);
  }
  return out;
}

}  // namespace bx::detail
