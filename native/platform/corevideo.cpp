// CPU stand-in for CoreVideo pixel buffers.
#include "native/platform/corevideo.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace omb::platform::corevideo {
namespace {

// Each switch holds the status its creation function returns at once; kSuccess means nothing is
// forced and the normal path runs.
std::atomic<std::int32_t> g_creation_status{kSuccess};
std::atomic<std::int32_t> g_cache_status{kSuccess};
std::atomic<std::int32_t> g_texture_status{kSuccess};

}  // namespace

IOSurface::IOSurface(std::size_t bytes) : bytes_(bytes) {
  // std::aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 163 /
  // 64 * 64 = 128. A zero request still gets 64 bytes, while bytes_ keeps the size asked for.
  const std::size_t rounded = (bytes + 63) / 64 * 64;
  base_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, rounded == 0 ? 64 : rounded));
  if (base_ == nullptr) throw std::bad_alloc();
  std::memset(base_, 0, rounded == 0 ? 64 : rounded);
}

IOSurface::~IOSurface() { std::free(base_); }

std::int32_t create_pixel_buffer(int width, int height, std::uint32_t format,
                                 const PixelBufferAttributes& attributes, PixelBufferRef* out) {
  (void)attributes;  // every buffer here is surface-backed and usable by the Metal stand-in
  // Cleared before any check, so each early return leaves the caller with an empty reference
  // rather than an old buffer.
  out->reset();
  const std::int32_t forced = g_creation_status.load(std::memory_order_acquire);
  if (forced != kSuccess) return forced;
  if (format != kOneComponent16Half) return kInvalidPixelFormat;
  if (width < 1 || height < 1) return kInvalidArgument;
  // Width 32 needs 64 bytes and stays at 64; width 33 needs 66 and is padded to 128.
  const std::size_t row = (static_cast<std::size_t>(width) * 2 + 63) / 64 * 64;
  // Dividing avoids the wrap that row * height could hit. The width check above makes row at least
  // 64, so the divisor is not zero.
  if (static_cast<std::size_t>(height) > std::numeric_limits<std::size_t>::max() / row) {
    return kInvalidArgument;
  }
  auto surface = std::make_shared<IOSurface>(row * static_cast<std::size_t>(height));
  *out = std::make_shared<PixelBuffer>(width, height, format, row, std::move(surface));
  return kSuccess;
}

std::int32_t MetalTextureCache::create_texture(const PixelBufferRef& buffer, metal::PixelFormat format,
                                              int plane, int width, int height,
                                              MetalTextureRef* out) const {
  out->reset();
  const std::int32_t forced = g_texture_status.load(std::memory_order_acquire);
  if (forced != kSuccess) return forced;
  // The null test must stay first, since the later operands dereference buffer.
  if (!buffer || plane != 0 || width != buffer->width() || height != buffer->height() ||
      format != metal::PixelFormat::r16_float || buffer->pixel_format() != kOneComponent16Half) {
    return kInvalidArgument;
  }
  metal::Texture texture;
  // This is a bare pointer into the surface; the MetalTexture built below holds the buffer
  // reference that keeps it valid.
  texture.base = buffer->base_address();
  texture.width = static_cast<std::uint64_t>(width);
  texture.height = static_cast<std::uint64_t>(height);
  texture.bytes_per_row = buffer->bytes_per_row();
  texture.pixel_format = format;
  *out = std::make_shared<MetalTexture>(buffer, texture);
  return kSuccess;
}

// The cache stores only the device's address and does not extend its lifetime.
std::int32_t create_metal_texture_cache(metal::Device& device, MetalTextureCacheRef* out) {
  out->reset();
  const std::int32_t forced = g_cache_status.load(std::memory_order_acquire);
  if (forced != kSuccess) return forced;
  *out = std::make_shared<MetalTextureCache>(device);
  return kSuccess;
}

void set_texture_cache_status_for_testing(std::int32_t status) {
  g_cache_status.store(status, std::memory_order_release);
}

void set_texture_status_for_testing(std::int32_t status) {
  g_texture_status.store(status, std::memory_order_release);
}

void set_creation_status_for_testing(std::int32_t status) {
  g_creation_status.store(status, std::memory_order_release);
}

}  // namespace omb::platform::corevideo
