// The frame sizes of a restore pass and the pixel conversions at its two ends: the plan of the
// low-resolution (LR), padded and output sizes of a whole-frame pass, the even output raster that
// keeps a source's display aspect ratio, the model input of an RGB24 frame and the RGB24 pixels of a
// decoded frame. Pure functions of their arguments; any thread may call them. The conversions run
// their rows on libtorch's thread pool.
#pragma once

#include "native/apple/media_types.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

namespace bx {

// The geometry of one pass.
struct Geometry {
  std::int32_t lr_w = 0;   // LR frame size given to the models
  std::int32_t lr_h = 0;
  std::int32_t pad_w = 0;  // LR size rounded up to a multiple of 32 / scale: the models run at this size
  std::int32_t pad_h = 0;
  std::int32_t out_w = 0;  // size of the frames the pass writes
  std::int32_t out_h = 0;
  omb::PixelAspectRatio pixel_aspect;  // of the written frames
};

// The plan for a whole frame of the given size at scale 2 or 4. Throws std::runtime_error
// "Braxen 支持最高 4K 的横屏和竖屏视频。" for a frame beyond 3840 a side or 8294400 pixels, and
// std::invalid_argument for any other scale.
Geometry PlanGeometry(int width, int height, int scale);

// The geometry of a whole-frame pass over a clip whose first frame is width x height with the given
// display geometry: models work on square display pixels, and the output is an even raster whose
// pixel aspect ratio keeps the display aspect ratio exactly.
Geometry WholeFrameGeometry(int width, int height, const omb::VideoPresentation& display, int scale);

// The model input of one frame: [1, 3, pad_h, pad_w] BFloat16 on the compute device, values in
// [-1, 1]. Frames of another size than lr_w x lr_h are first resized (antialiased bilinear, float32);
// the padding repeats the last column and row. Throws std::invalid_argument when the frame's size is
// not positive or its bytes are fewer than 3 x width x height.
at::Tensor Prepare(const omb::MediaFrame& frame, const Geometry& g);

// The RGB24 pixels (out_w x out_h, rows top to bottom) of a decoded frame `y` ([1, 3, scale x pad_h,
// scale x pad_w] in [-1, 1], BFloat16 or float32). Throws std::runtime_error
// "Braxen 修复失败，请在导出队列重试。" when any element of `y` is not finite.
std::vector<std::uint8_t> OutputPixels(const at::Tensor& y, const Geometry& g, int scale);

namespace spatial {

// An output raster and its pixel aspect ratio.
struct Raster {
  std::int32_t width = 0;
  std::int32_t height = 0;
  omb::PixelAspectRatio pixel_aspect;
};

// An even raster near target_w x target_h whose pixel aspect ratio keeps the display aspect ratio of a
// source_w x source_h source with pixel aspect ratio `source_ratio` exactly, with terms below 65536.
// Throws std::runtime_error "视频尺寸超出支持范围" when there is none, or when a size, a ratio term or
// a limit is not positive.
Raster encoded_raster(int source_w, int source_h, omb::PixelAspectRatio source_ratio, int target_w,
                      int target_h, int max_side, std::int64_t max_pixels);

}  // namespace spatial

namespace detail {

// The plain references of the two conversions: the chains of tensor operations one step at a time
// (the antialiased resize and the BFloat16 padding, which libtorch lacks in this form, written out).
// Tests compare the kernels with them bit for bit.
at::Tensor PrepareReference(const omb::MediaFrame& frame, const Geometry& g);
// The antialiased bilinear resize of Prepare (align corners false) of a float32 [N, C, H, W] image to
// height x width: libtorch's filter weights, each output a tap-by-tap sum; width first, then height.
at::Tensor AntialiasedResizeReference(const at::Tensor& image, int height, int width);
std::vector<std::uint8_t> OutputPixelsReference(const at::Tensor& y, const Geometry& g, int scale);

}  // namespace detail
}  // namespace bx
