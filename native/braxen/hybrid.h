// bx::Hybrid: the Core ML offload of the Wan and Flash feed-forward networks and of the Flash
// decoder's windowed attention. The restore pass owns the one hybrid of a pass and hands a raw pointer
// to the Wan model and the Flash decoder, which call it on the pass's thread only.
//
// Every operation may decline: an undefined tensor (or an empty function from `submit_flash`, or a
// function that yields an undefined tensor) means that the caller computes the same thing on the
// device itself. Once open, a hybrid never passes a failure on to its callers.
#pragma once

#include "native/common/export.h"

#include <ATen/ATen.h>

#include <functional>

namespace bx {

class OMB_EXPORT Hybrid {
 public:
  virtual ~Hybrid() = default;

  // The Wan feed-forward network of `block` (0 to 29) for x [1, n, hidden] BF16, n from 1 to 1200;
  // returns [1, n, hidden] BF16. Synchronous.
  virtual at::Tensor wan_ffn(const at::Tensor& x, int block) = 0;
  // The Flash feed-forward network of `block` (0 to 9) for x [1, n, 512] BF16, n from 1 to 4800.
  virtual at::Tensor flash_ffn(const at::Tensor& x, int block) = 0;
  // As flash_ffn, but returns at once; calling the function waits for the result. `slot` (0 to 3)
  // selects the surfaces: call a slot's function before submitting on that slot again.
  virtual std::function<at::Tensor()> submit_flash(const at::Tensor& x, int block, unsigned slot) = 0;
  // The Flash decoder's windowed attention over an h x w token grid.
  virtual at::Tensor local_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, int h, int w,
                                     bool condition) = 0;
};

}  // namespace bx
