// Antialiased bilinear resizing of RGB24 images in 8-bit fixed point (align corners false): each axis
// has normalised triangle-filter weights scaled to 16-bit integers with the largest precision that
// keeps them below 2^15, sums are rounded by adding half a unit before the shift and clamped to
// 0..255; the horizontal pass runs first, then the vertical pass over its 8-bit result, and an axis
// whose size stays is not resampled. The kernel can resample a window of the output only, reading just
// the source rows and columns that window needs; it gives the same bytes as resizing the whole image
// and cropping. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <vector>

namespace bx::detail {

// The 16-bit weights of one axis: output o reads `size[o]` inputs from `start[o]`.
struct FixedAxis {
  int taps = 0;
  int precision = 0;  // weights are w * 2^precision
  std::vector<int> start;
  std::vector<int> size;
  std::vector<std::int16_t> weight;  // [o * taps + j]
};
FixedAxis fixed_axis(int input_size, int output_size);

// A window of the resized image: output columns [x0, x1) and rows [y0, y1) of the out_w x out_h
// result of resizing the in_w x in_h RGB24 image `in`. Returns (x1 - x0) x (y1 - y0) RGB24 pixels.
std::vector<std::uint8_t> resize_rgb24_window(const std::uint8_t* in, int in_w, int in_h, int out_w,
                                              int out_h, int x0, int x1, int y0, int y1);

// The whole image: the plain reference, one output value at a time, each pass over the whole image.
std::vector<std::uint8_t> resize_rgb24_reference(const std::uint8_t* in, int in_w, int in_h, int out_w,
                                                 int out_h);

}  // namespace bx::detail
