// Frame preparation and output conversion between host frames and model tensors.
//
// prepare_python_rgb turns host frames (float RGB in [0, 1], any size of the model's aspect ratio) into
// exactly the values of the model's reference preprocessing: the padded BF16 VAE input and the FP16
// reference frames of the colour postprocess. crop_for_lab cuts decoded frames back to the output size,
// final_rgb maps model output back to host frames, and from_tensor / to_tensor move frames between
// libtorch tensors and the OpenCV matrices of native/image/image_ops, where the pixel arithmetic runs.
//
// The resize runs on the compute device in float32; rounding, normalisation and padding run on the CPU
// in parallel stripes of rows. The functions share no state, never modify their inputs, and may be
// called from any thread. Failures are std::invalid_argument (or libtorch's errors from tensor checks).
#pragma once

#include "native/common/export.h"

#include <ATen/ATen.h>
#include <opencv2/core.hpp>

#include <vector>

namespace omb::torch_backend {

// The prepared inputs of one restore; both tensors live on the compute device.
struct OMB_EXPORT PreparedRgb {
  // BF16 [1, 3, T, height, padded width], contiguous, values in [-1, 1], -1 in the right and bottom
  // margins.
  at::Tensor vae;
  // FP16 [T, 3, output height, output width], values in [-1, 1]; channels-last when the model
  // geometry has no padding.
  at::Tensor reference;
};

// Prepares float frames [T, 3, H, W] in [0, 1] (on any device) for a model of output size
// output_height x output_width padded to height x padded_width. The short side of the input must scale
// to the short side of the output and the aspect ratio must round to the model's, otherwise
// std::invalid_argument "input dimensions do not match the model geometry".
OMB_EXPORT PreparedRgb prepare_python_rgb(at::Tensor frames, int output_height, int output_width,
                                          int height, int padded_width);

// The plain staged form of prepare_python_rgb, step by step on libtorch and omb::image: the frames
// rounded to FP16 and uploaded, two float32 bilinear resizes on the device (of the FP16 copy and of its
// BF16 rounding), then normalisation, padding and packing on the host. Same results and failures;
// prepare_python_rgb runs it for the shapes its fused kernel does not take.
OMB_EXPORT PreparedRgb prepare_python_rgb_reference(at::Tensor frames, int output_height,
                                                    int output_width, int height, int padded_width);

}  // namespace omb::torch_backend

namespace omb::image {

// One CV_32FC3 matrix per frame of a [T, 3, H, W] tensor (one to five frames, finite values).
OMB_EXPORT std::vector<cv::Mat> from_tensor(at::Tensor t);

// One to five equal-size CV_32FC3 frames as a float32 CPU tensor [count, 3, rows, cols] that owns its
// memory.
OMB_EXPORT at::Tensor to_tensor(const std::vector<cv::Mat>& frames);

// The top-left width x height area of every frame of a decoded [1, 3, T, H, W] tensor, as
// [T, 3, height, width] in the decoded tensor's dtype and device, channels-last. A negative height
// keeps the full height.
OMB_EXPORT at::Tensor crop_for_lab(at::Tensor decoded, int width, int height);

// The first n frames of model output [T, 3, H, W] in [-1, 1], mapped to host frames: float32 CPU
// [n, 3, H, W] in [0, 1], contiguous.
OMB_EXPORT at::Tensor final_rgb(at::Tensor frames, int n);

}  // namespace omb::image
