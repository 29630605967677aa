// The BFloat16 surface bridge and its two transposing kernels: the tiles in portable C++ here, in
// AVX2 and AVX-512 in surface_bridge_avx2.cpp and surface_bridge_avx512.cpp, chosen by the
// process-wide kernel form when a bridge's kernels are built.
#include "native/common/surface_bridge.h"

#include "native/common/float16.h"
#include "native/common/surface_bridge_forms.h"
#include "native/platform/cpu_form.h"
#include "native/platform/mps.h"

#include <c10/util/Exception.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bx {
namespace {

namespace metal = omb::platform::metal;
namespace corevideo = omb::platform::corevideo;
namespace coreml = omb::platform::coreml;
namespace cpu = omb::platform::cpu;

constexpr int kTile = 16;

// The kernels' source: the bridge writes its channel count over ACTIVATION_CHANNELS.
constexpr const char* kSource =
    "// BF16 activations <-> FP16 surfaces, 16 x 16 tiles transposed through threadgroup memory\n"
    "#define CHANNELS ACTIVATION_CHANNELS\n"
    "kernel pack_bf16\n"
    "kernel unpack_bf16\n";

std::uint16_t* tile_row(const metal::Texture& t, std::uint64_t y) {
  return reinterpret_cast<std::uint16_t*>(static_cast<std::uint8_t*>(t.base) + y * t.bytes_per_row);
}

// ---- portable tiles ----

void pack_tile_portable(const std::uint16_t* src, std::int64_t channels, const metal::Texture& tex,
                        std::uint64_t gx, std::uint64_t gy) {
  std::uint16_t tile[kTile][kTile + 1];
  for (int ty = 0; ty < kTile; ++ty) {
    const std::uint16_t* row = src + (gx * kTile + ty) * channels + gy * kTile;
    for (int tx = 0; tx < kTile; ++tx) tile[ty][tx] = detail::bf16_to_half(row[tx]);
  }
  for (int ty = 0; ty < kTile; ++ty) {
    std::uint16_t* line = tile_row(tex, gy * kTile + ty) + gx * kTile;
    for (int tx = 0; tx < kTile; ++tx) line[tx] = tile[tx][ty];
  }
}

void unpack_tile_portable(const metal::Texture& tex, std::uint16_t* dst, std::int64_t channels,
                          std::uint64_t gx, std::uint64_t gy) {
  std::uint16_t tile[kTile][kTile + 1];
  for (int ty = 0; ty < kTile; ++ty) {
    const std::uint16_t* line = tile_row(tex, gy * kTile + ty) + gx * kTile;
    for (int tx = 0; tx < kTile; ++tx) tile[ty][tx] = line[tx];
  }
  for (int ty = 0; ty < kTile; ++ty) {
    std::uint16_t* row = dst + (gx * kTile + ty) * channels + gy * kTile;
    for (int tx = 0; tx < kTile; ++tx) row[tx] = detail::half_to_bf16(tile[tx][ty]);
  }
}

// ---- AVX2 and AVX-512 tiles (surface_bridge_avx2.cpp, surface_bridge_avx512.cpp) ----

template <void (*Form)(const std::uint16_t*, std::int64_t, std::uint8_t*, std::size_t, std::uint64_t, std::uint64_t)>
void pack_tile_form(const std::uint16_t* src, std::int64_t channels, const metal::Texture& tex, std::uint64_t gx,
                    std::uint64_t gy) {
  Form(src, channels, static_cast<std::uint8_t*>(tex.base), tex.bytes_per_row, gx, gy);
}

template <void (*Form)(const std::uint8_t*, std::size_t, std::uint16_t*, std::int64_t, std::uint64_t, std::uint64_t)>
void unpack_tile_form(const metal::Texture& tex, std::uint16_t* dst, std::int64_t channels, std::uint64_t gx,
                      std::uint64_t gy) {
  Form(static_cast<const std::uint8_t*>(tex.base), tex.bytes_per_row, dst, channels, gx, gy);
}

using PackTile = void (*)(const std::uint16_t*, std::int64_t, const metal::Texture&, std::uint64_t, std::uint64_t);
using UnpackTile = void (*)(const metal::Texture&, std::uint16_t*, std::int64_t, std::uint64_t, std::uint64_t);

// The tile kernels of the active processor form.
PackTile pack_tile_kernel() {
  if (cpu::use(cpu::Form::avx512)) return pack_tile_form<surface_bridge_forms::pack_tile_avx512>;
  if (cpu::use(cpu::Form::avx2)) return pack_tile_form<surface_bridge_forms::pack_tile_avx2>;
  return pack_tile_portable;
}

UnpackTile unpack_tile_kernel() {
  if (cpu::use(cpu::Form::avx512)) return unpack_tile_form<surface_bridge_forms::unpack_tile_avx512>;
  if (cpu::use(cpu::Form::avx2)) return unpack_tile_form<surface_bridge_forms::unpack_tile_avx2>;
  return unpack_tile_portable;
}

// Tiles go in blocks of up to kBlock x kBlock (64 rows x 64 channels, 8 KiB each way), so that every
// activation row and every texture line is read or written 128 bytes at a time. A block's side in
// the activation goes through a contiguous copy: the activation's rows are a multiple of 1 KiB apart
// (channels x 2 bytes), so the 64 rows of a block fall into a few first-level cache sets, which cannot
// hold them while 16 x 16 tiles take them apart.
constexpr std::uint64_t kBlock = 4;
constexpr std::uint64_t kBlockSide = kBlock * kTile;

// Fetches the 64-byte lines of `count` lines `stride` bytes apart, `bytes` of each from `first`: the
// source of a block, into the second-level cache (its lines are further apart than a page, where the
// processor's prefetchers stop).
void fetch_lines(const std::uint8_t* first, std::size_t stride, std::uint64_t count, std::uint64_t bytes) {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(first);
  for (std::uint64_t l = 0; l < count; ++l) {
    const std::uintptr_t from = start + l * stride, to = from + bytes;
    for (std::uintptr_t at = from & ~std::uintptr_t{63}; at < to; at += 64)
      _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T1);
  }
}

// The tiles gx0 .. gx1 - 1 x gy0 .. gy1 - 1 of a grid.
struct Block {
  std::uint64_t gx0, gx1, gy0, gy1;
  std::uint64_t rows() const { return (gx1 - gx0) * kTile; }
  std::uint64_t channels() const { return (gy1 - gy0) * kTile; }
};

// Calls tile(gx, gy) once for every threadgroup of `run` (the grid is rows / 16 x channels / 16, gx
// fastest): the run's whole grid rows in bands of kBlock grid rows (64 channels), each band in
// blocks along the activation's rows, handed to block(Block) together; the grid rows the run holds
// only part of tile by tile. ahead(Block) is called with the next block before a block runs.
template <typename Ahead, typename Blocks, typename Tile>
void for_each_tile(const metal::ThreadgroupRun& run, const Ahead& ahead, const Blocks& block, const Tile& tile) {
  const std::uint64_t width = run.threadgroups_per_grid.width;
  std::uint64_t i = run.first;
  const auto singles = [&](std::uint64_t end) {
    for (; i < end; ++i) tile(i % width, i / width);
  };
  singles(std::min(run.last, (run.first + width - 1) / width * width));  // up to a row's start
  const std::uint64_t gy_begin = i / width, gy_end = std::max(gy_begin, run.last / width);
  const auto at = [&](std::uint64_t gx0, std::uint64_t gy0) {
    return Block{gx0, std::min(gx0 + kBlock, width), gy0, std::min(gy0 + kBlock, gy_end)};
  };
  if (gy_begin < gy_end) ahead(at(0, gy_begin));
  for (std::uint64_t gy0 = gy_begin; gy0 < gy_end; gy0 += kBlock) {
    for (std::uint64_t gx0 = 0; gx0 < width; gx0 += kBlock) {
      const Block b = at(gx0, gy0);
      if (b.gx1 < width) {
        ahead(at(b.gx1, gy0));
      } else if (b.gy1 < gy_end) {
        ahead(at(0, b.gy1));
      }
      block(b);
    }
  }
  i = std::max(i, gy_end * width);
  singles(run.last);
}

// The texture from the first texel of block b on: the block's tiles at grid positions from (0, 0).
metal::Texture block_texture(const metal::Texture& t, const Block& b) {
  metal::Texture shifted = t;
  shifted.base = static_cast<std::uint8_t*>(t.base) + b.gy0 * kTile * t.bytes_per_row + b.gx0 * kTile * 2;
  return shifted;
}

std::int64_t channels_of(const metal::Macros& resolved) {
  const std::string& text = resolved.at("CHANNELS");
  std::size_t used = 0;
  std::int64_t channels = 0;
  try {
    channels = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || channels < kTile || channels % kTile != 0) {
    throw metal::CompileError("CHANNELS must be a positive multiple of 16, not '" + text + "'");
  }
  return channels;
}

metal::KernelDefinition definition(const char* name, bool pack) {
  metal::KernelDefinition d;
  d.function_name = name;
  d.macros = {{"CHANNELS", "", {}}};
  d.instantiate = [pack](const metal::Macros& resolved) {
    const std::int64_t channels = channels_of(resolved);
    metal::KernelInstance instance;
    instance.static_threadgroup_memory_length = kTile * (kTile + 1) * 2;
    instance.max_total_threads_per_threadgroup = kTile * kTile;
    // No memory mover's budget of workers (bytes_per_threadgroup): on the processor a tile's
    // conversions and transpose cost several times its copy, so the bridge takes every intra-op
    // worker. Held to one worker per 16 MiB, the engine's shapes ran on one while the rest waited.
    const PackTile pack_tile = pack_tile_kernel();
    const UnpackTile unpack_tile = unpack_tile_kernel();
    // A tile is a few hundred bytes: the kernel takes runs of tiles, bindings looked up once a run.
    if (pack) {
      instance.run_body = [channels, pack_tile](const metal::ThreadgroupRun& run) {
        const auto* buffer = run.arguments.buffer_as<const std::uint16_t>(0);
        const metal::Texture& tex = run.arguments.texture(0);
        alignas(64) std::uint16_t copy[kBlockSide * kBlockSide];
        const auto ahead = [&](const Block& b) {
          const std::uint64_t row_bytes = static_cast<std::uint64_t>(channels) * 2;
          fetch_lines(reinterpret_cast<const std::uint8_t*>(buffer + b.gx0 * kTile * channels + b.gy0 * kTile),
                      row_bytes, b.rows(), b.channels() * 2);
        };
        const auto block = [&](const Block& b) {
          const std::uint64_t width = b.channels();
          for (std::uint64_t r = 0; r < b.rows(); ++r)
            std::memcpy(copy + r * width, buffer + (b.gx0 * kTile + r) * channels + b.gy0 * kTile, width * 2);
          const metal::Texture shifted = block_texture(tex, b);
          for (std::uint64_t gy = 0; gy < b.gy1 - b.gy0; ++gy)
            for (std::uint64_t gx = 0; gx < b.gx1 - b.gx0; ++gx)
              pack_tile(copy, static_cast<std::int64_t>(width), shifted, gx, gy);
        };
        for_each_tile(run, ahead, block,
                      [&](std::uint64_t gx, std::uint64_t gy) { pack_tile(buffer, channels, tex, gx, gy); });
      };
    } else {
      instance.run_body = [channels, unpack_tile](const metal::ThreadgroupRun& run) {
        auto* buffer = run.arguments.buffer_as<std::uint16_t>(0);
        const metal::Texture& tex = run.arguments.texture(0);
        alignas(64) std::uint16_t copy[kBlockSide * kBlockSide];
        const auto ahead = [&](const Block& b) {
          fetch_lines(static_cast<const std::uint8_t*>(block_texture(tex, b).base), tex.bytes_per_row,
                      b.channels(), b.rows() * 2);
        };
        const auto block = [&](const Block& b) {
          const std::uint64_t width = b.channels();
          const metal::Texture shifted = block_texture(tex, b);
          for (std::uint64_t gy = 0; gy < b.gy1 - b.gy0; ++gy)
            for (std::uint64_t gx = 0; gx < b.gx1 - b.gx0; ++gx)
              unpack_tile(shifted, copy, static_cast<std::int64_t>(width), gx, gy);
          for (std::uint64_t r = 0; r < b.rows(); ++r)
            std::memcpy(buffer + (b.gx0 * kTile + r) * channels + b.gy0 * kTile, copy + r * width, width * 2);
        };
        for_each_tile(run, ahead, block,
                      [&](std::uint64_t gx, std::uint64_t gy) { unpack_tile(tex, buffer, channels, gx, gy); });
      };
    }
    return instance;
  };
  return d;
}

const metal::KernelRegistration kPackKernel{definition("pack_bf16", true)};
const metal::KernelRegistration kUnpackKernel{definition("unpack_bf16", false)};

}  // namespace

namespace detail {

std::uint16_t bf16_to_half(std::uint16_t bf16) { return half_from_float(bf16_widen(bf16)); }

std::uint16_t half_to_bf16(std::uint16_t half) {
  const float value = float_from_half(half);
  // A NaN keeps its sign and high payload bits, quieted (the plain rounding would carry a high
  // payload into -0); everything else rounds to nearest even.
  if (value != value) return static_cast<std::uint16_t>((float_bits(value) >> 16) | 0x0040);
  return bf16_from_float(value);
}

}  // namespace detail

BFloat16SurfaceBridge::Backing::~Backing() {
  texture_ref.reset();
  texture = {};
  array.reset();
}

BFloat16SurfaceBridge::BFloat16SurfaceBridge(int rows, int channels) : rows_(rows), channels_(channels) {
  TORCH_CHECK(rows >= 1 && channels >= 1 && rows % kTile == 0 && channels % kTile == 0,
              "Shared activation dimensions must be multiples of 16");
  metal::Device& device = omb::platform::mps::current_stream().device();
  const std::int32_t status = corevideo::create_metal_texture_cache(device, &cache_.ref);
  TORCH_CHECK(status == corevideo::kSuccess && cache_.ref, "Flash Metal texture cache creation failed");
  allocate(input);
  allocate(output);

  std::string source = kSource;
  const std::string word = "ACTIVATION_CHANNELS";
  const std::string value = std::to_string(channels);
  for (std::size_t at = source.find(word); at != std::string::npos; at = source.find(word, at + value.size())) {
    source.replace(at, word.size(), value);
  }
  metal::Error error;
  const std::shared_ptr<const metal::Library> library =
      device.new_library_with_source(source, metal::CompileOptions{}, &error);
  TORCH_CHECK(library != nullptr, "Flash bridge Metal source: ", error.localized_description);
  pack_pipeline_ = device.new_compute_pipeline_state(library->new_function("pack_bf16"), &error);
  TORCH_CHECK(pack_pipeline_ != nullptr, "Flash bridge input pipeline: ", error.localized_description);
  unpack_pipeline_ = device.new_compute_pipeline_state(library->new_function("unpack_bf16"), &error);
  TORCH_CHECK(unpack_pipeline_ != nullptr, "Flash bridge output pipeline: ", error.localized_description);
}

BFloat16SurfaceBridge::~BFloat16SurfaceBridge() = default;

void BFloat16SurfaceBridge::allocate(Backing& backing) {
  corevideo::PixelBufferRef buffer;
  const std::int32_t created = corevideo::create_pixel_buffer(
      rows_, channels_, corevideo::kOneComponent16Half, corevideo::PixelBufferAttributes{true, true}, &buffer);
  TORCH_CHECK(created == corevideo::kSuccess && buffer, "Flash CVPixelBuffer creation failed: ", created);
  const std::int32_t status = cache_.ref->create_texture(buffer, metal::PixelFormat::r16_float, 0, rows_,
                                                         channels_, &backing.texture_ref);
  backing.array = coreml::MultiArray::over_pixel_buffer(buffer, {1, channels_, 1, rows_});
  buffer.reset();
  TORCH_CHECK(status == corevideo::kSuccess && backing.texture_ref && backing.array,
              "Flash IOSurface binding failed: ", status);
  TORCH_CHECK(backing.texture_ref->texture().base != nullptr, "Flash IOSurface has no Metal texture");
  backing.texture = backing.texture_ref->texture();
}

void BFloat16SurfaceBridge::encode(const at::Tensor& t, bool pack) {
  TORCH_CHECK(t.defined() && t.device() == omb::platform::mps::device() &&
                  t.scalar_type() == at::kBFloat16 &&
                  t.numel() == static_cast<std::int64_t>(rows_) * channels_ && t.is_contiguous(),
              "Shared activation shape or storage does not match its Metal texture");
  omb::platform::mps::Stream& stream = omb::platform::mps::current_stream();
  const metal::Buffer buffer = omb::platform::mps::buffer_of(t);
  const std::uint64_t offset = static_cast<std::uint64_t>(t.storage_offset()) * 2;
  const auto& pipeline = pack ? pack_pipeline_ : unpack_pipeline_;
  const metal::Texture& texture = pack ? input.texture : output.texture;
  stream.dispatch_sync([&] {
    metal::ComputeCommandEncoder& encoder = stream.command_encoder();
    encoder.set_compute_pipeline_state(pipeline);
    encoder.set_buffer(buffer, offset, 0);
    encoder.set_texture(texture, 0);
    encoder.dispatch_threadgroups({static_cast<std::uint64_t>(rows_ / kTile),
                                   static_cast<std::uint64_t>(channels_ / kTile), 1},
                                  {kTile, kTile, 1});
  });
}

std::shared_future<void> BFloat16SurfaceBridge::enqueue_pack(const at::Tensor& x) {
  at::Tensor c = x.is_contiguous() ? x : x.contiguous();
  auto promise = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = promise->get_future().share();
  encode(c, true);
  omb::platform::mps::Stream& stream = omb::platform::mps::current_stream();
  stream.dispatch_sync([&] {
    stream.command_buffer()->add_completed_handler(
        [c, promise](const omb::platform::mps::CommandBuffer& done) {
          if (done.status() == omb::platform::mps::CommandBufferStatus::error) {
            promise->set_exception(std::make_exception_ptr(std::runtime_error("Flash FFN pack failed on Metal")));
          } else {
            promise->set_value();
          }
        });
    stream.synchronize(omb::platform::mps::SyncType::commit);
  });
  return future;
}

void BFloat16SurfaceBridge::pack(const at::Tensor& x) {
  encode(x.is_contiguous() ? x : x.contiguous(), true);
  omb::platform::mps::synchronize();
}

}  // namespace bx
