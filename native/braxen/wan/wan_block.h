// One transformer block of the Wan model: modulated self-attention over the current keyframe and the
// earlier keyframes held in the block's key/value ring (rotary positions, local window), cross-attention
// to the fixed prompt, and a modulated feed-forward network (on the Core ML hybrid when one is attached
// and serves it, else here).
//
// The Wan step calls run_block on its own thread, inside the weight store's per-block callback; the
// block keeps no state of its own beyond the ring caches it is handed.
#pragma once

#include "native/braxen/hybrid/hybrid.h"
#include "native/braxen/layers/layers.h"
#include "native/braxen/wan/wan_rotary.h"
#include "native/braxen/layers/weights.h"
#include "native/common/export.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>

namespace bx::detail {

// Query rows start .. end - 1 -> boolean mask over the keys (true: the key takes part).
using WanMask = AttentionMask;

// [B, L, C] -> [B, C / 128, L, 128].
OMB_EXPORT at::Tensor heads(const at::Tensor& x);

// layernorm(x) (no affine, eps 1e-6, in float32) * (1 + scale) + shift, rounded to x's dtype.
OMB_EXPORT at::Tensor modulate(const at::Tensor& x, const at::Tensor& shift, const at::Tensor& scale);

// Block `block` for the keyframe x [B, L, C] (L = h * w) whose index is `frames`. Writes the
// keyframe's keys (normed, unrotated) and values into ring slot frames mod 4 of self_keys and
// self_values (created [B, heads, 4 * L, 128] on first use) and attends to the slots in use.
// Returns a tensor shaped like x in x's dtype.
OMB_EXPORT at::Tensor run_block(const Weights& weights, int block, at::Tensor x, const at::Tensor& time_modulation,
                                const at::Tensor& cross_keys, const at::Tensor& cross_values, at::Tensor& self_keys,
                                at::Tensor& self_values, std::int64_t frames, std::int64_t h, std::int64_t w,
                                const RotaryTable& rope_q, const RotaryTable& rope_k, const WanMask& mask,
                                Hybrid* hybrid);

}  // namespace bx::detail
