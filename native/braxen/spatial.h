// Spatial tiling of frames too large for one restore pass: the tile plan over the low-resolution (LR)
// grid, the scratch directory with one file of restored tile frames per tile, the input of a tile
// pass, the ramp-blended merge of the tile frames, and the tiled flow that runs one pass per tile and
// writes the output movie. The flow runs on the caller's thread (the video driver's, under its
// process-wide lock); the pixel kernels spread their rows over libtorch's thread pool.
#pragma once

#include "native/apple/exact_time.h"
#include "native/apple/media_types.h"
#include "native/braxen/file_safety.h"
#include "native/braxen/frame_geometry.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace bx::spatial {

// One axis of one tile, in LR grid pixels.
struct Axis {
  std::int32_t start = 0;       // span the tile's pass reads, halo included, within [0, extent]
  std::int32_t end = 0;
  std::int32_t core_start = 0;  // the part of the grid the tile is responsible for
  std::int32_t core_end = 0;
  std::int32_t extent = 0;      // grid length rounded up to the alignment (same for every tile)
  std::int32_t halo = 0;        // overlap added on each side of the core
};

struct Tile {
  Axis x;
  Axis y;
};

struct Plan {
  std::int32_t input_w = 0;  // decoded frame size of the input
  std::int32_t input_h = 0;
  std::int32_t grid_w = 0;   // LR grid: rounded display size divided by the scale, rounded up
  std::int32_t grid_h = 0;
  std::int32_t out_w = 0;    // output raster
  std::int32_t out_h = 0;
  omb::PixelAspectRatio pixel_aspect;
  std::vector<Tile> tiles;   // row-major
  std::int32_t scale = 4;
};

// The plan for a clip whose first frame is `first`, displayed as `display`, at scale 2 or 4. Throws
// std::runtime_error "视频尺寸超出支持范围" for sizes beyond 4096 a side or 9437184 pixels, or when no
// output raster fits.
Plan plan(const omb::MediaFrame& first, const omb::VideoPresentation& display, int scale);

// Cuts an axis of `extent` grid pixels into tiles of at most `tile` pixels (halos included) whose
// cores are multiples of `align`.
std::vector<Axis> split(int extent, int tile, int align, int halo);

// The geometry of a tile pass: the tile's span is its LR size, already aligned, and the output is
// scale times larger.
Geometry TileGeometry(const Tile& tile, int scale);

// The tile pass's form of a source frame: the frame resized to the grid (8-bit antialiased bilinear),
// its last column and row repeated out to the padded extents, cut to the tile's span. Index and times
// are kept. Throws std::runtime_error "视频画面尺寸在修复期间发生变化。" when the frame is not the
// plan's input size, std::invalid_argument when it holds fewer than 3 x width x height bytes.
omb::MediaFrame TileInput(const omb::MediaFrame& frame, const Plan& plan, const Tile& tile);

// One record of a tile scratch file, followed by 3 x W x H pixel bytes (W and H the tile's span times
// the scale). Native byte order.
struct TileFrameHeader {
  std::int64_t index = 0;
  std::int64_t pts_value = 0;       // output time, relative to the clock's start
  std::int64_t duration_value = 0;
  std::int32_t pts_timescale = 0;
  std::int32_t duration_timescale = 0;
};
static_assert(sizeof(TileFrameHeader) == 32, "tile records start with 32 bytes");

// The scratch directory of a tiled run, beside the output: created exclusively (mkdtemp), removed with
// everything in it when the owner goes away, if it is still the directory this owner created.
class Scratch {
 public:
  // Throws std::runtime_error "无法保存视频分块临时数据" when the directory cannot be created.
  explicit Scratch(const std::filesystem::path& output);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of tile file i: the decimal form of i in the directory.
  std::filesystem::path file(std::size_t i) const;
  // Removes the directory now (errors ignored).
  void remove() noexcept;

 private:
  std::filesystem::path path_;
  detail::FileIdentity identity_;
  bool removed_ = false;
};

// The weights along one axis of a tile frame: s x span values, rising over the first 2 x halo x s
// output pixels where a neighbour lies before the core, falling over the last ones where one lies after.
std::vector<float> blend_weights(const Axis& axis, int scale);

// Blends one frame of every tile (tile_pixels[t]: the RGB24 pixels of tile t's record, in plan order)
// and returns the output frame's out_w x out_h RGB24 pixels: the canvas of scale x grid pixels gains
// each tile pixel times its row and column weights (one fused multiply-add per tile, in plan order),
// is resized to the output raster when its size differs (float32 bilinear) and rounded to bytes.
std::vector<std::uint8_t> blend_frame(const Plan& plan, const std::vector<const std::uint8_t*>& tile_pixels);
// The same into `out` (resized to the frame), so that a merge reuses one buffer for every frame.
void blend_frame(const Plan& plan, const std::vector<const std::uint8_t*>& tile_pixels, std::vector<std::uint8_t>& out);

// What a tile pass is handed: tile i of the plan, the progress function of the pass (fractions of the
// pass), and the sink that takes every restored tile frame in output order.
using TilePass = std::function<void(std::size_t index, const Tile& tile, const std::function<void(double)>& progress,
                                    const std::function<void(const omb::MediaFrame&)>& sink)>;

// The tiled flow of a run: checks that the output and the temporary movie are free ("输出或临时文件已经
// 存在"), creates the scratch directory, prints the tiling line, runs `pass` for every tile into its
// scratch file, merges the tiles into the temporary movie, attaches the input's audio into the output
// or moves the movie there, and removes the scratch directory. Progress: tile i of n maps the pass's p
// to (p + i) x 0.9 / n, the merge reports 0.9 + 0.065 x k / F, then 0.97 and 1.0. On any failure the
// files this run created (temporary movie, output, scratch directory) are removed and the exception
// is thrown on.
void RestoreTiled(const std::filesystem::path& input, const std::filesystem::path& output, double duration_s,
                  const omb::exact_time::Clock& clock, const Plan& plan, const omb::VideoInfo& info,
                  const std::function<bool()>& cancel, const std::function<void(double)>& progress,
                  const TilePass& pass);

namespace detail {

// The plain references: the tile input as a full-frame resize, padded, then cropped; and the blend
// with a float canvas of the whole frame, filled tile by tile, resized with libtorch.
omb::MediaFrame TileInputReference(const omb::MediaFrame& frame, const Plan& plan, const Tile& tile);
std::vector<std::uint8_t> BlendFrameReference(const Plan& plan, const std::vector<const std::uint8_t*>& tile_pixels);

// The vector kernels of the blend's overlap sums, all giving the same bytes; `automatic` takes the
// form the process-wide kernel form names (native/platform/cpu_form.h: AVX-512, AVX2 with FMA, or
// the plain loops).
enum class BlendKernel { automatic, portable, avx2, avx512 };
bool blend_kernel_supported(BlendKernel kernel);
// blend_frame with the given kernel; std::invalid_argument when the processor does not run it.
void BlendFrameWith(const Plan& plan, const std::vector<const std::uint8_t*>& tile_pixels, std::vector<std::uint8_t>& out,
                    BlendKernel kernel);

}  // namespace detail
}  // namespace bx::spatial
