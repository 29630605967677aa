// 8-bit antialiased bilinear resizing.
#include "native/braxen/resize_u8.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bx::detail {
namespace {

inline double triangle(double x) {
  if (x < 0.0) x = -x;
  return x < 1.0 ? 1.0 - x : 0.0;
}

inline std::uint8_t clamp8(std::int32_t v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One output value of one channel: `in` points at the first input sample, `step` apart.
inline std::uint8_t sample(const std::uint8_t* in, std::size_t step, const std::int16_t* w, int n, int precision) {
  // Starting at half a unit makes the shift round: samples 100 and 203 with weights 12288 and 4096
  // at precision 14 sum to 2060288, and adding 8192 makes the shift yield 126 instead of 125.
  // Weights sum to about 2^precision, at most 2^22, so the total stays near half the int32 range.
  std::int32_t acc = 1 << (precision - 1);
  for (int j = 0; j < n; ++j) acc += static_cast<std::int32_t>(in[j * step]) * w[j];
  return clamp8(acc >> precision);
}

}  // namespace

// Builds the table that both resize functions index by full output coordinate. For 4 inputs and 2
// outputs, scale is 2 and taps 5; output 0 has its centre at 1.0, reads inputs 0 to 2 with raw
// weights 0.75, 0.75 and 0.25, normalised to 3/7, 3/7 and 1/7, and at precision 16 stores 28087,
// 28087 and 9362, which add up to exactly 65536.
FixedAxis fixed_axis(int input_size, int output_size) {
  if (input_size < 1 || output_size < 1) throw std::invalid_argument("resize sizes must be positive");
  FixedAxis axis;
  const double scale = static_cast<double>(input_size) / output_size;
  // Shrinking widens the filter over all the inputs an output pixel covers, which is the
  // antialiasing; enlarging keeps a radius of one input, plain bilinear.
  const double support = scale >= 1.0 ? scale : 1.0;
  axis.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  const double invscale = scale >= 1.0 ? 1.0 / scale : 1.0;
  axis.start.resize(output_size);
  axis.size.resize(output_size);
  std::vector<double> weights(static_cast<std::size_t>(output_size) * axis.taps, 0.0);
  double largest = 0.0;
  for (int o = 0; o < output_size; ++o) {
    const double center = scale * (o + 0.5);
    const std::int64_t xmin = std::max(static_cast<std::int64_t>(center - support + 0.5), std::int64_t{0});
    std::int64_t xsize = std::min(static_cast<std::int64_t>(center + support + 0.5), std::int64_t{input_size}) - xmin;
    // At least one input is read and no more than taps, so w[j] can't run into the next output's
    // weights.
    xsize = std::min<std::int64_t>(std::max<std::int64_t>(xsize, 1), axis.taps);
    double* w = weights.data() + static_cast<std::size_t>(o) * axis.taps;
    double total = 0.0;
    for (std::int64_t j = 0; j < xsize; ++j) {
      w[j] = triangle((static_cast<double>(j + xmin) - center + 0.5) * invscale);
      total += w[j];
    }
    // The filter is cut off at the image border, where its raw weights sum to less; dividing
    // restores a sum of 1 and keeps flat colour flat. Going from 2 to 4, output 0 has a single
    // weight of 0.75, which becomes 1.
    for (std::int64_t j = 0; j < xsize; ++j) {
      if (total != 0.0) w[j] /= total;
      largest = std::max(largest, w[j]);
    }
    axis.start[o] = static_cast<int>(xmin);
    axis.size[o] = static_cast<int>(xsize);
  }
  // Stops at the last precision at which the largest weight still rounds below 2^15. Normalised
  // weights don't exceed 1, so the result is at least 14 (a weight of 1 becomes 16384) and the
  // later shifts by precision - 1 are valid.
  int precision = 0;
  for (; precision < 22; ++precision) {
    const int next = static_cast<int>(0.5 + largest * (1 << (precision + 1)));
    if (next >= (1 << 15)) break;
  }
  axis.precision = precision;
  axis.weight.resize(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const double v = weights[i] * (1 << precision);
    axis.weight[i] = static_cast<std::int16_t>(v < 0 ? static_cast<int>(-0.5 + v) : static_cast<int>(0.5 + v));
  }
  return axis;
}

std::vector<std::uint8_t> resize_rgb24_window(const std::uint8_t* in, int in_w, int in_h, int out_w, int out_h,
                                              int x0, int x1, int y0, int y1) {
  if (x0 < 0 || x1 > out_w || x0 >= x1 || y0 < 0 || y1 > out_h || y0 >= y1)
    throw std::invalid_argument("resize window outside the output");
  const int ww = x1 - x0;
  const int wh = y1 - y0;
  const bool horizontal = out_w != in_w;
  const bool vertical = out_h != in_h;
  FixedAxis cols;
  FixedAxis rows;
  if (horizontal) cols = fixed_axis(in_w, out_w);
  if (vertical) rows = fixed_axis(in_h, out_h);

  // Source rows the window needs: [r0, r1).
  int r0 = y0;
  int r1 = y1;
  if (vertical) {
    // Starts never decrease with y, so the first window row gives the lowest source row. Shrinking
    // 4 rows to 2 with only output row 1 wanted reads source rows 1 to 3, so mid holds three rows.
    r0 = rows.start[y0];
    r1 = 0;
    for (int y = y0; y < y1; ++y) r1 = std::max(r1, rows.start[y] + rows.size[y]);
  }
  const int mid_h = r1 - r0;

  // Horizontal pass over those rows and the window's columns: mid [mid_h][ww][3].
  std::vector<std::uint8_t> mid(3 * static_cast<std::size_t>(ww) * mid_h);
  at::parallel_for(0, mid_h, 16, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::uint8_t* src = in + 3 * static_cast<std::size_t>(r0 + r) * in_w;
      std::uint8_t* dst = mid.data() + 3 * static_cast<std::size_t>(r) * ww;
      if (!horizontal) {
        std::copy(src + 3 * static_cast<std::size_t>(x0), src + 3 * static_cast<std::size_t>(x1), dst);
        continue;
      }
      for (int x = x0; x < x1; ++x) {
        // Weights and starts are looked up by x in the full output and only the destination is
        // shifted by x0; this makes a window byte-identical to a crop.
        const std::int16_t* w = cols.weight.data() + static_cast<std::size_t>(x) * cols.taps;
        const std::uint8_t* s = src + 3 * static_cast<std::size_t>(cols.start[x]);
        const int n = cols.size[x];
        std::int32_t a0 = 1 << (cols.precision - 1);
        std::int32_t a1 = a0;
        std::int32_t a2 = a0;
        for (int j = 0; j < n; ++j) {
          a0 += static_cast<std::int32_t>(s[3 * j]) * w[j];
          a1 += static_cast<std::int32_t>(s[3 * j + 1]) * w[j];
          a2 += static_cast<std::int32_t>(s[3 * j + 2]) * w[j];
        }
        std::uint8_t* d = dst + 3 * static_cast<std::size_t>(x - x0);
        d[0] = clamp8(a0 >> cols.precision);
        d[1] = clamp8(a1 >> cols.precision);
        d[2] = clamp8(a2 >> cols.precision);
      }
    }
  });
  // Without a vertical pass r0 and r1 are still y0 and y1, so mid is already the window.
  if (!vertical) return mid;

  // Vertical pass, a row at a time, all columns and channels of a row together.
  std::vector<std::uint8_t> out(3 * static_cast<std::size_t>(ww) * wh);
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(ww);
  at::parallel_for(0, wh, 8, [&](std::int64_t begin, std::int64_t end) {
    std::vector<std::int32_t> acc(row_bytes);
    for (std::int64_t r = begin; r < end; ++r) {
      const int y = y0 + static_cast<int>(r);
      const std::int16_t* w = rows.weight.data() + static_cast<std::size_t>(y) * rows.taps;
      // mid begins at source row r0, not row 0, hence the subtraction.
      const std::uint8_t* src = mid.data() + static_cast<std::size_t>(rows.start[y] - r0) * row_bytes;
      std::fill(acc.begin(), acc.end(), 1 << (rows.precision - 1));
      for (int j = 0; j < rows.size[y]; ++j) {
        const std::uint8_t* s = src + static_cast<std::size_t>(j) * row_bytes;
        const std::int32_t wj = w[j];
        // Integer sums don't depend on order, so adding whole rows gives the same bytes as
        // sample() going down one column.
        for (std::size_t i = 0; i < row_bytes; ++i) acc[i] += static_cast<std::int32_t>(s[i]) * wj;
      }
      std::uint8_t* d = out.data() + static_cast<std::size_t>(r) * row_bytes;
      for (std::size_t i = 0; i < row_bytes; ++i) d[i] = clamp8(acc[i] >> rows.precision);
    }
  });
  return out;
}

std::vector<std::uint8_t> resize_rgb24_reference(const std::uint8_t* in, int in_w, int in_h, int out_w, int out_h) {
  std::vector<std::uint8_t> mid(in, in + 3 * static_cast<std::size_t>(in_w) * in_h);
  int mid_w = in_w;
  if (out_w != in_w) {
    const FixedAxis cols = fixed_axis(in_w, out_w);
    std::vector<std::uint8_t> next(3 * static_cast<std::size_t>(out_w) * in_h);
    for (int y = 0; y < in_h; ++y)
      for (int x = 0; x < out_w; ++x)
        for (int c = 0; c < 3; ++c)
          next[(static_cast<std::size_t>(y) * out_w + x) * 3 + c] =
              sample(mid.data() + (static_cast<std::size_t>(y) * in_w + cols.start[x]) * 3 + c, 3,
                     cols.weight.data() + static_cast<std::size_t>(x) * cols.taps, cols.size[x], cols.precision);
    mid.swap(next);
    mid_w = out_w;
  }
  // Has to follow the horizontal pass, as in the window version: values are rounded to 8 bits
  // between the passes, so the other order could change bytes. Neighbouring samples of a column
  // lie a row of mid_w pixels apart.
  if (out_h != in_h) {
    const FixedAxis rows = fixed_axis(in_h, out_h);
    std::vector<std::uint8_t> next(3 * static_cast<std::size_t>(mid_w) * out_h);
    for (int y = 0; y < out_h; ++y)
      for (int x = 0; x < mid_w; ++x)
        for (int c = 0; c < 3; ++c)
          next[(static_cast<std::size_t>(y) * mid_w + x) * 3 + c] =
              sample(mid.data() + (static_cast<std::size_t>(rows.start[y]) * mid_w + x) * 3 + c,
                     3 * static_cast<std::size_t>(mid_w), rows.weight.data() + static_cast<std::size_t>(y) * rows.taps,
                     rows.size[y], rows.precision);
    mid.swap(next);
  }
  return mid;
}

}  // namespace bx::detail
