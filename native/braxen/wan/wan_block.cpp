// One Wan transformer block. Residual sums are formed in float32 and rounded back to the block's
// dtype, except the cross-attention sum, which stays in that dtype.
#include "native/braxen/wan/wan_block.h"

#include "native/braxen/layers/layers.h"
#include "native/braxen/wan/wan_dims.h"
#include "native/braxen/wan/wan_positions.h"

#include <algorithm>
#include <string>

namespace bx::detail {

namespace {

constexpr double kEps = 1e-6;
// Self-attention without a hybrid and cross-attention both pass this chunk size; with a hybrid
// attached, self-attention passes the 512 below instead.
constexpr std::int64_t kQueryChunk = 128;
constexpr std::int64_t kHybridQueryChunk = 512;

}  // namespace

// The undefined weight and bias leave the normalisation without learned parameters. Scale is
// applied as scale + 1, so a zero scale and zero shift return the plain normalised input.
at::Tensor modulate(const at::Tensor& x, const at::Tensor& shift, const at::Tensor& scale) {
  const at::Tensor normed = layernorm(x.to(at::kFloat), at::Tensor(), at::Tensor(), kEps);
  return (normed * (scale + 1) + shift).to(x.scalar_type());
}

at::Tensor heads(const at::Tensor& x) {
  return x.reshape({x.size(0), x.size(1), x.size(2) / WanDims::head_dim, WanDims::head_dim}).transpose(1, 2);
}

at::Tensor run_block(const Weights& weights, int block, at::Tensor x, const at::Tensor& time_modulation,
                     const at::Tensor& cross_keys, const at::Tensor& cross_values, at::Tensor& self_keys,
                     at::Tensor& self_values, std::int64_t frames, std::int64_t h, std::int64_t w,
                     const RotaryTable& rope_q, const RotaryTable& rope_k, const WanMask& mask, Hybrid* hybrid) {
  const std::string prefix = "blocks." + std::to_string(block);
  const at::ScalarType dtype = x.scalar_type();
  const std::int64_t tokens = h * w;

  // Dimension 2 of the sum holds six rows: shift, scale and gate for self-attention (0 to 2), then
  // the same three for the feed-forward network (3 to 5).
  const at::Tensor e = weights.get(prefix + ".scale_shift_table").unsqueeze(0) + time_modulation.to(at::kFloat);
  const auto row = [&e](std::int64_t r) { return e.select(2, r); };

  // Self-attention over the ring.
  const at::Tensor a = modulate(x, row(0), row(1));
  std::vector<at::Tensor> qkv =
      linear_shared(a, weights, {prefix + ".attn1.to_q", prefix + ".attn1.to_k", prefix + ".attn1.to_v"});
  // RMS normalisation runs on the full-width projection, before the split into heads.
  at::Tensor q = heads(rms(qkv[0], weights.get(prefix + ".attn1.norm_q.weight"), kEps));
  const at::Tensor k = heads(rms(qkv[1], weights.get(prefix + ".attn1.norm_k.weight"), kEps));
  const at::Tensor v = heads(qkv[2]);
  qkv.clear();
  // The ring is allocated uninitialised, so a stream has to start at frames 0 and advance by one:
  // the slots counted by `used` are then exactly those already written.
  if (!self_keys.defined()) {
    const std::vector<std::int64_t> shape{k.size(0), k.size(1), kWanRingSlots * tokens, k.size(3)};
    self_keys = at::empty(shape, k.options());
    self_values = at::empty(shape, k.options());
  }
  // Keyframe 5 lands in slot 1 and overwrites keyframe 1. The copy comes before attention, so the
  // current keyframe also attends to itself.
  const std::int64_t slot = frames % kWanRingSlots;
  self_keys.narrow(2, slot * tokens, tokens).copy_(k);
  self_values.narrow(2, slot * tokens, tokens).copy_(v);
  // With frames = 2 this covers 3 * tokens keys, and from frames = 3 on all 4 * tokens. rope_k
  // needs the same number of rows, which wan_positions provides with one key position per slot in
  // use.
  const std::int64_t used = (std::min<std::int64_t>(frames, kWanRingSlots - 1) + 1) * tokens;
  q = rotate(q, rope_q);
  // Rotation is applied to a copy at each step because a stored keyframe's temporal position drops
  // once the position cap is reached; rotated keys in the ring would go stale.
  const at::Tensor keys = rotate(self_keys.narrow(2, 0, used), rope_k);
  const at::Tensor values = self_values.narrow(2, 0, used);
  at::Tensor o = attention(q, keys, values, mask, hybrid ? kHybridQueryChunk : kQueryChunk);
  o = linear(o.transpose(1, 2).flatten(2, 3), weights, prefix + ".attn1.to_out.0");
  x = (x.to(at::kFloat) + o * row(2)).to(dtype);

  // Cross-attention to the prompt, added without a gate.
  const at::Tensor c = layernorm(x.to(at::kFloat), weights.get(prefix + ".norm2.weight").to(at::kFloat),
                                 weights.get(prefix + ".norm2.bias").to(at::kFloat), kEps)
                           .to(dtype);
  const at::Tensor q2 =
      heads(rms(linear(c, weights, prefix + ".attn2.to_q"), weights.get(prefix + ".attn2.norm_q.weight"), kEps));
  // The keys and values come ready-made from the caller, and the empty mask means the local window
  // is not applied to the prompt.
  at::Tensor o2 = attention(q2, cross_keys, cross_values, WanMask(), kQueryChunk);
  o2 = linear(o2.transpose(1, 2).flatten(2, 3), weights, prefix + ".attn2.to_out.0");
  x = x + o2;

  // Feed-forward network.
  const at::Tensor f = modulate(x, row(3), row(4));
  at::Tensor y;
  // The hybrid may return an undefined tensor to decline a block; the network is then computed
  // here from the same input f.
  if (hybrid) y = hybrid->wan_ffn(f, block);
  if (!y.defined()) y = linear(linear_gelu(f, weights, prefix + ".ffn.net.0.proj"), weights, prefix + ".ffn.net.2");
  return (x.to(at::kFloat) + y.to(at::kFloat) * row(5)).to(dtype);
}

}  // namespace bx::detail
