// Scaled-dot-product attention, which libtorch 1.13 lacks (at::scaled_dot_product_attention), as
// one fused kernel over grouped heads.
//
// softmax(q k^T * scale + mask) v for q [B, Hq, Lq, D], k [Bk, Hk, Lk, D], v [Bk, Hk, Lk, Dv], with
// Bk equal to B or 1 (keys shared by every batch entry) and Hq a multiple of Hk (query head h reads
// key/value head h / (Hq / Hk); nothing is repeated in memory). The mask is undefined, boolean
// (true: the key takes part) or floating (added to the scores), broadcastable to [B, Hq, Lq, Lk].
// The default scale is 1 / sqrt(D). A query row whose keys are all masked out gives zeros.
//
// BF16 inputs run the fused kernel: BF16 dot products accumulated in float32, an online softmax in
// float32 over blocks of 64 keys whose probabilities are rounded to BF16 for the second product,
// blocks whose mask is false for every row of a query tile skipped, and the result rounded to BF16.
// Other floating types go through the plain reference (float32 arithmetic, double for double).
//
// Stateless apart from the packed keys of an AttentionKeys object, which is immutable once built;
// any thread may call these functions, and one AttentionKeys may serve several threads.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>

namespace bx::detail {

// The kernels. `automatic` runs the one of the process-wide kernel form (omb::platform::cpu):
// avx512_bf16 under the AVX-512 form when the processor has the BF16 extension, avx2 under the AVX2
// form or above, else portable. Naming one explicitly is for tests and benchmarks.
enum class AttentionKernel { automatic, portable, avx2, avx512_bf16 };

bool attention_kernel_available(AttentionKernel kernel);

// Panel buffers allocated afresh so far in this process. Buffers of finished AttentionKeys are kept
// and reused for the next keys of a similar size, so repeated attentions of one shape stop adding.
std::int64_t attention_panel_allocations();

// The shape, type and device checks of an attention of q over k and v (libtorch check failures).
void check_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v);

// Keys and values prepared once for several query ranges (the AVX-512 and AVX2 kernels pack them
// into panels; the portable path keeps references). The kernel is fixed when the keys are made. Throws libtorch check failures for bad shapes.
class AttentionKeys {
 public:
  AttentionKeys(const at::Tensor& k, const at::Tensor& v,
                AttentionKernel kernel = AttentionKernel::automatic);
  AttentionKeys(const AttentionKeys&) = delete;
  AttentionKeys& operator=(const AttentionKeys&) = delete;
  ~AttentionKeys();  // hands the packed panels back for the next keys

  // Attends q [B, Hq, L, D] to every key with `mask` (undefined, or broadcastable to
  // [B, Hq, L, Lk]) and writes the result into out [B, Hq, L, Dv] (q's type, q's device, last
  // dimension dense; any other strides). Checks every shape before any work.
  void attend(const at::Tensor& q, const at::Tensor& mask, double scale,
              const at::Tensor& out) const;

  std::int64_t keys() const { return k_.size(2); }
  std::int64_t value_width() const { return v_.size(3); }

 private:
  at::Tensor k_, v_;
  AttentionKernel kernel_;
  at::Tensor packed_keys_, packed_values_;  // panels of the vectorised kernels, else undefined
  at::Tensor special_blocks_;               // per panel block: 1 when a value is infinite or NaN
};

// The whole attention in one call (the keys are prepared for it alone).
at::Tensor scaled_dot_product_attention(const at::Tensor& q, const at::Tensor& k,
                                        const at::Tensor& v, const at::Tensor& mask = at::Tensor(),
                                        c10::optional<double> scale = c10::nullopt,
                                        AttentionKernel kernel = AttentionKernel::automatic);

// The plain reference: heads repeated, scores, mask, softmax and product as libtorch operations in
// float32 (double for double input), rounded to q's type; fully masked rows give zeros.
at::Tensor scaled_dot_product_attention_reference(const at::Tensor& q, const at::Tensor& k,
                                                  const at::Tensor& v,
                                                  const at::Tensor& mask = at::Tensor(),
                                                  c10::optional<double> scale = c10::nullopt);

}  // namespace bx::detail
