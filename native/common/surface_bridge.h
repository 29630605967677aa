// bx::BFloat16SurfaceBridge: hands a BF16 activation of rows x channels from the "GPU" to a Core ML
// model and the model's result back, through two half-precision surfaces that Metal sees as textures
// and Core ML as multi-arrays of shape [1, channels, 1, rows], so nothing goes through the CPU side.
// Two kernels compiled per bridge (the channel count is a compile-time constant) transpose between
// the row-major BF16 tensor and the channel-major FP16 surface: pack_bf16 into the input surface,
// unpack_bf16 out of the output surface. Their work is encoded on the MPS stream, in order with the
// stream's other work.
//
// Owned through a unique pointer by one owner, which serialises its pack / predict / unpack cycles;
// the bridge has no lock and no process-wide state. Failures are libtorch check failures, except the
// pack completion's, which the future of enqueue_pack carries.
#pragma once

#include "native/common/export.h"
#include "native/platform/coreml.h"
#include "native/platform/corevideo.h"
#include "native/platform/metal.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <future>
#include <memory>

namespace bx {

class OMB_EXPORT BFloat16SurfaceBridge {
 public:
  // One surface: its texture wrapper, the Core ML view and the Metal texture.
  struct Backing {
    Backing() = default;
    ~Backing();
    Backing(const Backing&) = delete;
    Backing& operator=(const Backing&) = delete;

    omb::platform::corevideo::MetalTextureRef texture_ref;
    omb::platform::coreml::MultiArrayRef array;
    omb::platform::metal::Texture texture;  // the Metal texture of texture_ref
  };

  // The texture cache that made both textures.
  struct TextureCache {
    omb::platform::corevideo::MetalTextureCacheRef ref;
  };

  // Both dimensions must be positive multiples of 16.
  BFloat16SurfaceBridge(int rows, int channels);
  ~BFloat16SurfaceBridge();
  BFloat16SurfaceBridge(const BFloat16SurfaceBridge&) = delete;
  BFloat16SurfaceBridge& operator=(const BFloat16SurfaceBridge&) = delete;

  // Encodes one kernel on the current MPS stream: pack reads `t` into the input surface, unpack
  // writes the output surface into `t`. `t`: on the device, BFloat16, contiguous, rows x channels
  // elements (its shape is not otherwise looked at). Nothing is committed or awaited.
  void encode(const at::Tensor& t, bool pack);
  // Packs `x` (made contiguous), commits the stream, and returns a future that is ready when that
  // command buffer has completed (or holds "Flash FFN pack failed on Metal").
  std::shared_future<void> enqueue_pack(const at::Tensor& x);
  // Packs `x` (made contiguous) and synchronises the stream.
  void pack(const at::Tensor& x);

  int rows() const { return rows_; }
  int channels() const { return channels_; }

  Backing input;   // written by pack; the Core ML input
  Backing output;  // the Core ML output backing; read by unpack

 private:
  void allocate(Backing& backing);

  std::shared_ptr<const omb::platform::metal::ComputePipelineState> pack_pipeline_;
  std::shared_ptr<const omb::platform::metal::ComputePipelineState> unpack_pipeline_;
  TextureCache cache_;
  int rows_ = 0;
  int channels_ = 0;
};

namespace detail {

// The kernels' element conversions: BF16 to FP16 (round to nearest even, overflow to infinity, NaN
// stays NaN) and FP16 to BF16 (round to nearest even; a NaN comes out as a quiet NaN).
std::uint16_t bf16_to_half(std::uint16_t bf16);
std::uint16_t half_to_bf16(std::uint16_t half);

}  // namespace detail
}  // namespace bx
