// Windowed attention of the Flash decoder on the Metal kernel local_attention_block32: each query
// attends to the keys of a square window around its own token position in each of one to four
// key/value planes of the same token grid (radius 24 for every plane when `condition` is set, else
// 24 for planes 0 and 1 and 12 for planes 2 and 3).
//
// The kernel's pipeline is built once per process on first use (a failed build is retried by the
// next call). The call encodes one dispatch on the current MPS stream's serial queue and returns;
// any thread may call it.
#pragma once

#include "native/common/export.h"

#include <ATen/ATen.h>

namespace bx {

// q: [B, Hq, h*w, 64]; k, v: [B, Hkv, P*h*w, 64] with the P planes concatenated along the token
// axis (plane 0 first), P from 1 to 4; Hq a multiple of Hkv (query head j reads key head
// j / (Hq / Hkv)); all BF16 on the MPS device, any strides. Returns a new tensor like q. Fails with
// a c10::Error: "unsupported Metal Flash attention tensors", "invalid Flash attention geometry",
// "Metal Flash attention compilation failed: ..." or "Metal Flash attention pipeline failed: ...".
OMB_EXPORT at::Tensor metal_local_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                            int h, int w, bool condition);

}  // namespace bx
