// Pass geometry and the frame conversions of a restore pass. The conversions are fused per-row
// kernels that give the bits of the per-operation chains in PrepareReference and
// OutputPixelsReference: the antialiased resize with libtorch's float32 filter weights, summed tap by
// tap (a rounded product, then a rounded sum), libtorch's float32 bilinear arithmetic (its
// multiply-adds fused, as its vectorised kernel runs them), and BFloat16 roundings after every step.
// Compiled without floating-point contraction, so every fused multiply-add here is written out. The
// plain loops live here, the AVX2 form in frame_geometry_avx2.cpp (see frame_geometry_forms.h),
// chosen by the process-wide kernel form.
#include "native/braxen/frame_geometry.h"

#include "native/braxen/frame_geometry_forms.h"
#include "native/image/frame_prep_kernel.h"
#include "native/platform/cpu_form.h"
#include "native/platform/mps.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace bx {
namespace {

using omb::torch_backend::frame_prep::BilinearAxis;
using omb::torch_backend::frame_prep::bilinear_axis;

constexpr const char* kFourKMessage = "Braxen 支持最高 4K 的横屏和竖屏视频。";
constexpr const char* kRasterMessage = "视频尺寸超出支持范围";
constexpr const char* kNonFiniteMessage = "Braxen 修复失败，请在导出队列重试。";

namespace cpu = omb::platform::cpu;
using frame_forms::bf16_value;
using frame_forms::bilinear;
using frame_forms::byte_of_bf16;
using frame_forms::byte_of_float;
using frame_forms::model_value;

// The AVX2 form runs when the process-wide kernel form allows it (frame_geometry_avx2.cpp).
bool use_avx2() {
  return cpu::use(cpu::Form::avx2);
}

// Exact halves move away from zero, so 426.5 becomes 427.
inline std::int32_t round_half_away(double v) { return static_cast<std::int32_t>(std::round(v)); }

// ---------------------------------------------------------------------------------------------
// Antialiased bilinear weights along one axis, with the arithmetic of libtorch's float32 kernel:
// output o reads `size[o]` inputs from `start[o]`, weights normalised to sum 1; `taps` weights per
// output, zero past size[o]. `tap_index[j * outputs + o]` is the input index of tap j (clamped into
// the support so that a zero-weight tap still reads valid memory) and `tap_weight` the weights in the
// same transposed order.
struct AaAxis {
  int taps = 0;
  std::vector<int> start;
  std::vector<int> size;
  std::vector<float> weight;  // [o * taps + j]
  std::vector<int> tap_index;
  std::vector<float> tap_weight;
};

// Triangle filter of half-width 1: a distance of 0.25 gives 0.75. The literal 1.0 is a double, so
// the comparison and the subtraction run in double and the result is rounded to float once; a
// float literal would change that arithmetic.
inline float aa_filter(float x) {
  if (x < 0.0f) x = -x;
  if (x < 1.0) return static_cast<float>(1.0 - x);
  return 0.0f;
}

// Builds the filter table for one axis. For 8 inputs and 4 outputs the scale is 2, the support 2
// and taps 5. Output 1 has its centre at 3, starts at input 1 and reads 4 inputs with raw weights
// 0.25, 0.75, 0.75, 0.25; divided by their total of 2 they become 0.125, 0.375, 0.375, 0.125, and
// the fifth slot stays zero. Both sizes must be positive.
AaAxis aa_axis(int input_size, int output_size) {
  AaAxis axis;
  const float scale = static_cast<float>(input_size) / static_cast<float>(output_size);
  // When shrinking, the filter widens with the scale so that all inputs under an output
  // contribute; when enlarging, it stays one input wide on either side.
  const float support = scale >= 1.0f ? static_cast<float>((2 * 0.5) * scale) : static_cast<float>(2 * 0.5);
  axis.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  const float invscale = scale >= 1.0f ? static_cast<float>(1.0 / scale) : 1.0f;
  axis.start.resize(output_size);
  axis.size.resize(output_size);
  axis.weight.assign(static_cast<std::size_t>(output_size) * axis.taps, 0.0f);
  for (int o = 0; o < output_size; ++o) {
    const float center = static_cast<float>(scale * (o + 0.5));
    // The cast truncates toward zero and the maximum cuts off what lies before the first input. In
    // the 8 to 4 case output 0 has its centre at 1, so 1 - 2 + 0.5 = -0.5 becomes 0 and three
    // inputs remain.
    const std::int64_t xmin = std::max(static_cast<std::int64_t>(center - support + 0.5), std::int64_t{0});
    const std::int64_t xsize =
        std::min(static_cast<std::int64_t>(center + support + 0.5), std::int64_t{input_size}) - xmin;
    float* w = axis.weight.data() + static_cast<std::size_t>(o) * axis.taps;
    float total = 0.0f;
    for (std::int64_t j = 0; j < xsize && j < axis.taps; ++j) {
      const float offset = static_cast<float>(j + xmin) - center;
      w[j] = aa_filter(static_cast<float>((offset + 0.5) * invscale));
      total += w[j];
    }
    // Normalising after the cut keeps the brightness at the borders: the raw weights 0.75, 0.75,
    // 0.25 of output 0 are divided by 1.75. A zero total leaves the weights as they are instead of
    // dividing by zero.
    for (std::int64_t j = 0; j < xsize && j < axis.taps; ++j) {
      if (total != 0.0f) w[j] /= total;
    }
    axis.start[o] = static_cast<int>(xmin);
    // Held between 1 and taps, so the row loops may read the first weight unconditionally and stay
    // inside this output's slice of the table.
    axis.size[o] = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(xsize, 1), axis.taps));
  }
  axis.tap_index.resize(static_cast<std::size_t>(axis.taps) * output_size);
  axis.tap_weight.resize(static_cast<std::size_t>(axis.taps) * output_size);
  for (int j = 0; j < axis.taps; ++j) {
    for (int o = 0; o < output_size; ++o) {
      const std::size_t t = static_cast<std::size_t>(j) * output_size + o;
      // Taps past the support repeat the last valid input index and carry weight zero.
      axis.tap_index[t] = axis.start[o] + std::min(j, axis.size[o] - 1);
      axis.tap_weight[t] = j < axis.size[o] ? axis.weight[static_cast<std::size_t>(o) * axis.taps + j] : 0.0f;
    }
  }
  return axis;
}

// The axes as the AVX2 form takes them.
frame_forms::AxisView view_of(const AaAxis& axis) {
  // The view borrows the vectors' storage, so the axis must outlive it and must not be resized
  // meanwhile.
  return {axis.start.data(), axis.size.data(), axis.weight.data(), axis.taps,
          static_cast<int>(axis.start.size())};
}

frame_forms::BilinearView view_of(const BilinearAxis& axis) {
  return {axis.first.data(), axis.second.data(), axis.first_weight.data(), axis.second_weight.data(),
          static_cast<int>(axis.first.size())};
}

// ---------------------------------------------------------------------------------------------
// Prepare: horizontal pass from RGB24 rows into float planes [3][height][lr_w], vertical pass into
// the BFloat16 planes [3][pad_h][pad_w] with the normalisation and the replicated margins.

// One input row, horizontal pass: `planes` receives lr_w values for each channel (stride `plane`).
void horizontal_row_portable(const std::uint8_t* row, const AaAxis& cols, float* out, std::size_t plane) {
  const int ow = static_cast<int>(cols.start.size());
  for (int o = 0; o < ow; ++o) {
    const float* w = cols.weight.data() + static_cast<std::size_t>(o) * cols.taps;
    const std::uint8_t* in = row + 3 * static_cast<std::size_t>(cols.start[o]);
    for (int c = 0; c < 3; ++c) {
      // The sum starts from the first product, not from zero, and goes on tap by tap in input
      // order. Regrouping the terms would change the rounding and so the bits.
      float acc = static_cast<float>(in[c]) * w[0];
      for (int j = 1; j < cols.size[o]; ++j) acc = acc + static_cast<float>(in[3 * j + c]) * w[j];
      out[c * plane + o] = acc;
    }
  }
}

// One output row of one channel from the float planes (vertical pass), normalised, into BF16 bits.
void vertical_row_portable(const float* plane_in, int lr_w, const AaAxis* rows, int oy,
                           std::uint16_t* out) {
  // A null axis means the height does not change: the row is converted without any filtering.
  if (rows == nullptr) {
    const float* in = plane_in + static_cast<std::size_t>(oy) * lr_w;
    for (int x = 0; x < lr_w; ++x) out[x] = model_value(in[x]);
    return;
  }
  const float* w = rows->weight.data() + static_cast<std::size_t>(oy) * rows->taps;
  // Consecutive taps lie one row apart, hence the stride of lr_w in the loop below.
  const float* in = plane_in + static_cast<std::size_t>(rows->start[oy]) * lr_w;
  for (int x = 0; x < lr_w; ++x) {
    float acc = in[x] * w[0];
    for (int j = 1; j < rows->size[oy]; ++j) acc = acc + in[static_cast<std::size_t>(j) * lr_w + x] * w[j];
    out[x] = model_value(acc);
  }
}

// Widths and heights in int64 products: a frame's byte count.
std::size_t rgb_bytes(const omb::MediaFrame& frame) {
  // Each factor is widened before multiplying, so the product is not formed in int.
  return 3 * static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height);
}

// Must run before the frame's bytes are read, because the row loops derive their offsets from
// width and height alone. A buffer longer than needed is accepted, and rows are taken as packed
// without gaps.
void check_frame(const omb::MediaFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0)
    throw std::invalid_argument("Braxen frame size must be positive");
  if (frame.rgb.size() < rgb_bytes(frame))
    throw std::invalid_argument("Braxen frame holds fewer than 3 x width x height bytes");
}

// The padded size may equal the resized one but not fall below it; the margin loops and the crop
// depend on that.
void check_geometry(const Geometry& g) {
  if (g.lr_w <= 0 || g.lr_h <= 0 || g.pad_w < g.lr_w || g.pad_h < g.lr_h)
    throw std::invalid_argument("Braxen pass geometry is inconsistent");
}

// ---------------------------------------------------------------------------------------------
// Output conversion.

bool all_finite_bf16(const std::uint16_t* data, std::int64_t count) {
  std::atomic<bool> finite{true};
  at::parallel_for(0, count, 1 << 16, [&](std::int64_t begin, std::int64_t end) {
    std::uint32_t bad = 0;
    // The mask selects the eight exponent bits of a BF16 number; all of them set means infinity or
    // NaN, whatever the sign. Collecting the flag without a branch keeps the loop simple to
    // vectorise.
    for (std::int64_t i = begin; i < end; ++i) bad |= ((data[i] & 0x7f80u) == 0x7f80u);
    // Relaxed order is enough: tasks only ever store false, and the result is read after
    // parallel_for has joined them.
    if (bad != 0) finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

// The horizontally resized source row `y` of each channel (libtorch's first step: a multiply-add
// per column pair), kept for the next output row, which usually reads it again.
struct RowCache {
  int width = 0;
  // -1 matches no source row, so the first two distinct requests both miss.
  int cached[2] = {-1, -1};
  std::vector<float> rows[2];  // 3 x out_w each
  std::vector<float> source;   // one source row as floats
  int next = 0;
};

// Returns three consecutive runs of out_w floats, one per channel. The pointer refers to a cache
// slot and holds until that slot is refilled. Two misses in a row fill different slots because
// next flips on each miss, so the top row survives the computing of the bottom one; a hit leaves
// next unchanged.
const float* horizontal_source_row(RowCache& cache, const std::uint16_t* planes, std::size_t plane,
                                   int row_width, int y, const BilinearAxis& cols, bool simd) {
  for (int k = 0; k < 2; ++k)
    if (cache.cached[k] == y) return cache.rows[k].data();
  const int ow = static_cast<int>(cols.first.size());
  const int slot = cache.next;
  cache.next ^= 1;
  cache.cached[slot] = y;
  std::vector<float>& out = cache.rows[slot];
  out.resize(3 * static_cast<std::size_t>(ow));
  cache.source.resize(cache.width);
  for (int c = 0; c < 3; ++c) {
    const std::uint16_t* src = planes + c * plane + static_cast<std::size_t>(y) * row_width;
    float* in = cache.source.data();
    // Reads cache.width columns, the cropped width, while rows are row_width apart, so the padded
    // margin does not enter the interpolation.
    for (int x = 0; x < cache.width; ++x) in[x] = bf16_value(src[x]);
    float* dst = out.data() + static_cast<std::size_t>(c) * ow;
    if (simd) {
      frame_forms::horizontal_bilinear_avx2(in, cache.width, view_of(cols), dst);
    } else {
      for (int x = 0; x < ow; ++x)
        dst[x] = bilinear(cols.first_weight[x], in[cols.first[x]], cols.second_weight[x], in[cols.second[x]]);
    }
  }
  return out.data();
}

// Being noreturn, it lets encoded_raster end in this call without a return value.
[[noreturn]] void raster_failure() { throw std::runtime_error(kRasterMessage); }

}  // namespace

// ---------------------------------------------------------------------------------------------

Geometry PlanGeometry(int width, int height, int scale) {
  if (scale != 2 && scale != 4) throw std::invalid_argument("Braxen scale must be 2 or 4");
  // Both the sides and the area are limited: 3840 x 2160 is exactly at the area limit, while 3000
  // x 3000 passes the side test and fails on area.
  if (width < 1 || width > 3840 || height < 1 || height > 3840 ||
      static_cast<std::int64_t>(width) * height > 8294400)
    throw std::runtime_error(kFourKMessage);
  const double long_side = scale == 2 ? 640.0 : 320.0;
  const double short_side = scale == 2 ? 512.0 : 240.0;
  const double w = width;
  const double h = height;
  const double k = std::min(short_side / std::min(w, h), std::min(long_side / std::max(w, h), 1.0));
  Geometry g;
  g.lr_w = std::max(round_half_away(k * w), 1);
  g.lr_h = std::max(round_half_away(k * h), 1);
  // The multiple shrinks as the scale grows, so that the padded size times the scale is a multiple
  // of 32: 16 at scale 2, 8 at scale 4.
  const int align = 32 / scale;
  g.pad_w = (g.lr_w + align - 1) / align * align;
  g.pad_h = (g.lr_h + align - 1) / align * align;
  // At least 1, so the output is not planned smaller than the source, apart from the rounding.
  const double u = std::max(k * scale, 1.0);
  // Halving, rounding and doubling gives an even size: a width of 853 with u = 1 becomes 854.
  g.out_w = std::max(2 * round_half_away(u * w * 0.5), 2);
  g.out_h = std::max(2 * round_half_away(u * h * 0.5), 2);
  g.pixel_aspect = {1, 1};
  return g;
}

Geometry WholeFrameGeometry(int width, int height, const omb::VideoPresentation& display, int scale) {
  // Also runs for non-square pixels, where its result is replaced, so the stored size has to pass
  // the limits as well as the displayed one.
  Geometry g = PlanGeometry(width, height, scale);
  if (display.pixel_aspect.horizontal != display.pixel_aspect.vertical) {
    // With non-square pixels the plan follows the displayed shape: 1440 x 1080 at 4:3 is planned
    // as 1920 x 1080 when that is its display size.
    g = PlanGeometry(static_cast<int>(std::round(display.width)), static_cast<int>(std::round(display.height)),
                     scale);
  }
  // The planned output is a target here; the search may move it slightly, and it supplies the
  // pixel aspect that preserves the displayed shape.
  const spatial::Raster raster =
      spatial::encoded_raster(width, height, display.pixel_aspect, g.out_w, g.out_h, 32768, 67108864);
  g.out_w = raster.width;
  g.out_h = raster.height;
  g.pixel_aspect = raster.pixel_aspect;
  return g;
}

namespace spatial {

// Looks for a raster near the target whose pixel aspect reproduces the source's display shape
// exactly with both terms below 65536. Sizes are tried at growing distance from the target, then
// the source raster itself, and failing that it throws.
Raster encoded_raster(int source_w, int source_h, omb::PixelAspectRatio source_ratio, int target_w,
                      int target_h, int max_side, std::int64_t max_pixels) {
  if (source_w <= 0 || source_h <= 0 || source_ratio.horizontal <= 0 || source_ratio.vertical <= 0 ||
      target_w <= 0 || target_h <= 0 || max_side <= 0 || max_pixels <= 0)
    raster_failure();
  using Wide = __int128;
  const auto accept = [&](std::int64_t w, std::int64_t h, Raster& out) {
    // The sides are bounded before the area is computed, so the 64-bit product cannot overflow.
    if (w < 1 || w > max_side || h < 1 || h > max_side || w * h > max_pixels) return false;
    // The pixel aspect is a : b, the source's display ratio times h / w. Three 31-bit factors need
    // up to 93 bits, hence the 128-bit type. For a square-pixel 1920 x 1080 source and a 640 x 362
    // candidate, a is 695040 and b is 691200, which reduces to 181:180.
    const Wide a = static_cast<Wide>(h) * source_ratio.horizontal * source_w;
    const Wide b = static_cast<Wide>(w) * source_ratio.vertical * source_h;
    Wide x = a;
    Wide y = b;
    // Euclid's algorithm leaves the greatest common divisor in x. It is positive, as a and b are,
    // so the divisions below are defined.
    while (y != 0) {
      const Wide t = x % y;
      x = y;
      y = t;
    }
    if (a / x >= 65536 || b / x >= 65536) return false;
    out.width = static_cast<std::int32_t>(w);
    out.height = static_cast<std::int32_t>(h);
    out.pixel_aspect = {static_cast<std::int32_t>(a / x), static_cast<std::int32_t>(b / x)};
    return true;
  };
  const std::int64_t tw = target_w;
  const std::int64_t th = target_h;
  Raster found;
  // Steps are two pixels, so an even target stays even. Ring r spends r steps between width and
  // height, which limits the total change to 16 pixels. The order of the loops settles ties:
  // larger sizes come first, and within a loop the width takes the steps before the height does.
  for (std::int64_t r = 0; r <= 8; ++r) {
    for (std::int64_t j = 0; j <= r; ++j)
      if (accept(tw + 2 * (r - j), th + 2 * j, found)) return found;
    for (std::int64_t j = 0; j <= r; ++j)
      if (accept(tw + 2 * (r - j), th - 2 * j, found)) return found;
    for (std::int64_t j = 0; j <= r; ++j)
      if (accept(tw - 2 * (r - j), th + 2 * j, found)) return found;
    for (std::int64_t j = 0; j <= r; ++j)
      if (accept(tw - 2 * (r - j), th - 2 * j, found)) return found;
  }
  // Last resort: the source size with its own ratio in lowest terms, provided that both sides are
  // even and the limits hold.
  const std::int32_t d = std::gcd(source_ratio.horizontal, source_ratio.vertical);
  const omb::PixelAspectRatio reduced{source_ratio.horizontal / d, source_ratio.vertical / d};
  if (source_w % 2 == 0 && source_h % 2 == 0 && source_w <= max_side && source_h <= max_side &&
      static_cast<std::int64_t>(source_w) * source_h <= max_pixels && reduced.horizontal < 65536 &&
      reduced.vertical < 65536)
    return Raster{source_w, source_h, reduced};
  raster_failure();
}

}  // namespace spatial

at::Tensor Prepare(const omb::MediaFrame& frame, const Geometry& g) {
  check_frame(frame);
  check_geometry(g);
  const int w = frame.width;
  const int h = frame.height;
  const int lr_w = g.lr_w;
  const int lr_h = g.lr_h;
  // The batch holds one frame. Memory starts uninitialised: the row loop fills the image and the
  // right margin, the last loop the bottom margin.
  at::Tensor out = at::empty({1, 3, g.pad_h, g.pad_w},
                             at::TensorOptions().dtype(at::kBFloat16).device(omb::platform::mps::device()));
  auto* dst = reinterpret_cast<std::uint16_t*>(out.data_ptr<at::BFloat16>());
  const std::size_t out_plane = static_cast<std::size_t>(g.pad_h) * g.pad_w;
  const bool simd = use_avx2();

  // Float planes [3][h][lr_w] after the horizontal pass (or the plain values when the width stays).
  const std::size_t plane = static_cast<std::size_t>(h) * lr_w;
  std::vector<float> planes(3 * plane);
  const std::uint8_t* rgb = frame.rgb.data();
  if (lr_w != w) {
    const AaAxis cols = aa_axis(w, lr_w);
    const frame_forms::AxisView cols_view = view_of(cols);
    // Blocks of eight rows (the vector kernel's unit); a last partial block runs row by row.
    at::parallel_for(0, (h + 7) / 8, 2, [&](std::int64_t begin, std::int64_t end) {
      // Room for 8 rows of 3 channels of w floats. It belongs to the chunk, so tasks do not share
      // it, and it stays empty for the portable form.
      std::vector<float> columns(simd ? 24 * static_cast<std::size_t>(w) : 0);
      for (std::int64_t b = begin; b < end; ++b) {
        const int y0 = static_cast<int>(8 * b);
        const std::uint8_t* row = rgb + 3 * static_cast<std::size_t>(y0) * w;
        float* o = planes.data() + static_cast<std::size_t>(y0) * lr_w;
        // The vector kernel handles exactly eight rows; with h = 1080 there are 135 full blocks,
        // with h = 1083 the last three rows take the loop below.
        if (simd && y0 + 8 <= h) {
          frame_forms::horizontal_rows8_avx2(row, w, cols_view, o, plane, lr_w, columns.data());
          continue;
        }
        for (int y = y0; y < std::min(y0 + 8, h); ++y)
          horizontal_row_portable(rgb + 3 * static_cast<std::size_t>(y) * w, cols,
                                  planes.data() + static_cast<std::size_t>(y) * lr_w, plane);
      }
    });
  } else {
    at::parallel_for(0, h, 64, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t y = begin; y < end; ++y) {
        const std::uint8_t* row = rgb + 3 * static_cast<std::size_t>(y) * w;
        for (int c = 0; c < 3; ++c) {
          float* o = planes.data() + c * plane + static_cast<std::size_t>(y) * lr_w;
          // With the width unchanged the bytes are just split into planes; float holds 0 to 255
          // exactly.
          for (int x = 0; x < w; ++x) o[x] = row[3 * x + c];
        }
      }
    });
  }

  // Declared outside the branch because rows and rows_view point into it while the parallel loop
  // runs.
  AaAxis rows_axis;
  const AaAxis* rows = nullptr;
  frame_forms::AxisView rows_view{};
  if (lr_h != h) {
    rows_axis = aa_axis(h, lr_h);
    rows = &rows_axis;
    rows_view = view_of(rows_axis);
  }
  // Channels and rows share one index so that the work splits evenly: with lr_h = 360, r = 725 is
  // channel 2, row 5.
  at::parallel_for(0, static_cast<std::int64_t>(3) * lr_h, 8, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const int c = static_cast<int>(r / lr_h);
      const int y = static_cast<int>(r % lr_h);
      std::uint16_t* o = dst + c * out_plane + static_cast<std::size_t>(y) * g.pad_w;
      if (simd)
        frame_forms::vertical_row_avx2(planes.data() + c * plane, lr_w, rows != nullptr ? &rows_view : nullptr, y, o);
      else
        vertical_row_portable(planes.data() + c * plane, lr_w, rows, y, o);
      // Repeats the last image column into the right margin. This must precede the copy of the
      // last row below, which takes the margin along and so fills the corner as well.
      std::fill(o + lr_w, o + g.pad_w, o[lr_w - 1]);
    }
  });
  for (int c = 0; c < 3; ++c) {
    const std::uint16_t* last = dst + c * out_plane + static_cast<std::size_t>(lr_h - 1) * g.pad_w;
    for (int y = lr_h; y < g.pad_h; ++y)
      std::memcpy(dst + c * out_plane + static_cast<std::size_t>(y) * g.pad_w, last, sizeof(std::uint16_t) * g.pad_w);
  }
  return out;
}

std::vector<std::uint8_t> OutputPixels(const at::Tensor& y, const Geometry& g, int scale) {
  check_geometry(g);
  // Other number types take the per-operation path; the code below reads the storage as 16-bit
  // BF16 patterns.
  if (y.scalar_type() != at::kBFloat16) return detail::OutputPixelsReference(y, g, scale);
  const int crop_h = scale * g.lr_h;
  const int crop_w = scale * g.lr_w;
  // The decoded frame may be larger than the crop, as it is when the input was padded; the surplus
  // at the right and bottom is ignored.
  if (y.dim() != 4 || y.size(0) < 1 || y.size(1) != 3 || y.size(2) < crop_h || y.size(3) < crop_w)
    throw std::invalid_argument("Braxen decoded frame has the wrong shape");
  const at::Tensor frame = y.select(0, 0).cpu().contiguous();
  const auto* src = reinterpret_cast<const std::uint16_t*>(frame.data_ptr<at::BFloat16>());
  // Covers the whole tensor, so a NaN in the margin or in another batch item also stops the
  // conversion, although the pixels come from item 0 inside the crop. The reference tests the
  // whole tensor too.
  if (!all_finite_bf16(reinterpret_cast<const std::uint16_t*>(y.contiguous().data_ptr<at::BFloat16>()), y.numel()))
    throw std::runtime_error(kNonFiniteMessage);
  const int row_width = static_cast<int>(frame.size(2));
  const std::size_t plane = static_cast<std::size_t>(frame.size(1)) * row_width;
  const int ow = g.out_w;
  const int oh = g.out_h;
  std::vector<std::uint8_t> pixels(3 * static_cast<std::size_t>(ow) * oh);
  const bool simd = use_avx2();

  // No resize is needed when the scaled input already has the output size, as with 320 x 240 at
  // scale 2; then BF16 values turn into bytes directly.
  if (crop_h == oh && crop_w == ow) {
    at::parallel_for(0, oh, 16, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t r = begin; r < end; ++r) {
        const std::uint16_t* in = src + static_cast<std::size_t>(r) * row_width;
        std::uint8_t* o = pixels.data() + 3 * static_cast<std::size_t>(r) * ow;
        if (simd) {
          frame_forms::direct_bytes_avx2(in, plane, ow, o);
        } else {
          for (int x = 0; x < ow; ++x)
            for (int c = 0; c < 3; ++c) o[3 * x + c] = byte_of_bf16(in[c * plane + x]);
        }
      }
    });
    return pixels;
  }

  // A 1920 x 1080 source at scale 2 takes this path: the crop is 1280 x 720 and is stretched to
  // 1920 x 1080.
  const BilinearAxis rows = bilinear_axis(crop_h, oh);
  const BilinearAxis cols = bilinear_axis(crop_w, ow);
  at::parallel_for(0, oh, 16, [&](std::int64_t begin, std::int64_t end) {
    // One cache per chunk, so threads share no slot; a chunk recomputes the rows its neighbour may
    // also have used.
    RowCache cache;
    cache.width = crop_w;
    for (std::int64_t r = begin; r < end; ++r) {
      // The top row is fetched first and its pointer stays in use across the second fetch, so both
      // rows must be held in the cache at once.
      const float* top = horizontal_source_row(cache, src, plane, row_width, rows.first[r], cols, simd);
      const float* bottom = horizontal_source_row(cache, src, plane, row_width, rows.second[r], cols, simd);
      std::uint8_t* o = pixels.data() + 3 * static_cast<std::size_t>(r) * ow;
      const float w0 = rows.first_weight[r];
      const float w1 = rows.second_weight[r];
      if (simd) {
        frame_forms::resized_bytes_avx2(top, bottom, w0, w1, ow, o);
      } else {
        for (int x = 0; x < ow; ++x)
          for (int c = 0; c < 3; ++c) {
            // The cached rows are planar while the output interleaves the three channels.
            const std::size_t at = static_cast<std::size_t>(c) * ow + x;
            o[3 * x + c] = byte_of_float(bilinear(w0, top[at], w1, bottom[at]));
          }
      }
    }
  });
  return pixels;
}

namespace detail {

// Applies the aa_axis weights to a 4-dimensional float tensor with plain loops. The width goes
// first as in Prepare, since swapping the passes would round differently.
at::Tensor AntialiasedResizeReference(const at::Tensor& image, int height, int width) {
  // Width first, then height; an axis whose size stays is left alone.
  at::Tensor x = image.contiguous();
  for (int dim : {3, 2}) {
    const int in = static_cast<int>(x.size(dim));
    const int out = dim == 3 ? width : height;
    if (in == out) continue;
    const AaAxis axis = aa_axis(in, out);
    std::vector<std::int64_t> shape(x.sizes().begin(), x.sizes().end());
    shape[dim] = out;
    at::Tensor y = at::empty(shape, at::kFloat);
    const at::Tensor src = x.transpose(dim, 3).contiguous();  // resized axis last
    // For the height pass this is a separate buffer, not a view of y, so the result is taken from
    // dst below.
    at::Tensor dst = y.transpose(dim, 3).contiguous();
    const std::int64_t lines = src.numel() / in;
    const float* s = src.data_ptr<float>();
    float* d = dst.data_ptr<float>();
    for (std::int64_t l = 0; l < lines; ++l)
      for (int o = 0; o < out; ++o) {
        const float* w = axis.weight.data() + static_cast<std::size_t>(o) * axis.taps;
        const float* t = s + l * in + axis.start[o];
        float acc = t[0] * w[0];
        for (int j = 1; j < axis.size[o]; ++j) acc = acc + t[j] * w[j];
        d[l * out + o] = acc;
      }
    // Swaps the axes back and packs the result, so the next pass starts from contiguous memory.
    x = dst.transpose(dim, 3).contiguous();
  }
  return x;
}

at::Tensor PrepareReference(const omb::MediaFrame& frame, const Geometry& g) {
  check_frame(frame);
  check_geometry(g);
  // Wraps the frame's bytes without copying; the frame must live until the conversion below has
  // made a tensor of its own. The const_cast is for the signature, the bytes are just read.
  at::Tensor x = at::from_blob(const_cast<std::uint8_t*>(frame.rgb.data()), {frame.height, frame.width, 3},
                               at::kByte)
                     .permute({2, 0, 1})
                     .unsqueeze(0);
  if (frame.width != g.lr_w || frame.height != g.lr_h) x = AntialiasedResizeReference(x.to(at::kFloat), g.lr_h, g.lr_w);
  x = x.to(omb::platform::mps::device(), at::kBFloat16);
  // Maps 0 to -1 and 255 to 1. Division and subtraction are separate BF16 operations, so each
  // rounds.
  x = x.div(127.5).sub(1);
  if (g.pad_w > g.lr_w || g.pad_h > g.lr_h) {
    // Replication padding written as an index gather (libtorch has none for BFloat16).
    const at::Tensor cols = at::arange(g.pad_w, at::kLong).clamp_max(g.lr_w - 1);
    // Indices past the image are clamped to the last row: with lr_h 360 and pad_h 368, rows 360 to
    // 367 repeat row 359.
    const at::Tensor rows = at::arange(g.pad_h, at::kLong).clamp_max(g.lr_h - 1);
    x = x.index_select(3, cols).index_select(2, rows);
  }
  return x.contiguous();
}

std::vector<std::uint8_t> OutputPixelsReference(const at::Tensor& y, const Geometry& g, int scale) {
  if (!at::isfinite(y).all().item<bool>()) throw std::runtime_error(kNonFiniteMessage);
  // Cuts the padding off before any resize, so margin pixels do not bleed into the borders.
  at::Tensor x = y.narrow(2, 0, scale * g.lr_h).narrow(3, 0, scale * g.lr_w);
  if (x.size(2) != g.out_h || x.size(3) != g.out_w) {
    // This branch goes on in float, while without a resize the steps below run in the tensor's own
    // type and round there.
    x = at::upsample_bilinear2d(x.to(at::kFloat), {g.out_h, g.out_w}, /*align_corners=*/false);
  }
  // The inverse of the input mapping; the byte conversion truncates, so 0 becomes 127.5 and then
  // 127. Clamping comes first because values outside 0 to 255 do not convert meaningfully.
  x = x.select(0, 0).add(1).mul(127.5).clamp(0, 255).to(at::kByte).permute({1, 2, 0}).contiguous().cpu();
  const auto* p = x.data_ptr<std::uint8_t>();
  return std::vector<std::uint8_t>(p, p + x.numel());
}

}  // namespace detail
}  // namespace bx
