// The fused frame preparation kernel: from host frames to the packed VAE input and reference frames in
// one pass. For every output row it rounds the two input rows it samples to FP16 and to BF16-of-FP16,
// resizes both copies with the arithmetic of libtorch's float32 bilinear upsampling (align_corners
// false, no scale factors, contiguous layout), normalises the results with the per-step roundings of
// omb::image::normalized_value and stores them as FP16 and BF16 bits, -1 in the VAE margins.
//
// prepare_python_rgb runs it; the staged libtorch/OpenCV chain (prepare_python_rgb_reference) is its
// plain reference, and tests compare the two bit for bit. Output rows run in parallel stripes on
// OpenCV's parallel back end; the call returns when every row is done. Any thread may call it. When the
// process-wide kernel form (native/platform/cpu_form.h) is AVX2 or above, eight columns run at a time;
// the portable path gives the same bits.
#pragma once

#include <cstdint>
#include <vector>

namespace omb::torch_backend::frame_prep {

// Where libtorch's bilinear upsampling samples along one axis: for output index o, the input indices
// first[o] and second[o] with weights first_weight[o] and second_weight[o].
struct BilinearAxis {
  std::vector<int> first;
  std::vector<int> second;
  std::vector<float> first_weight;
  std::vector<float> second_weight;
};
BilinearAxis bilinear_axis(int input_size, int output_size);

struct Shape {
  int frames = 0;
  int input_height = 0;
  int input_width = 0;
  int output_height = 0;
  int output_width = 0;
  int height = 0;        // VAE input rows, at least output_height
  int padded_width = 0;  // VAE input columns, at least output_width
  bool reference_channels_last = false;
};

// `frames`: contiguous float32 [frames, 3, input_height, input_width]. `reference`: FP16 bits
// [frames, 3, output_height, output_width] (channels-last when asked). `vae`: BF16 bits
// [3, frames, height, padded_width]. Returns false when a resized value is not finite; the outputs are
// then unspecified.
bool prepare_fused(const float* frames, const Shape& shape, std::uint16_t* reference, std::uint16_t* vae);

}  // namespace omb::torch_backend::frame_prep
