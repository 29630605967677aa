// bx::Hybrid: the Core ML offload of the Wan and Flash feed-forward networks and of the Flash
// decoder's windowed attention. The restore pass owns the one hybrid of a pass and hands a raw pointer
// to the Wan model and the Flash decoder, which call it on the pass's thread only.
//
// Every operation may decline: an undefined tensor (or an empty function from `submit_flash`, or a
// function that yields an undefined tensor) means that the caller computes the same thing on the
// device itself. Once open, a hybrid never passes a failure on to its callers.
//
// `Hybrid::open` builds the one implementation (hybrid.cpp): the compiled feed-forward models of the
// asset cache run on the Core ML stand-in, activations pass through BFloat16SurfaceBridge surfaces
// (one for Wan, four for Flash), and the attention runs on the Metal window kernel.
#pragma once

#include "native/braxen/wan/wan_dims.h"
#include "native/common/export.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace bx {

class Weights;

// The shapes of the two compiled feed-forward sets. The defaults are the models' own; tests use
// reduced Wan widths (as for the Wan model) and fewer rows per prediction over tiny frames.
struct HybridShapes {
  WanDims wan;                      // the Wan set's channels (hidden) and intermediate width (ffn)
  std::int32_t wan_tokens = 1200;   // rows of every Wan prediction: the largest Wan token grid
  std::int32_t flash_tokens = 4800; // rows of every Flash prediction
};

class OMB_EXPORT Hybrid {
 public:
  virtual ~Hybrid() = default;

  // The hybrid for one restore pass over the generic checkpoints in `model_dir`, or null when it
  // cannot serve the pass: FFN weights that are not INT8 (silently), a padded low-resolution size
  // whose Wan token grid does not fit one prediction, a system without the Neural Engine, a bundle
  // whose resources hold no "BraxenANE" folder, or any failure preparing or checking the asset cache
  // (each with one "Braxen INT8 using MPS" line on standard error). Failures reading the checkpoint
  // headers reach the caller, and so does the run's cancellation (the pass's `cancel`, asked on this
  // thread while the asset cache is tested or built) as braxen::HybridCacheCancelled ("cancelled").
  static std::unique_ptr<Hybrid> open(const std::filesystem::path& model_dir, const Weights& wan,
                                      const Weights& flash, int pad_h, int pad_w,
                                      const HybridShapes& shapes = HybridShapes{},
                                      const std::function<bool()>& cancel = {});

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
