// The tensor-ops window attention of the Flash decoder (kernel flash_tensorops_window): each query
// attends to a square window around its own token position in each of one to four key/value planes
// of the same token grid (radius 24 for every plane when `condition` is set, else 24 for planes 0
// and 1, the keyframes, and 12 for planes 2 and 3), every plane reaching the kernel as a buffer of
// its own, so that nothing is concatenated.
//
// The kernel is built once per process, on the first call of either function: only on macOS 26.4
// or later with an Apple10-family GPU (otherwise the path is silently unavailable); a build that
// fails prints "Braxen Flash TensorOps initialization failed: ..." once on standard error. An
// unavailable kernel stays unavailable for the process, and the Flash decoder then uses the Metal
// window kernel. Any thread may call these functions; a call encodes one dispatch on the current MPS
// stream's serial queue and returns without committing it.
#pragma once

#include "native/braxen/flash/flash.h"
#include "native/common/export.h"

#include <ATen/ATen.h>
#include <c10/util/ArrayRef.h>

namespace bx {

// Whether the MPS device is available and the tensor-ops kernel was built.
OMB_EXPORT bool flash_tensorops_available();

// Windowed attention of the rotated queries q [B, Hq, h*w, 64] (BF16 on the MPS device) over 1 to 4
// planes whose keys and values are each [B, Hkv, h*w, 64] (Hq a multiple of Hkv; q's device and
// dtype; any strides). Returns a new tensor like q. Fails with a c10::Error, checked in this order:
// "Unsupported Flash TensorOps attention" (h or w below 1, q not a BF16 device tensor of that shape,
// no plane or more than four, the kernel unavailable), "Invalid Flash key geometry" (plane 0's keys
// do not fit q) and "Invalid Flash K/V planes" (a plane's keys or values differ from plane 0's keys
// in size, or from q in device or dtype).
OMB_EXPORT at::Tensor tensorops_window_attention(const at::Tensor& q, c10::ArrayRef<FlashKV> planes, int h, int w,
                                                 bool condition);

}  // namespace bx
