// The tensor-ops window attention of the Flash decoder: each key/value plane reaches the kernel as a
// buffer of its own. This build has no tensor-ops kernel yet: the path reports itself unavailable and
// the Flash decoder uses the Metal window kernel instead. Any thread may call these functions.
#pragma once

#include "native/braxen/flash.h"
#include "native/common/export.h"

#include <ATen/ATen.h>
#include <c10/util/ArrayRef.h>

namespace bx {

// Whether the tensor-ops window attention can run on this device.
OMB_EXPORT bool flash_tensorops_available();

// Windowed attention of the rotated queries q [B, Hq, h*w, 64] over 1 to 4 planes of keys and values
// [B, Hkv, h*w, 64]; fails with "Unsupported Flash TensorOps attention" while the path is unavailable.
OMB_EXPORT at::Tensor tensorops_window_attention(const at::Tensor& q, c10::ArrayRef<FlashKV> planes, int h, int w,
                                                 bool condition);

}  // namespace bx
