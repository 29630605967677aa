// The fused attention kernels, their argument checks and the plain reference.
//
// Work is split into items of (batch entry, query head, a run of consecutive tiles of up to 12
// query rows: up to eight on the AVX-512 form, twelve on the AVX2 one), handed out one at a time to libtorch's intra-op threads; an item takes each key block
// in turn for all its tiles while the block is in the cache. Each tile walks the keys in blocks of 64
// with an online softmax:
// per row a running maximum m, a running sum l of the BF16-rounded probabilities and float32 output
// sums O; a block that raises m first rescales l and O by exp(m_old - m_new). A boolean mask is
// read per tile and block: a block with no true entry in any row of the tile is skipped. On the
// AVX-512 path a mask shared by every batch entry and head is first packed to one bit per key, and
// each group of rows computes only the 16-key quarters of a block that hold a key one of its rows
// may see and, in each run of such quarters, weights only the key pairs from its first such key to
// its last: the others have masked scores and zero probabilities, so leaving them out changes no
// sum but the sign of a zero (a zero product, +0 or -0, leaves a nonzero sum as it is, but turns a
// -0 sum, say an output sum that a rescale by exp(m_old - m_new) took below the smallest float, into
// +0). Both kernels therefore write every zero result as +0 (adding +0 before rounding), so that
// skipping gives the bits of walking every key. A block holding a value that is infinite or NaN keeps
// every pair, since a zero probability still turns such a value into NaN.
//
// The forms (chosen per call from omb::platform::cpu's process-wide form, or named by a caller):
// avx512_bf16 (fused_attention_avx512.cpp): BF16 pair panels for VDPBF16PS;
// avx2 (fused_attention_avx2.cpp): float32 panels widened once from BF16, each tile x key block run
// as two small register-blocked FMA products;
// portable (here): the same blocks and roundings in plain loops over the unpacked tensors.
#include "native/braxen/layers/fused_attention.h"

#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "native/braxen/layers/fused_attention_forms.h"
#include "native/platform/cpu_form.h"

namespace bx::detail {
namespace {

using attention_forms::for_each_item;
using attention_forms::kKeyBlock;
using attention_forms::kNegInf;
using attention_forms::kTileRows;
using attention_forms::MaskKind;
using attention_forms::Problem;
using attention_forms::Bf16Bits;
namespace cpu = omb::platform::cpu;

// ---- arguments ----------------------------------------------------------------------------------

void check_keys(const at::Tensor& k, const at::Tensor& v) {
  TORCH_CHECK(k.defined() && v.defined() && k.dim() == 4 && v.dim() == 4,
              "attention: keys and values must be 4-D [B, H, L, D]");
  TORCH_CHECK(k.size(0) == v.size(0) && k.size(1) == v.size(1) && k.size(2) == v.size(2),
              "attention: keys ", k.sizes(), " and values ", v.sizes(), " do not match");
  TORCH_CHECK(k.size(1) >= 1, "attention: no key heads");
  TORCH_CHECK(at::isFloatingType(k.scalar_type()) && v.scalar_type() == k.scalar_type(),
              "attention: keys and values must share one floating type");
  TORCH_CHECK(v.device() == k.device(), "attention: keys and values must share one device");
}

void check_query(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  TORCH_CHECK(q.defined() && q.dim() == 4, "attention: the query must be 4-D [B, H, L, D]");
  TORCH_CHECK(q.size(3) == k.size(3), "attention: query width ", q.size(3),
              " differs from key width ", k.size(3));
  TORCH_CHECK(k.size(0) == q.size(0) || k.size(0) == 1, "attention: key batch ", k.size(0),
              " neither matches the query batch ", q.size(0), " nor is 1");
  TORCH_CHECK(q.size(1) % k.size(1) == 0, "attention: ", q.size(1), " query heads cannot share ",
              k.size(1), " key heads");
  TORCH_CHECK(q.scalar_type() == k.scalar_type() && q.device() == k.device(),
              "attention: query, keys and values must share one type and device");
  (void)v;
}

// The mask broadcast to [B, Hq, L, Lk] with a dense last dimension.
struct MaskView {
  MaskKind kind = MaskKind::none;
  at::Tensor data;  // bool or float32, expanded
  std::int64_t sb = 0, sh = 0, si = 0;
};

MaskView prepare_mask(const at::Tensor& mask, const at::Tensor& q, std::int64_t keys) {
  MaskView view;
  if (!mask.defined()) return view;
  const bool boolean = mask.scalar_type() == at::kBool;
  TORCH_CHECK(boolean || at::isFloatingType(mask.scalar_type()),
              "attention: the mask must be boolean or floating, got ", mask.scalar_type());
  TORCH_CHECK(mask.dim() <= 4, "attention: the mask has more than 4 dimensions");
  at::Tensor m = mask.to(q.device());
  if (!boolean) m = m.to(at::kFloat);
  while (m.dim() < 4) m = m.unsqueeze(0);
  const std::vector<std::int64_t> full = {q.size(0), q.size(1), q.size(2), keys};
  at::Tensor expanded = m.expand(full);
  if (expanded.size(3) > 1 && expanded.stride(3) != 1) {
    expanded = m.expand({m.size(0), m.size(1), m.size(2), keys}).contiguous().expand(full);
  }
  view.kind = boolean ? MaskKind::boolean : MaskKind::additive;
  view.data = expanded;
  view.sb = expanded.stride(0);
  view.sh = expanded.stride(1);
  view.si = expanded.stride(2);
  return view;
}

void check_output(const at::Tensor& out, const at::Tensor& q, const at::Tensor& v) {
  TORCH_CHECK(out.defined() && out.dim() == 4 && out.size(0) == q.size(0) &&
                  out.size(1) == q.size(1) && out.size(2) == q.size(2) && out.size(3) == v.size(3),
              "attention: the output must be [B, Hq, L, Dv]");
  TORCH_CHECK(out.scalar_type() == q.scalar_type() && out.device() == q.device(),
              "attention: the output must have the query's type and device");
  TORCH_CHECK(out.size(3) <= 1 || out.stride(3) == 1, "attention: the output rows must be dense");
}

Problem make_problem(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                     const MaskView& m, double scale, const at::Tensor& out) {
  Problem p{};
  p.q = static_cast<const Bf16Bits*>(q.data_ptr());
  p.q_sb = q.stride(0), p.q_sh = q.stride(1), p.q_si = q.stride(2);
  p.k = static_cast<const Bf16Bits*>(k.data_ptr());
  p.k_sb = k.stride(0), p.k_sh = k.stride(1), p.k_si = k.stride(2);
  p.v = static_cast<const Bf16Bits*>(v.data_ptr());
  p.v_sb = v.stride(0), p.v_sh = v.stride(1), p.v_si = v.stride(2);
  p.out = static_cast<Bf16Bits*>(out.data_ptr());
  p.o_sb = out.stride(0), p.o_sh = out.stride(1), p.o_si = out.stride(2);
  p.mask_kind = m.kind;
  p.mask = m.data.defined() ? m.data.data_ptr() : nullptr;
  p.m_sb = m.sb, p.m_sh = m.sh, p.m_si = m.si;
  p.B = q.size(0), p.Hq = q.size(1), p.L = q.size(2), p.D = q.size(3);
  p.Bk = k.size(0), p.Hk = k.size(1), p.Lk = k.size(2), p.Dv = v.size(3);
  p.scale = static_cast<float>(scale);
  return p;
}

// A tensor whose last dimension is dense (a copy only when it is not).
at::Tensor dense_rows(const at::Tensor& t) {
  return t.size(-1) <= 1 || t.stride(-1) == 1 ? t : t.contiguous();
}

// Calls item(b, h, row_begin, row_end) for every work item, in parallel.
template <typename F>
void for_each_tile(const Problem& p, F&& item) {
  const std::int64_t tiles = (p.L + kTileRows - 1) / kTileRows;
  for_each_item(
      p.B * p.Hq * tiles, [] { return 0; },
      [&](int, std::int64_t i) {
        const std::int64_t t = i % tiles, bh = i / tiles;
        const std::int64_t row0 = t * kTileRows;
        item(bh / p.Hq, bh % p.Hq, row0, std::min(p.L, row0 + kTileRows));
      });
}

// ---- portable kernel ----------------------------------------------------------------------------

inline float bf16_value(float x) { return static_cast<float>(c10::BFloat16(x)); }

// The BF16 values behind the problem's bit patterns.
inline const c10::BFloat16* bf16(const Bf16Bits* p) { return reinterpret_cast<const c10::BFloat16*>(p); }
inline c10::BFloat16* bf16(Bf16Bits* p) { return reinterpret_cast<c10::BFloat16*>(p); }

void run_portable(const Problem& p) {
  for_each_tile(p, [&](std::int64_t b, std::int64_t h, std::int64_t row0, std::int64_t row1) {
    const std::int64_t hk = h / p.group(), bk = p.key_batch(b);
    const c10::BFloat16* k = bf16(p.k + bk * p.k_sb + hk * p.k_sh);
    const c10::BFloat16* v = bf16(p.v + bk * p.v_sb + hk * p.v_sh);
    std::vector<float> q(static_cast<std::size_t>(p.D)), o(static_cast<std::size_t>(p.Dv));
    float s[kKeyBlock];
    for (std::int64_t i = row0; i < row1; ++i) {
      const c10::BFloat16* qrow = bf16(p.q + b * p.q_sb + h * p.q_sh + i * p.q_si);
      for (std::int64_t d = 0; d < p.D; ++d) q[d] = static_cast<float>(qrow[d]);
      std::fill(o.begin(), o.end(), 0.0f);
      float m = kNegInf, l = 0;
      const char* mrow = nullptr;
      if (p.mask_kind == MaskKind::boolean) {
        mrow = static_cast<const char*>(p.mask) + b * p.m_sb + h * p.m_sh + i * p.m_si;
      }
      const float* arow = nullptr;
      if (p.mask_kind == MaskKind::additive) {
        arow = static_cast<const float*>(p.mask) + b * p.m_sb + h * p.m_sh + i * p.m_si;
      }
      for (std::int64_t j0 = 0; j0 < p.Lk; j0 += kKeyBlock) {
        const std::int64_t n = std::min(kKeyBlock, p.Lk - j0);
        float block_max = kNegInf;
        for (std::int64_t j = 0; j < n; ++j) {
          if (mrow != nullptr && !mrow[j0 + j]) {
            s[j] = kNegInf;
            continue;
          }
          const c10::BFloat16* krow = k + (j0 + j) * p.k_si;
          float dot = 0;
          for (std::int64_t d = 0; d < p.D; ++d) dot += q[d] * static_cast<float>(krow[d]);
          s[j] = dot * p.scale;
          if (arow != nullptr) s[j] += arow[j0 + j];
          block_max = std::max(block_max, s[j]);
        }
        if (block_max == kNegInf) continue;
        const float m_new = std::max(m, block_max);
        const float alpha = std::exp(m - m_new);
        if (alpha != 1.0f) {
          l *= alpha;
          for (float& x : o) x *= alpha;
        }
        m = m_new;
        for (std::int64_t j = 0; j < n; ++j) {
          if (s[j] == kNegInf) continue;
          const float prob = bf16_value(std::exp(s[j] - m));
          l += prob;
          const c10::BFloat16* vrow = v + (j0 + j) * p.v_si;
          for (std::int64_t d = 0; d < p.Dv; ++d) o[d] += prob * static_cast<float>(vrow[d]);
        }
      }
      c10::BFloat16* orow = bf16(p.out + b * p.o_sb + h * p.o_sh + i * p.o_si);
      const float inverse = l > 0 ? 1.0f / l : 0.0f;
      for (std::int64_t d = 0; d < p.Dv; ++d) orow[d] = c10::BFloat16(o[d] * inverse + 0.0f);  // a zero as +0
    }
  });
}

// ---- panel buffers ------------------------------------------------------------------------------

// Panel buffers of finished AttentionKeys, kept for the next ones. Packing writes tens of
// megabytes per call (the Wan keys and values); allocations that large come from the system as
// fresh pages on every call, and first writes to those cost far more than the packing itself.
class PanelPool {
 public:
  static PanelPool& instance() {
    static PanelPool* pool = new PanelPool;  // kept to process exit
    return *pool;
  }

  // A 64-byte aligned byte buffer of at least `bytes` bytes (contents undefined). Buffers are
  // handed out whole, never as views: a view keeps its base alive, and a buffer whose storage has a
  // second owner could not be taken back.
  at::Tensor take(std::int64_t bytes, const at::TensorOptions& options) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        // A much larger buffer is left for a call that needs it.
        if (it->numel() >= bytes && it->numel() <= 2 * bytes + (1 << 20) &&
            it->device() == options.device()) {
          at::Tensor buffer = std::move(*it);
          free_.erase(it);
          return buffer;
        }
      }
      ++allocations_;
    }
    return at::empty({bytes}, options.dtype(at::kByte));  // libtorch's CPU allocator aligns to 64
  }

  // Takes back a buffer nothing else refers to; past kKept buffers the oldest is dropped.
  void give(at::Tensor buffer) {
    if (!buffer.defined() || buffer.use_count() != 1 || buffer.storage().use_count() != 1) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(buffer));
    if (free_.size() > kKept) free_.erase(free_.begin());
  }

  std::int64_t allocations() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return allocations_;
  }

 private:
  static constexpr std::size_t kKept = 4;
  std::mutex mutex_;
  std::vector<at::Tensor> free_;
  std::int64_t allocations_ = 0;
};

bool avx512_bf16_runs() {
#if defined(__x86_64__)
  return cpu::processor_has(cpu::Extension::avx512_bf16);
#else
  return false;
#endif
}

// The kernel of the active form: AVX-512 BF16, else AVX2, else portable.
AttentionKernel resolve(AttentionKernel kernel) {
  if (kernel != AttentionKernel::automatic) return kernel;
  if (cpu::use(cpu::Form::avx512) && avx512_bf16_runs()) return AttentionKernel::avx512_bf16;
  if (cpu::use(cpu::Form::avx2)) return AttentionKernel::avx2;
  return AttentionKernel::portable;
}

attention_forms::KeySource key_source(const at::Tensor& k, const at::Tensor& v) {
  return {static_cast<const Bf16Bits*>(k.data_ptr()), k.stride(0), k.stride(1), k.stride(2),
          static_cast<const Bf16Bits*>(v.data_ptr()), v.stride(0), v.stride(1), v.stride(2),
          k.size(0), k.size(1), k.size(2), k.size(3), v.size(3)};
}

// Whether a boolean mask is one for every batch entry and head (the AVX-512 form then reads it as bits).
bool mask_shared_by_heads(const Problem& p) {
  return p.mask_kind == MaskKind::boolean && (p.B == 1 || p.m_sb == 0) && (p.Hq == 1 || p.m_sh == 0) &&
         p.B * p.Hq > 1;
}

}  // namespace

namespace attention_forms {
void run_on_threads(std::int64_t n, void (*body)(void*), void* context) {
  const std::int64_t threads = std::min<std::int64_t>(at::get_num_threads(), n);
  at::parallel_for(0, std::max<std::int64_t>(threads, 1), 1,
                   [&](std::int64_t, std::int64_t) { body(context); });
}
}  // namespace attention_forms

void check_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  check_keys(k, v);
  check_query(q, k, v);
}

std::int64_t attention_panel_allocations() { return PanelPool::instance().allocations(); }

bool attention_kernel_available(AttentionKernel kernel) {
  switch (kernel) {
    case AttentionKernel::avx512_bf16: return avx512_bf16_runs();
    case AttentionKernel::avx2:
#if defined(__x86_64__)
      return cpu::processor_runs(cpu::Form::avx2);
#else
      return false;
#endif
    default: return true;
  }
}

AttentionKeys::AttentionKeys(const at::Tensor& k, const at::Tensor& v, AttentionKernel kernel)
    : kernel_(resolve(kernel)) {
  check_keys(k, v);
  TORCH_CHECK(attention_kernel_available(kernel_),
              "attention kernel not available on this processor");
  k_ = k.scalar_type() == at::kBFloat16 ? dense_rows(k) : k;
  v_ = v.scalar_type() == at::kBFloat16 ? dense_rows(v) : v;
#if defined(__x86_64__)
  const bool avx512 = kernel_ == AttentionKernel::avx512_bf16, avx2 = kernel_ == AttentionKernel::avx2;
  if (k_.scalar_type() == at::kBFloat16 && (avx512 || avx2)) {
    const attention_forms::KeySource src = key_source(k_, v_);
    const attention_forms::PanelBytes bytes =
        avx512 ? attention_forms::panel_bytes_avx512_bf16(src) : attention_forms::panel_bytes_avx2(src);
    PanelPool& pool = PanelPool::instance();
    packed_keys_ = pool.take(bytes.keys, k_.options());
    packed_values_ = pool.take(bytes.values, k_.options());
    special_blocks_ = at::empty({std::max<std::int64_t>(bytes.blocks, 1)}, k_.options().dtype(at::kByte));
    const attention_forms::Panels out{packed_keys_.data_ptr(), packed_values_.data_ptr(),
                                      special_blocks_.data_ptr<std::uint8_t>()};
    if (avx512) attention_forms::pack_avx512_bf16(src, out);
    else attention_forms::pack_avx2(src, out);
  }
#endif
}

AttentionKeys::~AttentionKeys() {
  PanelPool::instance().give(std::move(packed_keys_));
  PanelPool::instance().give(std::move(packed_values_));
}

void AttentionKeys::attend(const at::Tensor& q, const at::Tensor& mask, double scale,
                           const at::Tensor& out) const {
  check_query(q, k_, v_);
  check_output(out, q, v_);
  const MaskView m = prepare_mask(mask, q, k_.size(2));
  if (q.numel() == 0 || out.numel() == 0) return;
  if (q.scalar_type() != at::kBFloat16) {
    out.copy_(scaled_dot_product_attention_reference(q, k_, v_, m.data, scale));
    return;
  }
  if (k_.size(2) == 0) {
    out.zero_();
    return;
  }
  const at::Tensor qd = dense_rows(q);
  Problem p = make_problem(qd, k_, v_, m, scale, out);
#if defined(__x86_64__)
  if (packed_keys_.defined()) {
    const attention_forms::ConstPanels panels{packed_keys_.data_ptr(), packed_values_.data_ptr(),
                                              special_blocks_.data_ptr<std::uint8_t>()};
    if (kernel_ == AttentionKernel::avx512_bf16) {
      std::vector<std::uint64_t> bits;
      if (mask_shared_by_heads(p)) {
        p.key_blocks = (p.Lk + kKeyBlock - 1) / kKeyBlock;
        bits.resize(static_cast<std::size_t>(p.L * p.key_blocks));
        attention_forms::mask_bits_avx512_bf16(p, p.key_blocks, bits.data());
        p.mask_bits = bits.data();
      }
      attention_forms::run_avx512_bf16(p, panels);
    } else {
      attention_forms::run_avx2(p, panels);
    }
    return;
  }
#endif
  run_portable(p);
}

at::Tensor scaled_dot_product_attention(const at::Tensor& q, const at::Tensor& k,
                                        const at::Tensor& v, const at::Tensor& mask,
                                        c10::optional<double> scale, AttentionKernel kernel) {
  check_keys(k, v);
  check_query(q, k, v);
  const double s = scale.has_value() ? *scale : 1.0 / std::sqrt(static_cast<double>(q.size(3)));
  at::Tensor out = at::empty({q.size(0), q.size(1), q.size(2), v.size(3)}, q.options());
  if (q.scalar_type() != at::kBFloat16) {
    prepare_mask(mask, q, k.size(2));  // the same checks as the kernel path
    return scaled_dot_product_attention_reference(q, k, v, mask, s);
  }
  AttentionKeys(k, v, kernel).attend(q, mask, s, out);
  return out;
}

at::Tensor scaled_dot_product_attention_reference(const at::Tensor& q, const at::Tensor& k,
                                                  const at::Tensor& v, const at::Tensor& mask,
                                                  c10::optional<double> scale) {
  check_keys(k, v);
  check_query(q, k, v);
  const at::ScalarType math = q.scalar_type() == at::kDouble ? at::kDouble : at::kFloat;
  const std::int64_t group = q.size(1) / k.size(1);
  const at::Tensor kk = k.to(math).repeat_interleave(group, 1);
  const at::Tensor vv = v.to(math).repeat_interleave(group, 1);
  const double s = scale.has_value() ? *scale : 1.0 / std::sqrt(static_cast<double>(q.size(3)));
  at::Tensor scores = at::matmul(q.to(math), kk.transpose(-2, -1)) * s;
  if (mask.defined()) {
    const at::Tensor m = mask.to(q.device());
    if (m.scalar_type() == at::kBool) {
      scores = scores.masked_fill(m.logical_not(), -std::numeric_limits<double>::infinity());
    } else {
      scores = scores + m.to(math);
    }
  }
  at::Tensor probs = at::softmax(scores, -1);
  // Rows without any key: zeros instead of NaN.
  const at::Tensor empty_rows =
      std::get<0>(scores.max(-1, /*keepdim=*/true)) == -std::numeric_limits<double>::infinity();
  probs = probs.masked_fill(empty_rows, 0.0);
  return at::matmul(probs, vv).to(q.scalar_type());
}

}  // namespace bx::detail
