// Spatial tiling: plan, scratch files, tile input, merge and the tiled flow. The blend and the canvas
// resize keep their roundings (fused multiply-adds written out; compiled without contraction).
#include "native/braxen/spatial.h"

#include "native/apple/audio_attach.h"
#include "native/apple/media_error.h"
#include "native/apple/video_writer.h"
#include "native/braxen/resize_u8.h"
#include "native/braxen/spatial_forms.h"
#include "native/image/frame_prep_kernel.h"
#include "native/platform/cpu_form.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace bx::spatial {
namespace {

namespace fs = std::filesystem;
namespace cpu = omb::platform::cpu;

using omb::torch_backend::frame_prep::BilinearAxis;
using omb::torch_backend::frame_prep::bilinear_axis;

constexpr const char* kRasterMessage = "视频尺寸超出支持范围";
constexpr const char* kSizeChanged = "视频画面尺寸在修复期间发生变化。";
constexpr const char* kScratchFailed = "无法保存视频分块临时数据";
constexpr const char* kTimingMismatch = "视频分块的帧时间不匹配";
constexpr const char* kNoScratchSpace = "视频分块临时空间不足";
constexpr const char* kFilesExist = "输出或临时文件已经存在";

// Both limits must hold together: at the full width of 4096 a frame can be at most 2304 rows high,
// since 4096 x 2304 = 9437184.
constexpr int kMaxSide = 4096;
constexpr std::int64_t kMaxPixels = 9437184;

// Cancellation travels as an ordinary exception, so RestoreTiled's catch block cleans up after it
// just as after a failure.
void check_cancel(const std::function<bool()>& cancel) {
  if (cancel()) throw std::runtime_error("cancelled");
}

// A display size rounded to the nearest integer (halves away from zero) when it lies in 1..4096.
int rounded_side(double v) {
  // The range test runs after rounding and is written negated so that NaN fails it too. 0.5
  // becomes 1 and passes, 0.4 becomes 0 and is refused; 4096.4 passes as 4096, while 4096.5
  // becomes 4097 and is refused. The cast to int is therefore in range.
  const double r = std::round(v);
  if (!(r >= 1.0 && r <= kMaxSide)) throw std::runtime_error(kRasterMessage);
  return static_cast<int>(r);
}

// The product is taken in 64 bits, and only after both sides have passed their own limit, so it
// cannot overflow. 4096 x 2304 passes and 4096 x 2305 does not.
void check_size(std::int64_t w, std::int64_t h) {
  if (w < 1 || w > kMaxSide || h < 1 || h > kMaxSide || w * h > kMaxPixels)
    throw std::runtime_error(kRasterMessage);
}

// This is a lower bound: a frame with extra bytes at its end passes. The factors are widened to
// size_t before they are multiplied.
void check_bytes(const omb::MediaFrame& frame) {
  if (frame.rgb.size() < 3 * static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height))
    throw std::invalid_argument("Braxen frame holds fewer than 3 x width x height bytes");
}

// A tile's input frame with the source frame's index and times and no pixels yet, once the source
// is checked against the plan.
omb::MediaFrame empty_tile_frame(const omb::MediaFrame& frame, const Plan& plan, const Tile& tile) {
  // The size comparison has to come first: it ties width and height to values that plan() has
  // found to be at least 1, so check_bytes can convert them to size_t. TileInput and
  // TileInputReference both rely on this call before they read a source pixel.
  if (frame.width != plan.input_w || frame.height != plan.input_h) throw std::runtime_error(kSizeChanged);
  check_bytes(frame);
  omb::MediaFrame out;
  out.width = tile.x.end - tile.x.start;
  out.height = tile.y.end - tile.y.start;
  out.index = frame.index;
  out.pts = frame.pts;
  out.duration = frame.duration;
  return out;
}

// The result counts bytes, three per output pixel. A tile spanning 264 x 160 grid pixels at scale
// 4 gives 3 x 1056 x 640 = 2027520. The sink, the space estimate and the merge all take their
// record size from here, so that writer and reader agree on where a record ends.
std::size_t record_pixels(const Tile& tile, int scale) {
  return 3 * static_cast<std::size_t>(scale) * (tile.x.end - tile.x.start) * static_cast<std::size_t>(scale) *
         (tile.y.end - tile.y.start);
}

// Times are compared field by field, not as fractions: 1/30 and 2/60 count as different. Tiles
// must agree on the timescale as well as on the moment.
bool same_header(const TileFrameHeader& a, const TileFrameHeader& b) {
  return a.index == b.index && a.pts_value == b.pts_value && a.duration_value == b.duration_value &&
         a.pts_timescale == b.pts_timescale && a.duration_timescale == b.duration_timescale;
}

// ---------------------------------------------------------------------------------------------
// Blend kernels. One canvas row is cut into segments at the tiles' column limits and the limits of
// their full-weight runs. A segment that one tile alone covers at weight 1 on both axes takes that
// tile's bytes as they are (fma(1, b, 0) is b, which rounds back to b); every other segment sums
// its tiles in plan order, value by value in registers:
//   v = 0; for each tile: v = fma(row_weight * column_weight[k / 3], byte[k], v)
// and goes out once, rounded to bytes (or as floats into the canvas that is resized afterwards).

// One tile's part in the row being blended (spatial_forms.h).
using forms::RowTerm;

inline std::uint8_t rounded_byte(float v) {
  // Adding 0.5 and truncating rounds halves upwards, so 127.5 gives 128. The clamp precedes the
  // conversion because converting a float outside the byte range is undefined.
  return static_cast<std::uint8_t>(std::min(std::max(v + 0.5f, 0.0f), 255.0f));
}

inline float blended_value(const RowTerm* terms, int n, int k) {
  float v = 0.0f;
  // k counts colour values, not pixels, and the weight tables hold three entries per pixel to
  // match. Null weights stand for a column weight of 1. Two tiles weighted 0.25 and 0.75 with
  // bytes 100 and 200 give 25 + 150 = 175. The order of the terms is part of the result, since
  // each fma rounds once.
  for (int j = 0; j < n; ++j)
    v = std::fma(terms[j].weights != nullptr ? terms[j].row_weight * terms[j].weights[k] : terms[j].row_weight,
                 static_cast<float>(terms[j].bytes[k]), v);
  return v;
}

// Values first .. count - 1 of a segment.
void blend_values(const RowTerm* terms, int n, int first, int count, std::uint8_t* out, float* canvas) {
  for (int k = first; k < count; ++k) {
    const float v = blended_value(terms, n, k);
    // A non-null canvas takes the unrounded sums, because rounding before the later resize would
    // lose precision; `out` may then be null.
    if (canvas != nullptr)
      canvas[k] = v;
    else
      out[k] = rounded_byte(v);
  }
}

void blend_segment_portable(const RowTerm* terms, int n, int count, std::uint8_t* out, float* canvas) {
  blend_values(terms, n, 0, count, out, canvas);
}

// Bytes to canvas floats (exact).
void widen_bytes(const std::uint8_t* bytes, int count, float* canvas) {
  for (int k = 0; k < count; ++k) canvas[k] = static_cast<float>(bytes[k]);
}

using SegmentKernel = void (*)(const RowTerm*, int, int, std::uint8_t*, float*);

SegmentKernel segment_kernel(detail::BlendKernel kernel) {
  // The refusal comes before any kernel is returned, so a form that the processor cannot run is
  // never entered.
  if (!detail::blend_kernel_supported(kernel)) throw std::invalid_argument("blend kernel not supported here");
  switch (kernel) {
    case detail::BlendKernel::automatic:  // the active processor form
      // AVX-512 is asked for first, so it wins where both vector forms are active; the portable
      // loop is what remains.
      return cpu::use(cpu::Form::avx512)
                 ? forms::blend_segment_avx512
                 : cpu::use(cpu::Form::avx2) ? forms::blend_segment_avx2 : blend_segment_portable;
    case detail::BlendKernel::portable:
      return blend_segment_portable;
    case detail::BlendKernel::avx2:
      return forms::blend_segment_avx2;
    case detail::BlendKernel::avx512:
      return forms::blend_segment_avx512;
  }
  return blend_segment_portable;
}

// Resizes the interleaved float canvas [in_h][in_w][3] to bytes [out_h][out_w][3] with libtorch's
// float32 bilinear arithmetic on planar images (a multiply-add per axis, columns first), then + 0.5,
// clamp and truncation.
void resize_canvas(const std::vector<float>& canvas, int in_w, int in_h, int out_w, int out_h, std::uint8_t* out) {
  // Both axis tables give, for an output position, two source positions and their weights. They
  // are built once and then only read by the worker threads.
  const BilinearAxis rows = bilinear_axis(in_h, out_h);
  const BilinearAxis cols = bilinear_axis(in_w, out_w);
  at::parallel_for(0, out_h, 16, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t oy = begin; oy < end; ++oy) {
      // The two source rows that surround output row oy. Threads share the canvas for reading and
      // write separate output rows, so they need no locking.
      const float* r0 = canvas.data() + 3 * static_cast<std::size_t>(rows.first[oy]) * in_w;
      const float* r1 = canvas.data() + 3 * static_cast<std::size_t>(rows.second[oy]) * in_w;
      const float h0 = rows.first_weight[oy];
      const float h1 = rows.second_weight[oy];
      std::uint8_t* o = out + 3 * static_cast<std::size_t>(oy) * out_w;
      for (int ox = 0; ox < out_w; ++ox) {
        const float w0 = cols.first_weight[ox];
        const float w1 = cols.second_weight[ox];
        const int c0 = 3 * cols.first[ox];
        const int c1 = 3 * cols.second[ox];
        for (int c = 0; c < 3; ++c) {
          // The placement of the products matters: w1 * r0[...] is rounded on its own, whereas the
          // product with w0 goes into the fma unrounded. Exchanging the two can change the last
          // bit, and with it a byte that lies near a rounding limit.
          const float top = std::fma(w0, r0[c0 + c], w1 * r0[c1 + c]);
          const float bottom = std::fma(w0, r1[c0 + c], w1 * r1[c1 + c]);
          o[3 * ox + c] = rounded_byte(std::fma(h0, top, h1 * bottom));
        }
      }
    }
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<Axis> split(int extent, int tile, int align, int halo) {
  if (align < 1) throw std::invalid_argument("tile alignment must be positive");
  // The axis is counted in alignment units, rounded up. A grid of 270 with align 8 gives e = 34
  // and a padded length f = 272.
  const std::int64_t e = (static_cast<std::int64_t>(extent) + align - 1) / align;
  const std::int64_t f = e * align;
  // An axis that fits gets one tile whose core is the whole padded length. With no neighbour on
  // either side, blend_weights gives it weight 1 throughout.
  if (f <= tile) {
    const auto fi = static_cast<std::int32_t>(f);
    return {Axis{0, fi, 0, fi, fi, halo}};
  }
  // k is the largest core, in units, that leaves room for both halos: (320 - 48) / 8 = 34. A tile
  // not larger than its halos would give zero or less and is refused, which also keeps the
  // division by k below valid.
  const std::int64_t k = (static_cast<std::int64_t>(tile) - 2 * static_cast<std::int64_t>(halo)) / align;
  if (k < 1) throw std::invalid_argument("tile leaves no core inside its halos");
  const std::int64_t n = (e + k - 1) / k;
  std::vector<Axis> axes;
  for (std::int64_t i = 0; i < n; ++i) {
    Axis a;
    // Multiplying before dividing spreads the remainder, so core sizes differ by at most one unit
    // and none exceeds k. Neighbouring cores share their limit exactly, without gap or overlap.
    // For e = 60 and k = 34 there are two tiles, with cores 0..240 and 240..480 at align 8.
    a.core_start = static_cast<std::int32_t>(i * e / n * align);
    a.core_end = static_cast<std::int32_t>((i + 1) * e / n * align);
    // The halo is cut off at the two ends of the axis. With halo 24 the cores above get the spans
    // 0..264 and 216..480, which overlap over 48 pixels, twice the halo.
    a.start = std::max(a.core_start - halo, 0);
    a.end = static_cast<std::int32_t>(std::min<std::int64_t>(a.core_end + static_cast<std::int64_t>(halo), f));
    a.extent = static_cast<std::int32_t>(f);
    a.halo = halo;
    axes.push_back(a);
  }
  return axes;
}

Plan plan(const omb::MediaFrame& first, const omb::VideoPresentation& display, int scale) {
  if (scale != 2 && scale != 4) throw std::invalid_argument("Braxen scale must be 2 or 4");
  const int b = rounded_side(display.width);
  const int c = rounded_side(display.height);
  // The display size is checked before it is made even for the output raster below. The grid is
  // derived from the unrounded size, so the canvas and the raster can differ and the blend may
  // have to resize.
  check_size(b, c);
  check_size(first.width, first.height);
  Plan p;
  const Raster raster =
      encoded_raster(first.width, first.height, display.pixel_aspect, b + (b & 1), c + (c & 1), kMaxSide, kMaxPixels);
  p.out_w = raster.width;
  p.out_h = raster.height;
  p.pixel_aspect = raster.pixel_aspect;
  p.input_w = first.width;
  p.input_h = first.height;
  // Rounding up makes the canvas of scale x grid pixels cover the display size: 1919 at scale 4
  // gives 480 grid columns and a canvas 1920 wide.
  p.grid_w = (b + scale - 1) / scale;
  p.grid_h = (c + scale - 1) / scale;
  p.scale = scale;
  // Tile sizes are in grid pixels, so the smaller scale gets larger tiles: the long side is 1280
  // output pixels at both scales, the short side 1024 at scale 2 and 960 at scale 4. The long side
  // follows the longer display side, and a square counts as landscape.
  const int long_side = scale == 2 ? 640 : 320;
  const int short_side = scale == 2 ? 512 : 240;
  const bool landscape = b >= c;
  const int tile_w = landscape ? long_side : short_side;
  const int tile_h = landscape ? short_side : long_side;
  // Alignment and halo are fixed in output pixels, 32 and 96, and divided down to the grid. At
  // scale 4 they are 8 and 24, at scale 2 they are 16 and 48. A 1920 x 1080 display at scale 4 has
  // a 480 x 270 grid and is cut into 2 x 2 tiles of 264 x 160.
  const int align = 32 / scale;
  const int halo = 96 / scale;
  const std::vector<Axis> rows = split(p.grid_h, tile_h, align, halo);
  const std::vector<Axis> columns = split(p.grid_w, tile_w, align, halo);
  // The position in this list is the tile's identity from here on: it names the scratch file,
  // picks the entry in tile_pixels and sets the order in which the blend adds.
  for (const Axis& row : rows)
    for (const Axis& column : columns) p.tiles.push_back(Tile{column, row});
  return p;
}

Geometry TileGeometry(const Tile& tile, int scale) {
  // For the tiles made by plan() the halo is three alignment units, so the halo limits are
  // multiples of the alignment just as the core limits are. That is why the span can serve for
  // both of the first two size pairs.
  const std::int32_t span_w = tile.x.end - tile.x.start;
  const std::int32_t span_h = tile.y.end - tile.y.start;
  return Geometry{span_w, span_h, span_w, span_h, scale * span_w, scale * span_h, {1, 1}};
}

omb::MediaFrame TileInput(const omb::MediaFrame& frame, const Plan& plan, const Tile& tile) {
  omb::MediaFrame out = empty_tile_frame(frame, plan, tile);
  const int x0 = tile.x.start;
  // A span may run into the padding beyond the real grid, 272 against 270 rows for instance. The
  // window stops at the grid, and the loop below supplies the rest.
  const int x1 = std::min(tile.x.end, plan.grid_w);
  const int y0 = tile.y.start;
  const int y1 = std::min(tile.y.end, plan.grid_h);
  const std::vector<std::uint8_t> window = bx::detail::resize_rgb24_window(
      frame.rgb.data(), frame.width, frame.height, plan.grid_w, plan.grid_h, x0, x1, y0, y1);
  const int ww = x1 - x0;
  out.rgb.resize(3 * static_cast<std::size_t>(out.width) * out.height);
  for (int r = 0; r < out.height; ++r) {
    // Rows beyond the grid fall back to its last row. With y0 = 112 and 270 grid rows, r = 158
    // would be row 270 and reads row 269, which is row 157 of the window.
    const int source_row = std::min(y0 + r, plan.grid_h - 1) - y0;
    const std::uint8_t* src = window.data() + 3 * static_cast<std::size_t>(source_row) * ww;
    std::uint8_t* dst = out.rgb.data() + 3 * static_cast<std::size_t>(r) * out.width;
    std::memcpy(dst, src, 3 * static_cast<std::size_t>(ww));
    // The columns right of the window repeat the row's last real pixel, three bytes at a time.
    for (int x = ww; x < out.width; ++x) std::memcpy(dst + 3 * x, src + 3 * (ww - 1), 3);
  }
  return out;
}

std::vector<float> blend_weights(const Axis& axis, int scale) {
  const int n = scale * (axis.end - axis.start);
  // The ramp covers the whole overlap of two neighbours, halo pixels on each side of the core
  // limit: 2 x 24 x 4 = 192 output pixels.
  const float ramp = static_cast<float>(2 * axis.halo * scale);
  std::vector<float> w(n);
  for (int i = 0; i < n; ++i) {
    // p is the position on the canvas and i the position in the tile. The half-pixel offsets make
    // neighbours complementary: the rising tile goes from 0.5/192 to 191.5/192 while the other
    // falls by the same steps, so the two add up to 1 apart from float rounding. Outside the ramps
    // the weight must be exactly 1.0f, because BlendFrameWith looks for that value to find the
    // runs it can copy.
    const int p = scale * axis.start + i;
    if (axis.core_start > 0 && p < scale * (axis.core_start + axis.halo))
      w[i] = (static_cast<float>(i) + 0.5f) / ramp;
    else if (axis.core_end < axis.extent && p >= scale * (axis.core_end - axis.halo))
      w[i] = (static_cast<float>(n - i) - 0.5f) / ramp;
    else
      w[i] = 1.0f;
  }
  return w;
}

std::vector<std::uint8_t> blend_frame(const Plan& plan, const std::vector<const std::uint8_t*>& tile_pixels) {
  std::vector<std::uint8_t> out;
  blend_frame(plan, tile_pixels, out);
  return out;
}

void blend_frame(const Plan& plan, const std::vector<const std::uint8_t*>& tile_pixels, std::vector<std::uint8_t>& out) {
  // Both blend_frame forms end here, so they give the same bytes; they differ only in who owns the
  // buffer.
  detail::BlendFrameWith(plan, tile_pixels, out, detail::BlendKernel::automatic);
}

namespace detail {

bool blend_kernel_supported(BlendKernel kernel) {
  switch (kernel) {
    case BlendKernel::automatic:
    case BlendKernel::portable:
      return true;
    case BlendKernel::avx2:
      // This asks what the processor can run, whereas the automatic choice in segment_kernel asks
      // cpu::use.
      return cpu::processor_runs(cpu::Form::avx2);
    case BlendKernel::avx512:
      return cpu::processor_runs(cpu::Form::avx512);
  }
  return false;
}

void BlendFrameWith(const Plan& plan, const std::vector<const std::uint8_t*>& tile_pixels, std::vector<std::uint8_t>& out,
                    BlendKernel kernel) {
  const SegmentKernel segment = segment_kernel(kernel);
  // Only the number of pointers is checked. Each one must lead to a full record of record_pixels()
  // bytes for its tile, padding included.
  if (tile_pixels.size() != plan.tiles.size()) throw std::invalid_argument("one frame per tile is needed");
  const int s = plan.scale;
  const int cw = s * plan.grid_w;
  const int ch = s * plan.grid_h;
  const int n = static_cast<int>(plan.tiles.size());
  // Per tile: its canvas columns and rows, its weights, and the columns where its column weight is 1.
  struct TileRows {
    int x0 = 0, x1 = 0;        // canvas columns [x0, x1); x0 is also the tile's first column
    int y0 = 0, y1 = 0;        // canvas rows
    int one0 = 0, one1 = 0;    // canvas columns of full column weight (the longest such run)
    int row_bytes = 0;
    std::vector<float> column_weights;  // per value (3 per pixel)
    std::vector<float> row_weights;
  };
  std::vector<TileRows> tiles(static_cast<std::size_t>(n));
  for (int t = 0; t < n; ++t) {
    const Tile& tile = plan.tiles[static_cast<std::size_t>(t)];
    TileRows& r = tiles[static_cast<std::size_t>(t)];
    r.x0 = s * tile.x.start;
    // The canvas ends at the real grid, so columns and rows made from padding are dropped here: a
    // span ending at grid row 272 stops at canvas row 1080, not 1088. row_bytes still uses the
    // full span, because the record contains the padding and the step from row to row must skip
    // it.
    r.x1 = std::min(s * tile.x.end, cw);
    r.y0 = s * tile.y.start;
    r.y1 = std::min(s * tile.y.end, ch);
    r.row_bytes = 3 * s * (tile.x.end - tile.x.start);
    const std::vector<float> wx = blend_weights(tile.x, s);
    r.column_weights.resize(3 * wx.size());
    // Each weight is stored three times so that kernels can index weights and bytes with the same
    // k.
    for (std::size_t i = 0; i < wx.size(); ++i)
      r.column_weights[3 * i] = r.column_weights[3 * i + 1] = r.column_weights[3 * i + 2] = wx[i];
    // Finds the longest run of weight 1 among the visible columns. In the 1920-wide example the
    // left tile occupies 0..1056 with its run at 0..864, and the right one 864..1920 with its run
    // at 1056..1920. A tile without such a run keeps one0 = one1 = 0, which no segment can match.
    for (int i = 0, best = 0; i < r.x1 - r.x0;) {
      if (wx[static_cast<std::size_t>(i)] != 1.0f) {
        ++i;
        continue;
      }
      int j = i;
      while (j < r.x1 - r.x0 && wx[static_cast<std::size_t>(j)] == 1.0f) ++j;
      if (j - i > best) best = j - i, r.one0 = r.x0 + i, r.one1 = r.x0 + j;
      i = j;
    }
    r.row_weights = blend_weights(tile.y, s);
  }
  const bool resize = cw != plan.out_w || ch != plan.out_h;
  std::vector<float> canvas;
  // Without a resize the canvas stays empty and the blend writes straight into `out`, where cw
  // equals out_w.
  if (resize) canvas.resize(3 * static_cast<std::size_t>(cw) * ch);
  out.resize(3 * static_cast<std::size_t>(plan.out_w) * plan.out_h);
  // Rows are taken in bands crossed by the same tiles, each band's segments cut once, and every
  // row of a band from left to right: the frame is written as one stream, and each tile record is
  // read as one (a tile's row follows its row before), which the processor's prefetchers follow
  // without help.
  at::parallel_for(0, ch, 8, [&](std::int64_t begin, std::int64_t end) {
    // These lists live inside the task, so each worker has its own; the tile tables outside are
    // only read.
    std::vector<int> cuts;
    std::vector<int> band_tiles(static_cast<std::size_t>(n));
    std::vector<RowTerm> terms(static_cast<std::size_t>(n));
    for (std::int64_t band = begin; band < end;) {
      int m = 0;
      // The band ends at the nearest row where a tile begins or ends, or at the end of this task's
      // share. Tiles with rows 0..640 and 448..1080 give bands limited at 448 and 640. Both
      // candidates lie beyond `band`, so the loop moves forward each time.
      std::int64_t band_end = end;
      for (int t = 0; t < n; ++t) {
        const TileRows& r = tiles[static_cast<std::size_t>(t)];
        if (r.x0 >= r.x1) continue;
        if (band < r.y0) {
          band_end = std::min<std::int64_t>(band_end, r.y0);
        } else if (band < r.y1) {
          band_end = std::min<std::int64_t>(band_end, r.y1);
          band_tiles[static_cast<std::size_t>(m++)] = t;
        }
      }
      // Starting with 0 and cw makes the segments cover the full row even where no tile reaches.
      cuts.assign({0, cw});
      for (int j = 0; j < m; ++j) {
        const TileRows& r = tiles[static_cast<std::size_t>(band_tiles[static_cast<std::size_t>(j)])];
        cuts.push_back(r.x0);
        cuts.push_back(r.x1);
        if (r.one0 < r.one1) {
          cuts.push_back(r.one0);
          cuts.push_back(r.one1);
        }
      }
      std::sort(cuts.begin(), cuts.end());
      // Equal cuts would make empty segments. The two tiles above leave 0, 864, 1056 and 1920: two
      // copied segments with a blended one between them.
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
      for (std::int64_t py = band; py < band_end; ++py) {
        std::uint8_t* out_row = resize ? nullptr : out.data() + 3 * static_cast<std::size_t>(py) * cw;
        float* canvas_row = resize ? canvas.data() + 3 * static_cast<std::size_t>(py) * cw : nullptr;
        for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
          const int a = cuts[c];
          const int b = cuts[c + 1];
          int k = 0;
          bool whole = false;  // the only term, at weight 1 on both axes
          for (int j = 0; j < m; ++j) {
            const int t = band_tiles[static_cast<std::size_t>(j)];
            const TileRows& r = tiles[static_cast<std::size_t>(t)];
            // No segment crosses a tile limit, because those limits are cuts; a tile therefore
            // covers a segment completely or not at all, and this one test decides.
            if (a < r.x0 || b > r.x1) continue;
            const std::int64_t local_y = py - r.y0;
            const float wy = r.row_weights[static_cast<std::size_t>(local_y)];
            const std::size_t at = 3 * static_cast<std::size_t>(a - r.x0);
            // Inside the full-weight run, row weight x 1 is the row weight exactly.
            const bool ones = a >= r.one0 && b <= r.one1;
            const std::uint8_t* bytes =
                tile_pixels[static_cast<std::size_t>(t)] + static_cast<std::size_t>(local_y) * r.row_bytes + at;
            terms[static_cast<std::size_t>(k++)] = {bytes, ones ? nullptr : r.column_weights.data() + at, wy};
            // This is overwritten for each term and describes the last one, so it means something
            // only together with k == 1 below.
            whole = wy == 1.0f && ones;
          }
          const int count = 3 * (b - a);
          const std::size_t at = 3 * static_cast<std::size_t>(a);
          if (k == 1 && whole) {
            if (resize)
              widen_bytes(terms[0].bytes, count, canvas_row + at);
            else
              std::memcpy(out_row + at, terms[0].bytes, static_cast<std::size_t>(count));
          } else if (k == 0) {
            // Uncovered segments have to be cleared explicitly: `out` may be a reused buffer that
            // still holds the previous frame.
            if (resize)
              std::fill(canvas_row + at, canvas_row + at + count, 0.0f);
            else
              std::memset(out_row + at, 0, static_cast<std::size_t>(count));
          } else {
            segment(terms.data(), k, count, resize ? nullptr : out_row + at, resize ? canvas_row + at : nullptr);
          }
        }
      }
      band = band_end;
    }
  });
  // Runs after parallel_for has returned, since an output row can draw on canvas rows written by
  // different tasks.
  if (resize) resize_canvas(canvas, cw, ch, plan.out_w, plan.out_h, out.data());
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

Scratch::Scratch(const fs::path& output) {
  try {
    // A bare file name has no parent path, so the current directory takes its place. The identity
    // recorded here is what remove() later compares.
    path_ = bx::detail::make_temp_directory(output.parent_path().empty() ? fs::path(".") : output.parent_path(),
                                            ".brax-tiles-", &identity_);
  } catch (const fs::filesystem_error&) {
    throw std::runtime_error(kScratchFailed);
  }
}

Scratch::~Scratch() { remove(); }

fs::path Scratch::file(std::size_t i) const { return path_ / std::to_string(i); }

void Scratch::remove() noexcept {
  // The flag makes a second call do nothing, so the destructor is harmless after the explicit
  // removal at the end of a successful run.
  if (removed_) return;
  removed_ = true;
  bx::detail::remove_if_identity(path_, identity_);
}

void RestoreTiled(const fs::path& input, const fs::path& output, double duration_s,
                  const omb::exact_time::Clock& clock, const Plan& plan, const omb::VideoInfo& info,
                  const std::function<bool()>& cancel, const std::function<void(double)>& progress,
                  const TilePass& pass) {
  const fs::path temporary = bx::detail::temporary_movie_path(output);
  if (bx::detail::exists_no_follow(temporary) || bx::detail::exists_no_follow(output))
    throw std::runtime_error(kFilesExist);
  // The writer and the audio attachment refuse such names; find out before any tile pass runs.
  omb::utf8_path(output);
  // The results are discarded; the two calls are made for the exception they may throw.
  omb::utf8_path(temporary);
  if (plan.tiles.empty()) throw std::invalid_argument("tile plan without tiles");

  // Declared outside the try block so that it outlives the files opened inside: those are closed
  // by unwinding before the destructor removes the directory.
  Scratch scratch(output);
  std::fprintf(stderr, "Braxen spatial tiles=%zu grid=%dx%d output=%dx%d halo=%d\n", plan.tiles.size(),
               plan.grid_w, plan.grid_h, plan.out_w, plan.out_h, plan.tiles[0].x.halo);
  bx::detail::CreatedFiles created;
  try {
    const std::size_t n = plan.tiles.size();
    const int s = plan.scale;
    std::int64_t frame_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      check_cancel(cancel);
      const Tile& tile = plan.tiles[i];
      bx::detail::UniqueFd file;
      try {
        file = bx::detail::create_exclusive(scratch.file(i));
      } catch (const fs::filesystem_error&) {
        throw std::runtime_error(kScratchFailed);
      }
      std::int64_t frames = 0;
      const int record_w = s * (tile.x.end - tile.x.start);
      const int record_h = s * (tile.y.end - tile.y.start);
      const auto sink = [&](const omb::MediaFrame& frame) {
        // The size must match exactly, because the merge reads records of a length computed from
        // the plan. One byte too many or too few would shift all later records in the file.
        if (frame.width != record_w || frame.height != record_h || frame.rgb.size() != record_pixels(tile, s))
          throw std::logic_error("Braxen tile frame does not match its tile");
        TileFrameHeader header;
        header.index = frame.index;
        header.pts_value = frame.pts.value;
        header.duration_value = frame.duration.value;
        header.pts_timescale = frame.pts.timescale;
        header.duration_timescale = frame.duration.timescale;
        if (bx::detail::write_all(file.get(), &header, sizeof header) != 0 ||
            bx::detail::write_all(file.get(), frame.rgb.data(), frame.rgb.size()) != 0)
          throw std::runtime_error(kScratchFailed);
        ++frames;
      };
      const auto tile_progress = [&](double p) {
        // With four tiles, the second at p = 0.5 reports (0.5 + 1) x 0.9 / 4 = 0.3375.
        progress((p + static_cast<double>(i)) * 0.9 / static_cast<double>(n));
      };
      pass(i, tile, tile_progress, sink);
      // A write error may surface only at close, so the result is checked before the file counts
      // as complete.
      if (file.close() != 0) throw std::runtime_error(kScratchFailed);
      // The first tile sets the frame count; a later tile that differs ends the run here rather
      // than in the merge.
      if (i > 0 && frames != frame_count) throw std::runtime_error(kTimingMismatch);
      if (i == 0) {
        frame_count = frames;
        if (n >= 2) {
          // The first pass reveals the clip's frame count, so the space for the remaining tiles
          // can be estimated before they are run. Three more tiles of 1056 x 640 need 3 x (2027520
          // + 32) = 6082656 bytes per frame. Comparing by division avoids overflow in frames x
          // per_frame, and an unknown free space skips the test.
          std::uint64_t per_frame = 0;
          for (std::size_t t = 1; t < n; ++t) per_frame += record_pixels(plan.tiles[t], s) + sizeof(TileFrameHeader);
          const std::optional<std::uint64_t> available = bx::detail::available_space(scratch.file(0));
          if (available && per_frame != 0 && static_cast<std::uint64_t>(frames) > *available / per_frame)
            throw std::runtime_error(kNoScratchSpace);
        }
      }
    }

    // Merge.
    std::vector<bx::detail::UniqueFd> files;
    std::vector<std::vector<std::uint8_t>> records(n);
    std::vector<const std::uint8_t*> pixels(n);
    for (std::size_t t = 0; t < n; ++t) {
      try {
        files.push_back(bx::detail::open_for_reading(scratch.file(t)));
      } catch (const fs::filesystem_error&) {
        throw std::runtime_error(kTimingMismatch);
      }
      records[t].resize(record_pixels(plan.tiles[t], s));
      // The pointer stays valid for the whole merge because the record buffers are not resized
      // again; each frame is read over the one before.
      pixels[t] = records[t].data();
    }
    auto writer = std::make_unique<omb::VideoWriter>(temporary, plan.out_w, plan.out_h, info.frame_rate,
                                                     clock.timescale, plan.pixel_aspect);
    // From here on the catch block removes the temporary movie; a writer that fails to construct
    // leaves nothing registered.
    created.adopt(temporary);
    std::int64_t end = 0;
    std::vector<std::uint8_t> frame_pixels;
    for (std::int64_t k = 1; k <= frame_count; ++k) {
      TileFrameHeader first;
      for (std::size_t t = 0; t < n; ++t) {
        check_cancel(cancel);
        TileFrameHeader header;
        // All files advance together by one record per output frame, so memory holds one frame per
        // tile however long the clip is. A short read counts as a timing mismatch.
        if (!bx::detail::read_exact(files[t].get(), &header, sizeof header) ||
            !bx::detail::read_exact(files[t].get(), records[t].data(), records[t].size()))
          throw std::runtime_error(kTimingMismatch);
        if (t == 0)
          first = header;
        else if (!same_header(header, first))
          throw std::runtime_error(kTimingMismatch);
      }
      // Checked before the frame goes to the writer, which would otherwise refuse it in its own words.
      if (first.pts_timescale != clock.timescale || first.duration_timescale != clock.timescale)
        throw std::runtime_error(kTimingMismatch);
      omb::MediaFrame frame;
      frame.width = plan.out_w;
      frame.height = plan.out_h;
      frame.index = first.index;
      frame.pts = {first.pts_value, first.pts_timescale};
      frame.duration = {first.duration_value, first.duration_timescale};
      blend_frame(plan, pixels, frame_pixels);
      // The pixels are swapped into the frame and back again, not copied, so that one allocation
      // serves the whole merge.
      frame.rgb.swap(frame_pixels);
      writer->write(frame);
      frame.rgb.swap(frame_pixels);
      // After the loop `end` holds the end of the last frame, which is handed to the audio
      // attachment. An overflowing sum stops the run.
      if (__builtin_add_overflow(first.pts_value, first.duration_value, &end)) omb::exact_time::unsupported();
      progress(0.9 + 0.065 * static_cast<double>(k) / static_cast<double>(frame_count));
    }
    // The movie has to be finished and the writer released before the file is read for the audio
    // or renamed.
    writer->finish();
    writer.reset();
    files.clear();

    check_cancel(cancel);
    progress(0.97);
    if (info.has_audio) {
      // The audio path creates the output as a second file, so the temporary movie still has to be
      // deleted afterwards. The output is registered only once the call has succeeded.
      omb::attach_audio(input, temporary, output, omb::Time{clock.start, clock.timescale},
                        omb::Time{end, clock.timescale}, cancel, true, duration_s);
      created.adopt(output);
      created.remove_own(temporary);
    } else {
      // The existence test at the start is long past by now; this rename refuses to replace a file
      // that has appeared at the output path since. The temporary name is then forgotten because
      // it no longer belongs to this run.
      bx::detail::rename_no_replace(temporary, output);
      created.forget(temporary);
      created.adopt(output);
    }
    // The output is registered by now, so a cancellation at this point, or an exception from the
    // last progress call, still deletes it.
    check_cancel(cancel);
    progress(1.0);
    scratch.remove();
  } catch (...) {
    // Unwinding has already destroyed the writer and closed the tile files, so nothing in this
    // function still holds the movie open when it is removed.
    created.remove_all();
    throw;
  }
}

namespace detail {

omb::MediaFrame TileInputReference(const omb::MediaFrame& frame, const Plan& plan, const Tile& tile) {
  omb::MediaFrame out = empty_tile_frame(frame, plan, tile);
  const std::vector<std::uint8_t> grid =
      bx::detail::resize_rgb24_reference(frame.rgb.data(), frame.width, frame.height, plan.grid_w, plan.grid_h);
  const int ew = tile.x.extent;
  const int eh = tile.y.extent;
  std::vector<std::uint8_t> padded(3 * static_cast<std::size_t>(ew) * eh);
  // Pads the complete grid to the extents by clamping coordinates, where TileInput clamps only
  // inside its window. The crop below then appends to out.rgb, which empty_tile_frame leaves
  // empty.
  for (int y = 0; y < eh; ++y)
    for (int x = 0; x < ew; ++x)
      for (int c = 0; c < 3; ++c)
        padded[(static_cast<std::size_t>(y) * ew + x) * 3 + c] =
            grid[(static_cast<std::size_t>(std::min(y, plan.grid_h - 1)) * plan.grid_w + std::min(x, plan.grid_w - 1)) * 3 + c];
  for (int y = tile.y.start; y < tile.y.end; ++y)
    for (int x = tile.x.start; x < tile.x.end; ++x)
      for (int c = 0; c < 3; ++c) out.rgb.push_back(padded[(static_cast<std::size_t>(y) * ew + x) * 3 + c]);
  return out;
}

std::vector<std::uint8_t> BlendFrameReference(const Plan& plan, const std::vector<const std::uint8_t*>& tile_pixels) {
  const int s = plan.scale;
  const int cw = s * plan.grid_w;
  const int ch = s * plan.grid_h;
  at::Tensor canvas = at::zeros({ch, cw, 3}, at::kFloat);
  float* c = canvas.data_ptr<float>();
  // Adds the tiles one after another over the whole canvas. For a given value the terms arrive in
  // plan order, as in the segment kernels, so the chain of fused multiply-adds is the same.
  for (std::size_t t = 0; t < plan.tiles.size(); ++t) {
    const Tile& tile = plan.tiles[t];
    const std::vector<float> wx = blend_weights(tile.x, s);
    const std::vector<float> wy = blend_weights(tile.y, s);
    const int tile_w = s * (tile.x.end - tile.x.start);
    for (int py = s * tile.y.start; py < std::min(s * tile.y.end, ch); ++py) {
      const int ly = py - s * tile.y.start;
      for (int px = s * tile.x.start; px < std::min(s * tile.x.end, cw); ++px) {
        const int lx = px - s * tile.x.start;
        for (int k = 0; k < 3; ++k) {
          const float byte = tile_pixels[t][(static_cast<std::size_t>(ly) * tile_w + lx) * 3 + k];
          float& v = c[(static_cast<std::size_t>(py) * cw + px) * 3 + k];
          v = std::fma(wy[ly] * wx[lx], byte, v);
        }
      }
    }
  }
  at::Tensor image = canvas;
  if (cw != plan.out_w || ch != plan.out_h) {
    // libtorch resizes planar images with a batch dimension, hence the change of layout before the
    // call and back after it.
    image = at::upsample_bilinear2d(canvas.permute({2, 0, 1}).contiguous().unsqueeze(0), {plan.out_h, plan.out_w},
                                    false)
                .squeeze(0)
                .permute({1, 2, 0});
  }
  // The conversion to bytes truncates, so 0.5 is added first, as in rounded_byte. After permute
  // the values are not in linear order in memory; contiguous() restores that before the pointer is
  // read.
  image = image.add(0.5).clamp(0, 255).to(at::kByte).contiguous();
  const auto* p = image.data_ptr<std::uint8_t>();
  return std::vector<std::uint8_t>(p, p + image.numel());
}

}  // namespace detail
}  // namespace bx::spatial
