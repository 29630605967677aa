// Stand-in for CoreVideo pixel buffers backed by IOSurfaces: the shared memory that the "GPU" (the
// Metal stand-in) and Core ML read and write in place. Only what the engine asks for exists: one-
// component half-precision buffers whose rows are padded to 64 bytes, so code that must honour the
// row pitch is tested for it.
//
// A pixel buffer is reference counted (shared pointer); its surface lives as long as any pixel
// buffer, texture or multi-array over it. Creation is thread-safe; the memory itself is not locked
// (as on the real framework, writers and readers are ordered by their callers).
#pragma once

#include "native/platform/metal.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace omb::platform::corevideo {

// kCVPixelFormatType_OneComponent16Half, the four-character code 'L00h'.
constexpr std::uint32_t kOneComponent16Half = 0x4C303068;

// The return codes the engine looks at (kCVReturnSuccess and two failures).
constexpr std::int32_t kSuccess = 0;
constexpr std::int32_t kInvalidArgument = -6661;
constexpr std::int32_t kInvalidPixelFormat = -6680;

// The memory of a pixel buffer. Two views share a surface exactly when they share this object.
class IOSurface {
 public:
  explicit IOSurface(std::size_t bytes);
  ~IOSurface();
  IOSurface(const IOSurface&) = delete;
  IOSurface& operator=(const IOSurface&) = delete;

  std::uint8_t* base() const { return base_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::uint8_t* base_ = nullptr;  // 64-byte aligned
  std::size_t bytes_ = 0;
};

class PixelBuffer {
 public:
  PixelBuffer(int width, int height, std::uint32_t format, std::size_t bytes_per_row,
              std::shared_ptr<IOSurface> surface)
      : width_(width), height_(height), format_(format), bytes_per_row_(bytes_per_row),
        surface_(std::move(surface)) {}

  int width() const { return width_; }
  int height() const { return height_; }
  std::uint32_t pixel_format() const { return format_; }
  // Bytes from one row to the next: width x 2 rounded up to a multiple of 64.
  std::size_t bytes_per_row() const { return bytes_per_row_; }
  void* base_address() const { return surface_->base(); }
  const std::shared_ptr<IOSurface>& io_surface() const { return surface_; }

 private:
  int width_;
  int height_;
  std::uint32_t format_;
  std::size_t bytes_per_row_;
  std::shared_ptr<IOSurface> surface_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

struct PixelBufferAttributes {
  bool io_surface = false;        // kCVPixelBufferIOSurfacePropertiesKey present
  bool metal_compatible = false;  // kCVPixelBufferMetalCompatibilityKey
};

// CVPixelBufferCreate: a zero-filled buffer of `width` x `height` pixels. Returns kSuccess and sets
// `out`, or a failure status and leaves `out` empty (non-positive sizes, an unsupported format, or a
// status a test asked for).
std::int32_t create_pixel_buffer(int width, int height, std::uint32_t format,
                                 const PixelBufferAttributes& attributes, PixelBufferRef* out);

// A CVMetalTexture: the Metal texture of one plane of a pixel buffer, which it keeps alive.
class MetalTexture {
 public:
  MetalTexture(PixelBufferRef buffer, metal::Texture texture)
      : buffer_(std::move(buffer)), texture_(texture) {}
  // CVMetalTextureGetTexture.
  const metal::Texture& texture() const { return texture_; }
  const PixelBufferRef& pixel_buffer() const { return buffer_; }

 private:
  PixelBufferRef buffer_;
  metal::Texture texture_;
};
using MetalTextureRef = std::shared_ptr<MetalTexture>;

// A CVMetalTextureCache on a Metal device.
class MetalTextureCache {
 public:
  explicit MetalTextureCache(metal::Device& device) : device_(&device) {}
  // CVMetalTextureCacheCreateTextureFromImage: a texture of `width` x `height` pixels over plane 0 of
  // `buffer`. Returns kSuccess and sets `out`, or a failure status (another plane, a size or format
  // the buffer does not have).
  std::int32_t create_texture(const PixelBufferRef& buffer, metal::PixelFormat format, int plane,
                              int width, int height, MetalTextureRef* out) const;

 private:
  metal::Device* device_;
};
using MetalTextureCacheRef = std::shared_ptr<MetalTextureCache>;

// CVMetalTextureCacheCreate: kSuccess and `out`, or the status a test asked for.
std::int32_t create_metal_texture_cache(metal::Device& device, MetalTextureCacheRef* out);

// Test switches: a non-zero status makes every create_pixel_buffer() (or cache or texture creation)
// fail with it; 0 restores it.
void set_creation_status_for_testing(std::int32_t status);
void set_texture_cache_status_for_testing(std::int32_t status);
void set_texture_status_for_testing(std::int32_t status);

}  // namespace omb::platform::corevideo
