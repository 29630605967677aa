// BF16 and FP16 products and convolutions summed in float32 and rounded once, and their
// registration over libtorch's CPU kernels of the product operators (see device_products.h).
#include "native/common/device_products.h"

#include <ATen/Parallel.h>
#include <ATen/ops/_convolution_compositeexplicitautograd_dispatch.h>
#include <ATen/ops/addmm_cpu_dispatch.h>
#include <ATen/ops/addmv_cpu_dispatch.h>
#include <ATen/ops/baddbmm_cpu_dispatch.h>
#include <ATen/ops/bmm_cpu_dispatch.h>
#include <ATen/ops/dot_cpu_dispatch.h>
#include <ATen/ops/linear_compositeimplicitautograd_dispatch.h>
#include <ATen/ops/mm_cpu_dispatch.h>
#include <ATen/ops/mv_compositeexplicitautograd_dispatch.h>
#include <c10/util/Exception.h>
#include <torch/library.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>

#include "native/common/device_products_kernels.h"
#include "native/common/float16.h"
#include "native/platform/cpu_form.h"

namespace omb {
namespace {

using platform::cpu::Form;
using platform::cpu::use;

// The most float32 elements of one widened operand block (64 MiB).
constexpr std::int64_t kBlockFloats = std::int64_t(1) << 24;

std::atomic<bool> g_device_products{true};

bool is_reduced(at::ScalarType t) { return t == at::kBFloat16 || t == at::kHalf; }

// Whether the defined tensors among `ts` are all strided CPU tensors of one reduced type (at least
// one of them defined) and the device's arithmetic is on.
bool takes_device_path(std::initializer_list<const at::Tensor*> ts) {
  if (!g_device_products.load(std::memory_order_relaxed)) return false;
  c10::optional<at::ScalarType> type;
  for (const at::Tensor* t : ts) {
    if (!t->defined()) continue;
    if (t->device().type() != c10::DeviceType::CPU || t->layout() != c10::kStrided ||
        !is_reduced(t->scalar_type())) {
      return false;
    }
    if (type && *type != t->scalar_type()) return false;
    type = t->scalar_type();
  }
  return type.has_value();
}

// The float32 values of t, in t's layout where t is dense (a transposed block stays transposed, so
// the GEMM reads it as such instead of this copy transposing it), else row-major.
at::Tensor widened(const at::Tensor& t) {
  at::Tensor f = at::empty_like(t, t.options().dtype(at::kFloat), at::MemoryFormat::Preserve);
  f.copy_(t);
  return f;
}

// The float32 values of t in the first t.numel() floats of `buffer` (a float32 vector), laid out as
// `widened` lays them out, so that the blocks of one product share one allocation.
at::Tensor widened_in(const at::Tensor& t, const at::Tensor& buffer) {
  at::Tensor f = t.is_non_overlapping_and_dense() ? buffer.as_strided(t.sizes(), t.strides(), 0)
                                                  : buffer.narrow(0, 0, t.numel()).view(t.sizes());
  f.copy_(t);
  return f;
}

// The length of the blocks that split `extent` units of `unit` floats each into the fewest blocks of
// at most kBlockFloats floats, all as long as the first but the last, which is shorter by less than
// one unit per block (a last block of a few columns would run the GEMM at a fraction of its rate).
std::int64_t even_block(std::int64_t extent, std::int64_t unit) {
  if (extent * unit <= kBlockFloats) return extent;
  const std::int64_t most = std::max<std::int64_t>(1, kBlockFloats / unit);
  const std::int64_t blocks = (extent + most - 1) / most;
  return (extent + blocks - 1) / blocks;
}

// dst [R, C] (BF16 or FP16, any strides) = sums [R, C] (float32) + beta * addend, rounded once; the
// addend is undefined or one float32 row [C] added to every row. Rows run in parallel.
void round_rows(const at::Tensor& sums, const at::Tensor& addend, double beta, at::Tensor& dst) {
  const std::int64_t R = dst.size(0), C = dst.size(1);
  if (R == 0 || C == 0) return;
  const at::Tensor s = sums.contiguous();
  const at::Tensor a = addend.defined() ? addend.contiguous() : addend;
  const bool direct = dst.stride(1) == 1;
  at::Tensor d = direct ? dst : at::empty({R, C}, dst.options());
  const auto row = d.scalar_type() == at::kBFloat16 ? detail::round_row_bf16 : detail::round_row_half;
  const float* sp = s.data_ptr<float>();
  const float* ap = a.defined() ? a.data_ptr<float>() : nullptr;
  auto* dp = static_cast<std::uint16_t*>(d.data_ptr());
  const std::int64_t pitch = d.stride(0);
  const auto b = static_cast<float>(beta);
  at::parallel_for(0, R, std::max<std::int64_t>(1, (std::int64_t(1) << 16) / C), [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) row(sp + r * C, ap, b, dp + r * pitch, C);
  });
  if (!direct) dst.copy_(d);
}

// --- The product operators ------------------------------------------------------------------------
// (In a namespace of their own: calls among them are qualified, out of reach of at::'s overloads.)
namespace ops {

// out of a's type, rows x cols.
at::Tensor product(const at::Tensor& a, const at::Tensor& m, const at::Tensor& addend, double beta,
                   double alpha) {
  at::Tensor out = at::empty({a.size(0), a.size(1), m.size(2)}, a.options());
  reduced_product_into(out, a, m, addend, beta, alpha);
  return out;
}

bool matrices(const at::Tensor& a, const at::Tensor& m) {
  return a.dim() == 2 && m.dim() == 2 && a.size(1) == m.size(0);
}
bool batches(const at::Tensor& a, const at::Tensor& m) {
  return a.dim() == 3 && m.dim() == 3 && a.size(0) == m.size(0) && a.size(2) == m.size(1);
}
// Whether `addend` broadcasts to [rows, cols] (or, with a batch, [batch, rows, cols]).
bool broadcasts(const at::Tensor& addend, at::IntArrayRef shape) {
  if (addend.dim() > static_cast<std::int64_t>(shape.size())) return false;
  const std::int64_t offset = static_cast<std::int64_t>(shape.size()) - addend.dim();
  for (std::int64_t i = 0; i < addend.dim(); ++i) {
    if (addend.size(i) != 1 && addend.size(i) != shape[offset + i]) return false;
  }
  return true;
}

// The result written into an out= tensor: resized as libtorch's out= kernels do, then copied (exact).
at::Tensor& deliver(const at::Tensor& result, at::Tensor& out) {
  if (out.sizes() != result.sizes()) out.resize_(result.sizes());
  out.copy_(result);
  return out;
}

at::Tensor mm(const at::Tensor& self, const at::Tensor& mat2) {
  if (!takes_device_path({&self, &mat2}) || !matrices(self, mat2)) return at::cpu::mm(self, mat2);
  return product(self.unsqueeze(0), mat2.unsqueeze(0), {}, 0.0, 1.0).squeeze(0);
}

at::Tensor& mm_out(const at::Tensor& self, const at::Tensor& mat2, at::Tensor& out) {
  if (!takes_device_path({&self, &mat2, &out}) || !matrices(self, mat2)) return at::cpu::mm_outf(self, mat2, out);
  return deliver(ops::mm(self, mat2), out);
}

bool addmm_fits(const at::Tensor& self, const at::Tensor& m1, const at::Tensor& m2) {
  return matrices(m1, m2) && broadcasts(self, {m1.size(0), m2.size(1)});
}

at::Tensor addmm(const at::Tensor& self, const at::Tensor& m1, const at::Tensor& m2, const at::Scalar& beta,
                 const at::Scalar& alpha) {
  if (!takes_device_path({&self, &m1, &m2}) || !addmm_fits(self, m1, m2)) {
    return at::cpu::addmm(self, m1, m2, beta, alpha);
  }
  return product(m1.unsqueeze(0), m2.unsqueeze(0), self, beta.toDouble(), alpha.toDouble()).squeeze(0);
}

at::Tensor& addmm_out(const at::Tensor& self, const at::Tensor& m1, const at::Tensor& m2,
                      const at::Scalar& beta, const at::Scalar& alpha, at::Tensor& out) {
  if (!takes_device_path({&self, &m1, &m2, &out}) || !addmm_fits(self, m1, m2)) {
    return at::cpu::addmm_outf(self, m1, m2, beta, alpha, out);
  }
  return deliver(ops::addmm(self, m1, m2, beta, alpha), out);
}

at::Tensor& addmm_inplace(at::Tensor& self, const at::Tensor& m1, const at::Tensor& m2,
                          const at::Scalar& beta, const at::Scalar& alpha) {
  if (!takes_device_path({&self, &m1, &m2}) || !addmm_fits(self, m1, m2) ||
      self.sizes() != at::IntArrayRef({m1.size(0), m2.size(1)})) {
    return at::cpu::addmm_(self, m1, m2, beta, alpha);
  }
  return deliver(ops::addmm(self, m1, m2, beta, alpha), self);
}

at::Tensor bmm(const at::Tensor& self, const at::Tensor& mat2) {
  if (!takes_device_path({&self, &mat2}) || !batches(self, mat2)) return at::cpu::bmm(self, mat2);
  return product(self, mat2, {}, 0.0, 1.0);
}

at::Tensor& bmm_out(const at::Tensor& self, const at::Tensor& mat2, at::Tensor& out) {
  if (!takes_device_path({&self, &mat2, &out}) || !batches(self, mat2)) return at::cpu::bmm_outf(self, mat2, out);
  return deliver(ops::bmm(self, mat2), out);
}

bool baddbmm_fits(const at::Tensor& self, const at::Tensor& b1, const at::Tensor& b2) {
  return batches(b1, b2) && broadcasts(self, {b1.size(0), b1.size(1), b2.size(2)});
}

at::Tensor baddbmm(const at::Tensor& self, const at::Tensor& b1, const at::Tensor& b2, const at::Scalar& beta,
                   const at::Scalar& alpha) {
  if (!takes_device_path({&self, &b1, &b2}) || !baddbmm_fits(self, b1, b2)) {
    return at::cpu::baddbmm(self, b1, b2, beta, alpha);
  }
  return product(b1, b2, self, beta.toDouble(), alpha.toDouble());
}

at::Tensor& baddbmm_out(const at::Tensor& self, const at::Tensor& b1, const at::Tensor& b2,
                        const at::Scalar& beta, const at::Scalar& alpha, at::Tensor& out) {
  if (!takes_device_path({&self, &b1, &b2, &out}) || !baddbmm_fits(self, b1, b2)) {
    return at::cpu::baddbmm_outf(self, b1, b2, beta, alpha, out);
  }
  return deliver(ops::baddbmm(self, b1, b2, beta, alpha), out);
}

at::Tensor& baddbmm_inplace(at::Tensor& self, const at::Tensor& b1, const at::Tensor& b2,
                            const at::Scalar& beta, const at::Scalar& alpha) {
  if (!takes_device_path({&self, &b1, &b2}) || !baddbmm_fits(self, b1, b2) ||
      self.sizes() != at::IntArrayRef({b1.size(0), b1.size(1), b2.size(2)})) {
    return at::cpu::baddbmm_(self, b1, b2, beta, alpha);
  }
  return deliver(ops::baddbmm(self, b1, b2, beta, alpha), self);
}

at::Tensor mv(const at::Tensor& self, const at::Tensor& vec) {
  if (!takes_device_path({&self, &vec}) || self.dim() != 2 || vec.dim() != 1 || self.size(1) != vec.size(0)) {
    return at::compositeexplicitautograd::mv(self, vec);
  }
  return product(self.unsqueeze(0), vec.view({1, -1, 1}), {}, 0.0, 1.0).reshape({-1});
}

at::Tensor addmv(const at::Tensor& self, const at::Tensor& mat, const at::Tensor& vec, const at::Scalar& beta,
                 const at::Scalar& alpha) {
  if (!takes_device_path({&self, &mat, &vec}) || mat.dim() != 2 || vec.dim() != 1 ||
      mat.size(1) != vec.size(0) || self.dim() > 1 || !broadcasts(self, {mat.size(0)})) {
    return at::cpu::addmv(self, mat, vec, beta, alpha);
  }
  const at::Tensor addend = self.dim() == 0 ? self : self.unsqueeze(-1);
  return product(mat.unsqueeze(0), vec.view({1, -1, 1}), addend, beta.toDouble(), alpha.toDouble()).reshape({-1});
}

at::Tensor dot(const at::Tensor& self, const at::Tensor& other) {
  if (!takes_device_path({&self, &other}) || self.dim() != 1 || other.dim() != 1 || self.size(0) != other.size(0)) {
    return at::cpu::dot(self, other);
  }
  return product(self.view({1, 1, -1}), other.view({1, -1, 1}), {}, 0.0, 1.0).squeeze();
}

at::Tensor linear(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias) {
  const at::Tensor b = bias.has_value() ? *bias : at::Tensor();
  if (!takes_device_path({&input, &weight, &b}) || input.dim() < 1 || weight.dim() != 2 ||
      input.size(-1) != weight.size(1) || (b.defined() && !broadcasts(b, {weight.size(0)}))) {
    return at::compositeimplicitautograd::linear(input, weight, bias);
  }
  const at::Tensor x = input.reshape({1, -1, input.size(-1)});
  std::vector<std::int64_t> sizes = input.sizes().vec();
  sizes.back() = weight.size(0);
  return product(x, weight.t().unsqueeze(0), b, 1.0, 1.0).view(sizes);
}

at::Tensor convolution(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                       at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation,
                       bool transposed, at::IntArrayRef output_padding, std::int64_t groups, bool benchmark,
                       bool deterministic, bool cudnn_enabled, bool allow_tf32) {
  const at::Tensor b = bias.has_value() ? *bias : at::Tensor();
  if (!takes_device_path({&input, &weight, &b})) {
    return at::compositeexplicitautograd::_convolution(input, weight, bias, stride, padding, dilation, transposed,
                                                       output_padding, groups, benchmark, deterministic,
                                                       cudnn_enabled, allow_tf32);
  }
  // The convolution of the widened operands is exact up to its float32 sums; one rounding follows.
  const c10::optional<at::Tensor> wide_bias = b.defined() ? c10::optional<at::Tensor>(widened(b)) : c10::nullopt;
  const at::Tensor sums = at::compositeexplicitautograd::_convolution(
      widened(input), widened(weight), wide_bias, stride, padding, dilation, transposed, output_padding, groups,
      benchmark, deterministic, cudnn_enabled, allow_tf32);
  at::Tensor out = at::empty_like(sums, sums.options().dtype(input.scalar_type()));
  round_float_into(sums, out);
  return out;
}

}  // namespace ops

// Forwards every warning but the dispatcher's note that a kernel was overridden, which is the point.
class OverrideNotes : public c10::WarningHandler {
 public:
  explicit OverrideNotes(c10::WarningHandler* next) : next_(next) {}
  void process(const c10::SourceLocation& where, const std::string& msg, bool verbatim) override {
    if (msg.find("Overriding a previously registered kernel") != std::string::npos) return;
    if (next_ != nullptr) next_->process(where, msg, verbatim);
  }

 private:
  c10::WarningHandler* next_;
};

// Installs the kernels above over libtorch's CPU kernels while the engine is loaded.
class Registration {
 public:
  Registration() {
    OverrideNotes notes(c10::Warning::get_warning_handler());
    const c10::Warning::WarningHandlerGuard guard(&notes);
    library_ = std::make_unique<torch::Library>(torch::Library::IMPL, "aten", c10::DispatchKey::CPU, __FILE__,
                                                __LINE__);
    library_->impl("mm", TORCH_FN(ops::mm));
    library_->impl("mm.out", TORCH_FN(ops::mm_out));
    library_->impl("addmm", TORCH_FN(ops::addmm));
    library_->impl("addmm.out", TORCH_FN(ops::addmm_out));
    library_->impl("addmm_", TORCH_FN(ops::addmm_inplace));
    library_->impl("bmm", TORCH_FN(ops::bmm));
    library_->impl("bmm.out", TORCH_FN(ops::bmm_out));
    library_->impl("baddbmm", TORCH_FN(ops::baddbmm));
    library_->impl("baddbmm.out", TORCH_FN(ops::baddbmm_out));
    library_->impl("baddbmm_", TORCH_FN(ops::baddbmm_inplace));
    library_->impl("mv", TORCH_FN(ops::mv));
    library_->impl("addmv", TORCH_FN(ops::addmv));
    library_->impl("dot", TORCH_FN(ops::dot));
    library_->impl("linear", TORCH_FN(ops::linear));
    library_->impl("_convolution", TORCH_FN(ops::convolution));
  }

 private:
  std::unique_ptr<torch::Library> library_;
};

const Registration registration;

}  // namespace

bool device_products() { return g_device_products.load(std::memory_order_relaxed); }

void set_device_products(bool enabled) { g_device_products.store(enabled, std::memory_order_relaxed); }

void reduced_product_into(at::Tensor& out, const at::Tensor& a, const at::Tensor& m, const at::Tensor& addend,
                          double beta, double alpha) {
  TORCH_CHECK(a.dim() == 3 && m.dim() == 3 && out.dim() == 3, "reduced product: operands must be [B, M, K] and [B, K, N]");
  const std::int64_t B = a.size(0), M = a.size(1), K = a.size(2), N = m.size(2);
  TORCH_CHECK(m.size(0) == B && m.size(1) == K && out.size(0) == B && out.size(1) == M && out.size(2) == N,
              "reduced product: shapes ", a.sizes(), " @ ", m.sizes(), " -> ", out.sizes(), " do not match");
  TORCH_CHECK(is_reduced(a.scalar_type()) && m.scalar_type() == a.scalar_type() &&
                  out.scalar_type() == a.scalar_type() &&
                  (!addend.defined() || addend.scalar_type() == a.scalar_type()),
              "reduced product: operands must all be BF16 or all FP16");
  if (out.numel() == 0) return;
  const bool add = addend.defined() && beta != 0.0;
  const at::Tensor full_addend = add ? addend.expand({B, M, N}) : at::Tensor();
  // An addend that is one row for every row (a bias) is added as the sums are rounded; any other is
  // handed to the float32 GEMM as its accumulator.
  const bool row_addend = add && full_addend.stride(0) == 0 && full_addend.stride(1) == 0;
  // Blocks: whole batches while both operands of a chunk fit the block size, else row and column
  // blocks of one batch at a time, split evenly. The columns' block is widened once per row block;
  // when there are several, they and their sums reuse one allocation each.
  const std::int64_t per_batch = std::max<std::int64_t>({M * K, K * N, 1});
  const std::int64_t batch_block = std::clamp<std::int64_t>(kBlockFloats / per_batch, 1, B);
  const std::int64_t row_block = even_block(M, K);
  const std::int64_t col_block = even_block(N, K);
  const bool columns_blocked = col_block < N;
  at::Tensor column_memory, sums_memory;
  if (columns_blocked) {
    column_memory = at::empty({batch_block * K * col_block}, a.options().dtype(at::kFloat));
    sums_memory = at::empty({batch_block * row_block * col_block}, a.options().dtype(at::kFloat));
  }
  for (std::int64_t b0 = 0; b0 < B; b0 += batch_block) {
    const std::int64_t bn = std::min(batch_block, B - b0);
    for (std::int64_t r0 = 0; r0 < M; r0 += row_block) {
      const std::int64_t rn = std::min(row_block, M - r0);
      const at::Tensor af = widened(a.narrow(0, b0, bn).narrow(1, r0, rn));
      for (std::int64_t c0 = 0; c0 < N; c0 += col_block) {
        const std::int64_t cn = std::min(col_block, N - c0);
        const at::Tensor block = m.narrow(0, b0, bn).narrow(2, c0, cn);
        const at::Tensor mf = columns_blocked ? widened_in(block, column_memory) : widened(block);
        at::Tensor sums = columns_blocked ? sums_memory.narrow(0, 0, bn * rn * cn).view({bn, rn, cn})
                                         : at::empty({bn, rn, cn}, af.options().memory_format(at::MemoryFormat::Contiguous));
        at::Tensor row;
        if (add && !row_addend) {
          sums.copy_(full_addend.narrow(0, b0, bn).narrow(1, r0, rn).narrow(2, c0, cn));
          for (std::int64_t i = 0; i < bn; ++i) {
            at::Tensor s = sums.select(0, i);
            at::cpu::addmm_(s, af.select(0, i), mf.select(0, i), beta, alpha);
          }
        } else {
          // beta 0: the accumulator's contents are ignored, alpha scales the product in the GEMM.
          for (std::int64_t i = 0; i < bn; ++i) {
            at::Tensor s = sums.select(0, i);
            at::cpu::addmm_out(s, s, af.select(0, i), mf.select(0, i), 0.0, alpha);
          }
          if (row_addend) row = widened(full_addend[0][0].narrow(0, c0, cn));
        }
        at::Tensor o = out.narrow(0, b0, bn).narrow(1, r0, rn).narrow(2, c0, cn);
        for (std::int64_t i = 0; i < bn; ++i) {
          at::Tensor oi = o.select(0, i);
          round_rows(sums.select(0, i), row, row_addend ? beta : 0.0, oi);
        }
      }
    }
  }
}

void round_float_into(const at::Tensor& src, at::Tensor& dst) {
  TORCH_CHECK(src.scalar_type() == at::kFloat && is_reduced(dst.scalar_type()) && src.sizes() == dst.sizes(),
              "round_float_into: float32 source and BF16 or FP16 destination of one shape expected");
  if (dst.numel() == 0) return;
  const std::int64_t cols = dst.dim() == 0 ? 1 : dst.size(-1);
  at::Tensor rows = dst.reshape({-1, cols});  // a view where dst's layout allows, else a copy
  round_rows(src.reshape({-1, cols}), {}, 0.0, rows);
  if (!rows.is_same(dst) && rows.data_ptr() != dst.data_ptr()) dst.copy_(rows.view(dst.sizes()));
}

namespace detail {

void round_row_bf16_reference(const float* src, const float* addend, float beta, std::uint16_t* dst,
                              std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    dst[i] = bx::detail::bf16_from_float(addend == nullptr ? src[i] : src[i] + beta * addend[i]);
  }
}

void round_row_half_reference(const float* src, const float* addend, float beta, std::uint16_t* dst,
                              std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    dst[i] = bx::detail::half_from_float(addend == nullptr ? src[i] : src[i] + beta * addend[i]);
  }
}

void round_row_bf16(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n) {
  if (use(Form::avx512)) return round_row_bf16_avx512(src, addend, beta, dst, n);
  if (use(Form::avx2)) return round_row_bf16_avx2(src, addend, beta, dst, n);
  round_row_bf16_reference(src, addend, beta, dst, n);
}

void round_row_half(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n) {
  if (use(Form::avx512)) return round_row_half_avx512(src, addend, beta, dst, n);
  if (use(Form::avx2)) return round_row_half_avx2(src, addend, beta, dst, n);
  round_row_half_reference(src, addend, beta, dst, n);
}

}  // namespace detail
}  // namespace omb
