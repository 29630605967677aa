// Frame preparation (host frames -> VAE input and reference frames) and output conversion.
#include "native/torch/frame_prep.h"

#include "native/image/image_ops.h"
#include "native/platform/mps.h"
#include "native/image/frame_prep_kernel.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace omb::torch_backend {
namespace {

namespace mps = omb::platform::mps;

// The short side of the input scales to the short side of the output, and the long side must land on
// the output's long side after the same integer scaling.
void check_geometry(const at::Tensor& frames, int output_height, int output_width, int height,
                    int padded_width) {
  const auto mismatch = [] {
    throw std::invalid_argument("input dimensions do not match the model geometry");
  };
  if (frames.dim() != 4 || frames.size(1) != 3 || frames.size(2) < 1 || frames.size(3) < 1) mismatch();
  // Sides beyond int cannot be prepared (and would overflow the products below); a geometry without
  // pixels is no model's.
  if (frames.size(2) > INT_MAX || frames.size(3) > INT_MAX || output_height < 1 || output_width < 1)
    mismatch();
  const std::int64_t h = frames.size(2);
  const std::int64_t w = frames.size(3);
  const std::int64_t m = std::min(output_height, output_width);
  const std::int64_t s = std::min(h, w);
  if (h * m / s != output_height) mismatch();
  if (padded_width < output_width) mismatch();
  if (height < output_height) mismatch();
  if (w * m / s != output_width) mismatch();
}

at::Tensor resize(const at::Tensor& frames, int output_height, int output_width) {
  return at::upsample_bilinear2d(frames, {output_height, output_width}, /*align_corners=*/false);
}

}  // namespace

PreparedRgb prepare_python_rgb_reference(at::Tensor frames, int output_height, int output_width,
                                         int height, int padded_width) {
  check_geometry(frames, output_height, output_width, height, padded_width);
  const bool unpadded = height == output_height && padded_width == output_width;

  // Contiguous rather than channels-last: on this device the layout selects libtorch's kernel, and the
  // contiguous one is the parallel one (the layout does not change what bilinear means).
  const at::Tensor half = mps::upload(frames.to(at::kCPU).to(at::kHalf).contiguous());
  std::vector<cv::Mat> reference =
      image::from_tensor(resize(half.to(at::kFloat), output_height, output_width));
  std::vector<cv::Mat> vae = image::from_tensor(
      resize(half.to(at::kBFloat16).to(at::kFloat), output_height, output_width));

  for (cv::Mat& frame : reference) frame = image::normalized(frame, /*bfloat16=*/false);
  at::Tensor reference_tensor = image::to_tensor(reference).to(at::kHalf);
  if (unpadded) reference_tensor = reference_tensor.contiguous(at::MemoryFormat::ChannelsLast);

  for (cv::Mat& frame : vae)
    frame = image::padded(image::normalized(frame, /*bfloat16=*/true), padded_width - output_width,
                          height - output_height);
  const at::Tensor vae_tensor = image::to_tensor(vae).to(at::kBFloat16);

  PreparedRgb prepared;
  prepared.vae = mps::upload(vae_tensor).permute({1, 0, 2, 3}).unsqueeze(0).contiguous();
  prepared.reference = mps::upload(reference_tensor);
  return prepared;
}

PreparedRgb prepare_python_rgb(at::Tensor frames, int output_height, int output_width, int height,
                               int padded_width) {
  check_geometry(frames, output_height, output_width, height, padded_width);
  const std::int64_t count = frames.size(0);
  // Shapes the staged form rejects (frame count, pixel budgets) go through it, so that they fail
  // exactly as it does; so do 1 x 1 frames, which libtorch resizes with its channels-last kernel.
  if (count < 1 || count > 5 || (frames.size(2) == 1 && frames.size(3) == 1) ||
      static_cast<std::int64_t>(output_height) * output_width > image::kPixelBudget ||
      static_cast<std::int64_t>(height) * padded_width > image::kPixelBudget)
    return prepare_python_rgb_reference(frames, output_height, output_width, height, padded_width);

  frame_prep::Shape shape;
  shape.frames = static_cast<int>(count);
  shape.input_height = static_cast<int>(frames.size(2));
  shape.input_width = static_cast<int>(frames.size(3));
  shape.output_height = output_height;
  shape.output_width = output_width;
  shape.height = height;
  shape.padded_width = padded_width;
  shape.reference_channels_last = height == output_height && padded_width == output_width;

  // The compute device is the host here: the kernel reads the frames where they are and rounds each
  // sample on the fly instead of materialising an FP16 copy, and writes fresh device tensors.
  const at::Tensor input = frames.to(at::kCPU).to(at::kFloat).contiguous();
  const at::TensorOptions on_device = at::TensorOptions().device(mps::device());
  PreparedRgb prepared;
  prepared.reference = at::empty(
      {count, 3, output_height, output_width},
      on_device.dtype(at::kHalf).memory_format(shape.reference_channels_last
                                                   ? at::MemoryFormat::ChannelsLast
                                                   : at::MemoryFormat::Contiguous));
  prepared.vae = at::empty({1, 3, count, height, padded_width}, on_device.dtype(at::kBFloat16));
  if (!frame_prep::prepare_fused(input.data_ptr<float>(), shape,
                                 reinterpret_cast<std::uint16_t*>(prepared.reference.data_ptr()),
                                 reinterpret_cast<std::uint16_t*>(prepared.vae.data_ptr())))
    throw std::invalid_argument("nonfinite image");
  return prepared;
}

}  // namespace omb::torch_backend

namespace omb::image {

std::vector<cv::Mat> from_tensor(at::Tensor t) {
  if (t.dim() != 4 || t.size(1) != 3) throw std::invalid_argument("expected TCHW tensor");
  const at::Tensor host = t.to(at::kCPU).to(at::kFloat).contiguous();
  // Sizes beyond int are out of from_tchw's range; say so in its words rather than truncate them.
  if (host.size(0) > INT_MAX || host.size(2) > INT_MAX || host.size(3) > INT_MAX)
    throw std::invalid_argument("invalid TCHW input");
  return from_tchw(host.data_ptr<float>(), static_cast<int>(host.size(0)),
                   static_cast<int>(host.size(2)), static_cast<int>(host.size(3)));
}

at::Tensor to_tensor(const std::vector<cv::Mat>& frames) {
  auto values = std::make_shared<std::vector<float>>(to_tchw(frames));
  const std::int64_t sizes[] = {static_cast<std::int64_t>(frames.size()), 3, frames[0].rows,
                                frames[0].cols};
  // The tensor takes the array over: its deleter holds the last reference.
  return at::from_blob(
      values->data(), sizes, [values](void*) mutable { values.reset(); },
      at::TensorOptions().dtype(at::kFloat));
}

at::Tensor crop_for_lab(at::Tensor decoded, int width, int height) {
  std::vector<cv::Mat> frames = from_tensor(decoded.squeeze(0).permute({1, 0, 2, 3}));
  for (cv::Mat& frame : frames) {
    if (width < 1 || width > frame.cols) throw std::invalid_argument("invalid decoded crop");
    const int rows = height < 0 ? frame.rows : height;
    if (rows < 1 || rows > frame.rows) throw std::invalid_argument("invalid decoded height crop");
    frame = frame(cv::Rect(0, 0, width, rows));
  }
  return to_tensor(frames)
      .to(decoded.scalar_type())
      .contiguous(at::MemoryFormat::ChannelsLast)
      .to(decoded.device());
}

at::Tensor final_rgb(at::Tensor frames, int n) {
  std::vector<cv::Mat> all = from_tensor(frames);
  if (n < 1 || n > static_cast<int>(all.size())) throw std::invalid_argument("invalid output frames");
  std::vector<cv::Mat> kept;
  kept.reserve(n);
  for (int i = 0; i < n; ++i) kept.push_back(normalize_output(all[i]));
  return to_tensor(kept);
}

}  // namespace omb::image
