// W8 linear: argument checks, views over the packed container, the INT8-weight product kernels
// (shared with the video pipeline's weight-only layers) and the registration of qdnx_demo::w8linear.
//
// No kernel form dequantises the whole weight matrix: each converts a few rows at a time. The
// process-wide kernel form (native/platform/cpu_form.h) chooses:
//  - portable (here): float arithmetic in plain C++ over a float panel of 16 output columns, which
//    the compiler vectorises. It takes BF16, FP16 or float32 activations.
//  - AVX2 (w8_linear_avx2.cpp): FMA over float panels or converted weight rows; every activation
//    type.
//  - AVX-512 BF16 (w8_linear_avx512.cpp, with the BF16 extension): VDPBF16PS on weights converted
//    to BF16; BF16 activations only (others take the AVX2 form).
// Every kernel sums in float, multiplies the sum by the row scale, rounds to the activations' type
// (nearest, ties to even), then adds the bias in float and rounds again: the same numbers as the
// product followed by a separate addition in that type (written out bit by bit in w8_linear_forms.h;
// the plain reference rounds with libtorch's types instead). The form files work on raw pointers;
// the thread pool, the float copy of the activations and the split of the work stay here.
#include "native/common/w8_linear.h"

#include "native/platform/mps.h"

#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <torch/library.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "native/common/float16.h"
#include "native/common/w8_linear_forms.h"
#include "native/platform/cpu_form.h"

namespace omb::torch_backend {
namespace {

using w8_forms::Element;
using w8_forms::Problem;

namespace cpu = platform::cpu;

Element element_of(at::ScalarType type) {
  switch (type) {
    case at::kBFloat16: return Element::bf16;
    case at::kHalf: return Element::f16;
    case at::kFloat: return Element::f32;
    default: TORCH_CHECK(false, "INT8 weight product: unsupported activation type ", type);
  }
}

// The activations as float (exact), converted in parallel.
std::vector<float> widened_activations(const Problem& p) {
  std::vector<float> x(static_cast<std::size_t>(p.M * p.K));
  at::parallel_for(0, p.M * p.K, 1 << 16, [&](std::int64_t begin, std::int64_t end) {
    switch (p.type) {
      case Element::bf16: {
        const auto* source = static_cast<const std::uint16_t*>(p.x);
        for (std::int64_t i = begin; i < end; ++i) x[i] = bx::detail::bf16_widen(source[i]);
        return;
      }
      case Element::f16: {
        const auto* source = static_cast<const std::uint16_t*>(p.x);
        for (std::int64_t i = begin; i < end; ++i) x[i] = bx::detail::float_from_half(source[i]);
        return;
      }
      case Element::f32: {
        const auto* source = static_cast<const float*>(p.x);
        std::copy(source + begin, source + end, x.data() + begin);
        return;
      }
    }
  });
  return x;
}

// ---- portable kernel ----------------------------------------------------------------------------

constexpr std::int64_t kPortableColumns = 16;  // output columns converted to float at a time

// 16 float columns as four vectors of four (GCC vector extension: SIMD where the target has it).
typedef float Float4 __attribute__((vector_size(16)));
constexpr int kColumnVectors = kPortableColumns / 4;
struct Columns {
  Float4 v[kColumnVectors];
};

// Float panel of output columns [n0, n0 + 16): column c of panel[k] is w[n0 + c][k], zero past N.
void build_float_panel(const Problem& p, std::int64_t n0, Columns* panel) {
  for (std::int64_t c = 0; c < kPortableColumns; ++c) {
    const std::int64_t n = n0 + c;
    for (std::int64_t k = 0; k < p.K; ++k)
      panel[k].v[c / 4][c % 4] = n < p.N ? static_cast<float>(p.weight[n * p.K + k]) : 0.0f;
  }
}

void run_portable(const Problem& p) {
  const std::int64_t M = p.M, N = p.N, K = p.K;
  const std::vector<float> x = widened_activations(p);
  const std::int64_t blocks = (N + kPortableColumns - 1) / kPortableColumns;
  at::parallel_for(0, blocks, 1, [&](std::int64_t begin, std::int64_t end) {
    std::vector<Columns> panel(static_cast<std::size_t>(K));
    for (std::int64_t b = begin; b < end; ++b) {
      const std::int64_t n0 = b * kPortableColumns;
      const std::int64_t columns = std::min(kPortableColumns, N - n0);
      build_float_panel(p, n0, panel.data());
      for (std::int64_t m = 0; m < M; m += 2) {
        const std::int64_t rows = std::min<std::int64_t>(2, M - m);
        Columns acc[2] = {};
        const float* x0 = x.data() + m * K;
        const float* x1 = x.data() + (m + rows - 1) * K;
        for (std::int64_t k = 0; k < K; ++k) {
          const Columns& w = panel[k];
          for (int v = 0; v < kColumnVectors; ++v) {
            acc[0].v[v] += x0[k] * w.v[v];
            acc[1].v[v] += x1[k] * w.v[v];
          }
        }
        for (std::int64_t r = 0; r < rows; ++r) {
          float sums[kPortableColumns];
          for (std::int64_t c = 0; c < kPortableColumns; ++c) sums[c] = acc[r].v[c / 4][c % 4];
          w8_forms::finish_sums(p, sums, m + r, n0, columns);
        }
      }
    }
  });
}

// ---- the AVX2 and AVX-512 forms (w8_linear_avx2.cpp, w8_linear_avx512.cpp) over the thread pool -

#if defined(__x86_64__)
void run_avx2(const Problem& p) {
  const std::vector<float> x = widened_activations(p);  // once, for every column block
  if (p.M <= w8_forms::kAvx2DotRows) {
    at::parallel_for(0, p.N, 64, [&](std::int64_t begin, std::int64_t end) {
      w8_forms::avx2_dot(p, x.data(), begin, end);
    });
    return;
  }
  const w8_forms::PanelWork work = w8_forms::split_panel_work(
      p.M, p.N, w8_forms::kAvx2PanelColumns, w8_forms::kAvx2ChunkRows, at::get_num_threads());
  at::parallel_for(0, work.items(), 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t item = begin; item < end; ++item) {
      const std::int64_t block = item / work.chunks;
      const std::int64_t m_begin = (item % work.chunks) * work.chunk_rows;
      const std::int64_t m_end = std::min(p.M, m_begin + work.chunk_rows);
      if (m_begin < m_end) w8_forms::avx2_panel(p, x.data(), block, block + 1, m_begin, m_end);
    }
  });
}

void run_avx512_bf16(const Problem& p) {
  if (p.M <= w8_forms::kAvx512SmallRows) {
    at::parallel_for(0, p.N, 64, [&](std::int64_t begin, std::int64_t end) {
      w8_forms::avx512_bf16_dot(p, begin, end);
    });
    return;
  }
  const w8_forms::PanelWork work = w8_forms::split_panel_work(
      p.M, p.N, w8_forms::kAvx512PanelColumns, w8_forms::kAvx512TileRows, at::get_num_threads());
  at::parallel_for(0, work.items(), 1, [&](std::int64_t begin, std::int64_t end) {
    w8_forms::avx512_bf16_panel(p, work, begin, end);
  });
}
#endif

// ---- checks, views and dispatch -----------------------------------------------------------------

// The form the processor choice names; the AVX-512 form needs the BF16 extension and takes BF16
// activations (with an even K unless the rows are few), else the AVX2 form runs.
void run(const Problem& p) {
#if defined(__x86_64__)
  if (cpu::use(cpu::Form::avx512)) {
    static const bool bf16 = cpu::processor_has(cpu::Extension::avx512_bf16);
    const bool fits = p.type == Element::bf16 && (p.K % 2 == 0 || p.M <= w8_forms::kAvx512SmallRows);
    if (bf16 && fits) return run_avx512_bf16(p);
  }
  if (cpu::use(cpu::Form::avx2)) return run_avx2(p);
#endif
  run_portable(p);
}

at::Tensor w8linear_operator(const at::Tensor& input, const at::Tensor& packed,
                             const c10::optional<at::Tensor>& bias) {
  return w8_linear(input, packed, bias.has_value() ? std::optional<at::Tensor>(*bias) : std::nullopt);
}

}  // namespace

at::Tensor int8_weight_product(const at::Tensor& rows, const at::Tensor& weight,
                               const at::Tensor& scales, const at::Tensor& bias) {
  const std::int64_t M = rows.size(0), K = rows.size(1), N = weight.size(0);
  at::Tensor out = at::empty({M, N}, rows.options());
  if (M == 0 || N == 0) return out;
  const Problem problem{rows.data_ptr(),    weight.data_ptr<std::int8_t>(),
                        scales.data_ptr<float>(),
                        bias.defined() ? bias.data_ptr() : nullptr,
                        out.data_ptr(),     M,
                        N,                  K,
                        element_of(rows.scalar_type())};
  run(problem);
  return out;
}

namespace {

// Calls f with a null pointer of the element type.
template <typename F>
void with_type(at::ScalarType type, F&& f) {
  switch (type) {
    case at::kBFloat16: return f(static_cast<c10::BFloat16*>(nullptr));
    case at::kHalf: return f(static_cast<c10::Half*>(nullptr));
    case at::kFloat: return f(static_cast<float*>(nullptr));
    default: TORCH_CHECK(false, "INT8 weight product: unsupported activation type ", type);
  }
}

// The reference's finishing, in libtorch's own types: the sum times the row scale rounded to T, then
// plus the bias and rounded again.
template <typename T>
T finish(float sum, float scale, const T* bias, std::int64_t n) {
  T value(sum * scale);
  if (bias != nullptr) value = T(static_cast<float>(value) + static_cast<float>(bias[n]));
  return value;
}

}  // namespace

at::Tensor int8_weight_product_reference(const at::Tensor& rows, const at::Tensor& weight,
                                         const at::Tensor& scales, const at::Tensor& bias) {
  const std::int64_t M = rows.size(0), K = rows.size(1), N = weight.size(0);
  const at::Tensor xs = rows.to(at::kFloat).contiguous();
  const at::Tensor ws = weight.contiguous();
  const at::Tensor ss = scales.to(at::kFloat).contiguous();
  const float* x = xs.data_ptr<float>();
  const std::int8_t* w = ws.data_ptr<std::int8_t>();
  const float* s = ss.data_ptr<float>();
  at::Tensor out = at::empty({M, N}, rows.options());
  with_type(rows.scalar_type(), [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    const at::Tensor b = bias.defined() ? bias.to(rows.scalar_type()).contiguous() : at::Tensor();
    const T* bp = b.defined() ? static_cast<const T*>(b.data_ptr()) : nullptr;
    T* o = static_cast<T*>(out.data_ptr());
    for (std::int64_t m = 0; m < M; ++m) {
      for (std::int64_t n = 0; n < N; ++n) {
        double sum = 0;
        for (std::int64_t k = 0; k < K; ++k)
          sum += static_cast<double>(x[m * K + k]) * static_cast<double>(w[n * K + k]);
        o[m * N + n] = finish(static_cast<float>(sum), s[n], bp, n);
      }
    }
  });
  return out;
}

namespace {

// The packed container's weight and scale views.
struct Unpacked {
  at::Tensor weight;  // int8 [N, K]
  at::Tensor scales;  // float32 [N]
};

Unpacked unpack(const at::Tensor& packed, std::int64_t N, std::int64_t K) {
  const at::Tensor flat = packed.contiguous().view({-1});
  return {flat.narrow(0, 0, flat.numel() - N).view(at::kChar).view({N, K}),
          flat.narrow(0, flat.numel() - N, N).to(at::kFloat)};
}

at::Tensor with_output_sizes(const at::Tensor& out, const at::Tensor& x, std::int64_t N) {
  std::vector<std::int64_t> sizes = x.sizes().vec();
  sizes.back() = N;
  return out.view(sizes);
}

}  // namespace

at::Tensor w8_linear(const at::Tensor& x, const at::Tensor& packed,
                     const std::optional<at::Tensor>& bias) {
  TORCH_CHECK(x.device().type() == platform::mps::device().type() &&
                  x.scalar_type() == at::kBFloat16 && x.dim() >= 1,
              "Ombrel2 W8 requires BF16 MPS activations");
  TORCH_CHECK(packed.device() == x.device() && packed.scalar_type() == at::kBFloat16 &&
                  packed.dim() == 2 && packed.is_contiguous(),
              "Invalid Ombrel2 W8 container");
  const std::int64_t K = x.size(-1);
  const std::int64_t N = packed.size(0);
  TORCH_CHECK(N >= 1 && K >= 1 && K % 2 == 0 && packed.size(1) == K / 2 + 1,
              "Invalid Ombrel2 W8 matrix shape");
  at::Tensor dense_bias;
  if (bias.has_value()) {
    TORCH_CHECK(bias->defined() && bias->device() == x.device() &&
                    bias->scalar_type() == x.scalar_type() && bias->dim() == 1 &&
                    bias->size(0) == N,
                "Invalid Ombrel2 W8 bias");
    dense_bias = bias->contiguous();
  }
  const Unpacked views = unpack(packed, N, K);
  const at::Tensor rows = x.reshape({-1, K}).contiguous();
  return with_output_sizes(int8_weight_product(rows, views.weight, views.scales, dense_bias), x, N);
}

at::Tensor w8_linear_reference(const at::Tensor& x, const at::Tensor& packed,
                               const std::optional<at::Tensor>& bias) {
  const std::int64_t K = x.size(-1);
  const std::int64_t N = packed.size(0);
  const Unpacked views = unpack(packed, N, K);
  const at::Tensor rows = x.reshape({-1, K});
  return with_output_sizes(
      int8_weight_product_reference(rows, views.weight, views.scales,
                                    bias.has_value() ? *bias : at::Tensor()),
      x, N);
}

}  // namespace omb::torch_backend

// Registered when the library is loaded, before any graph package can be.
TORCH_LIBRARY(qdnx_demo, m) {
  m.def("w8linear(Tensor input, Tensor packed, Tensor? bias) -> Tensor",
        &omb::torch_backend::w8linear_operator);
}
