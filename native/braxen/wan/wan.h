// bx::Wan: the one-step Wan diffusion transformer that restores the keyframe latents of a video,
// computed on libtorch tensors from the Wan checkpoint held by a bx::Weights.
//
// One object serves one keyframe stream: `step` is called once per keyframe in stream order, and
// every block keeps the keys and values of the current keyframe and up to three earlier ones in a
// ring, so that a keyframe attends to its predecessors. The prompt, time and cross-attention
// conditioning is computed once by the constructor.
//
// The model borrows the weights (which must outlive it) and the optional hybrid. One thread at a
// time; calls must not overlap. Gradient recording is off inside the constructor and every step.
#pragma once

#include "native/braxen/hybrid/hybrid.h"
#include "native/braxen/wan/wan_dims.h"
#include "native/braxen/layers/weights.h"
#include "native/common/export.h"

#include <ATen/ATen.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace bx {

class OMB_EXPORT Wan {
 public:
  // Builds the conditioning from `weights` (the Wan checkpoint). The checkpoint's shapes are checked
  // against `dims` first: a mismatch fails with "Incompatible Braxen checkpoint / Braxen 权重不兼容".
  Wan(Weights& weights, Hybrid* hybrid, const WanDims& dims = WanDims{});
  ~Wan();
  Wan(const Wan&) = delete;
  Wan& operator=(const Wan&) = delete;

  // Restores one keyframe. cond: the conditioning frame [B, 3, H, W] (values in [-1, 1]); noise:
  // [B, 48, 1, Hn, Wn] with Hn = 2 * H / factor and Wn = 2 * W / factor (factor 16 for the x2
  // checkpoint, else 32). Returns the restored latent [B, 48, Hn, Wn] in cond's dtype. Bad shapes or a
  // changed grid fail with a c10::Error before any work; any failure leaves frames() unchanged.
  at::Tensor step(const at::Tensor& cond, const at::Tensor& noise);

  // Observer called with "wan.pre", then "wan.block" after each block, then "wan.model_pred"; an
  // exception it throws aborts the step. Empty after construction.
  std::function<void(const std::string& stage, const at::Tensor& value)> tap;

  std::int64_t frames() const { return frames_; }
  std::int64_t grid_h() const { return grid_h_; }
  std::int64_t grid_w() const { return grid_w_; }
  const at::Tensor& time_embedding() const { return time_embedding_; }
  const at::Tensor& time_modulation() const { return time_modulation_; }
  const at::Tensor& self_keys(int block) const { return self_keys_.at(block); }
  const at::Tensor& self_values(int block) const { return self_values_.at(block); }
  const at::Tensor& cross_keys(int block) const { return cross_keys_.at(block); }
  const at::Tensor& cross_values(int block) const { return cross_values_.at(block); }

 private:
  using BlockTensors = std::array<at::Tensor, WanDims::blocks>;

  Hybrid* hybrid_;
  Weights* weights_;
  at::Tensor time_embedding_;   // [1, 1, hidden]
  at::Tensor time_modulation_;  // [1, 1, 6, hidden]
  BlockTensors self_keys_;      // ring caches, [B, heads, 4 * L, 128] once the block ran
  BlockTensors self_values_;
  BlockTensors cross_keys_;     // [1, heads, prompt length, 128]
  BlockTensors cross_values_;
  std::int64_t frames_ = 0;
  std::int64_t grid_h_ = 0;
  std::int64_t grid_w_ = 0;
};

}  // namespace bx
