// The Flash decoder's layer functions (see flash_layers.h).
#include "native/braxen/flash/flash_layers.h"

#include "native/braxen/hybrid/hybrid.h"
#include "native/braxen/layers/layers.h"
#include "native/braxen/flash/metal_attention.h"
#include "native/braxen/layers/weights.h"

namespace bx::detail::flash {

std::string block_name(int block) { return "backbone.blocks." + std::to_string(block); }

at::Tensor conv(const at::Tensor& x, const Weights& weights, const std::string& name, int stride,
                int padding) {
  return bx::float_conv2d(x, weights.get(name + ".weight"), weights.get(name + ".bias"), stride, padding);
}

at::Tensor norm(const at::Tensor& x, const Weights& weights, const std::string& name) {
  return bx::rms(x, weights.get(name + ".weight"), kNormEps);
}

// Queries get 8 heads of 64 channels, keys and values only 2. Keyframes and frames use separate
// key and value projections but share the query projection and both norms, and the query itself is
// not normed.
Projected project(const at::Tensor& x, const Weights& weights, const std::string& name, bool condition) {
  const std::int64_t b = x.size(0);
  const std::int64_t n = x.size(1);
  Projected p;
  p.q = bx::linear(x, weights, name + ".query").view({b, n, kQueryHeads, kHeadDim}).transpose(1, 2);
  const std::string key = condition ? ".condition_key" : ".key";
  const std::string value = condition ? ".condition_value" : ".value";
  p.k = norm(bx::linear(x, weights, name + key).view({b, n, kKvHeads, kHeadDim}).transpose(1, 2), weights,
             name + ".key_norm");
  p.v = norm(bx::linear(x, weights, name + value).view({b, n, kKvHeads, kHeadDim}).transpose(1, 2), weights,
             name + ".value_norm");
  return p;
}

at::Tensor attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const Rope& q_rope,
                  const Rope& k_rope, std::int64_t h, std::int64_t w, bool condition, Hybrid* hybrid,
                  bool metal) {
  const at::Tensor rq = rotate(q, q_rope);
  const at::Tensor rk = rotate(k, k_rope);
  if (metal) return bx::metal_local_attention(rq, rk, v, static_cast<int>(h), static_cast<int>(w), condition);
  if (hybrid != nullptr) {
    at::Tensor y = hybrid->local_attention(rq, rk, v, static_cast<int>(h), static_cast<int>(w), condition);
    // An undefined result means the hybrid did not serve this call, and the masked attention below
    // takes over.
    if (y.defined()) return y;
  }
  // The plane count comes from the key length, so k must hold whole planes of h * w tokens,
  // ordered as in k_rope.
  const std::int64_t planes = k.size(2) / (h * w);
  // The mask is built per chunk of queries. For a 68 x 120 grid and four planes, 128 queries need
  // about 4.2 million booleans, where the whole mask would need about 266 million.
  const auto mask = [h, w, planes, condition](std::int64_t start, std::int64_t end) {
    return window_mask(start, end, h, w, planes, condition);
  };
  return bx::attention(rq, rk, v, mask, hybrid != nullptr ? 512 : 128);
}

at::Tensor feed_forward(const at::Tensor& n, const Weights& weights, const std::string& name) {
  // One projection yields both halves: the first, through SiLU, gates the second channel by
  // channel.
  const std::vector<at::Tensor> halves = bx::linear(n, weights, name + ".feed_forward.gate_up_proj").chunk(2, -1);
  return bx::linear(at::silu(halves[0]) * halves[1], weights, name + ".feed_forward.down");
}

// decode_group carries out these same steps itself so that it can submit the feed-forward work
// early; a change here must be made there too, or the two decoders give different results.
at::Tensor finish_block(const at::Tensor& x, const at::Tensor& attention, const Weights& weights,
                        const std::string& name, Hybrid* hybrid) {
  const std::int64_t b = x.size(0);
  const std::int64_t n = x.size(1);
  const at::Tensor merged = attention.transpose(1, 2).reshape({b, n, kHidden});
  const at::Tensor y = x + bx::linear(merged, weights, name + ".attention.output");
  const at::Tensor normed = norm(y, weights, name + ".feed_forward_norm");
  if (hybrid != nullptr) {
    // The block index is read from the last character of the name, so "backbone.blocks.7" gives 7.
    // This holds for the blocks 0 to 9; a two-digit number would give the wrong index.
    const at::Tensor ffn = hybrid->flash_ffn(normed, name.back() - '0');
    if (ffn.defined()) return y + ffn;
  }
  return y + feed_forward(normed, weights, name);
}

}  // namespace bx::detail::flash
