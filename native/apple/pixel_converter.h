// Colour conversion between decoded YUV pictures and packed RGB24 with libswscale. Decoding honours
// the picture's colour matrix (BT.601, BT.709 and the others swscale knows) and range; an untagged
// picture is taken as BT.601 below 720 lines and BT.709 from 720 lines up. Encoding produces 8-bit
// 4:2:0 in BT.709 limited range. A converter keeps its scaler for as long as the geometry, formats
// and colour details stay the same. One thread calls an object; a converter made with more than one
// thread splits each conversion by output rows over swscale's own worker threads, which it starts
// with its scaler and joins before every call returns. Any thread count gives the same bytes.
#pragma once

#include "native/apple/av_handles.h"

#include <cstdint>

namespace omb {

class PixelConverter {
 public:
  // `threads` >= 1: how many threads share one conversion (1: the caller's thread alone).
  explicit PixelConverter(int threads = 1);

  // The thread count for pictures of this size: one thread per 2^18 pixels, at most one per core.
  static int threads_for(int width, int height);

  // The picture's pixels as packed RGB24 into `dst` (frame width x 3 bytes per row, no padding).
  // `stream_colorspace` and `stream_range` stand in for a picture that carries no colour tags.
  // Returns false when swscale refuses the conversion.
  bool to_rgb24(const AVFrame& frame, AVColorSpace stream_colorspace, AVColorRange stream_range,
                std::uint8_t* dst);

  // Packed RGB24 (frame width x 3 bytes per row) into `frame`, which holds an allocated 4:2:0
  // picture of its width and height. Returns false when swscale refuses the conversion.
  bool from_rgb24(const std::uint8_t* rgb, AVFrame& frame);

 private:
  struct Key {
    int width = 0, height = 0, src_format = -1, dst_format = -1, colorspace = -1;
    bool full_range = false;
    bool operator==(const Key& o) const {
      return width == o.width && height == o.height && src_format == o.src_format &&
             dst_format == o.dst_format && colorspace == o.colorspace && full_range == o.full_range;
    }
  };
  SwsContext* context_for(const Key& key);
  // Room for `height` staged rows of `stride` bytes; returns the first row, 64-byte aligned.
  std::uint8_t* staging(std::size_t stride, int height);
  // Runs the scaler over whole pictures, on the worker threads when there are any. `src_owner` and
  // `dst_owner` hold the planes' memory (null when the planes are not reference counted).
  bool scale(SwsContext* sws, const std::uint8_t* const src[4], const int src_stride[4],
             AVBufferRef* src_owner, int width, int height, std::uint8_t* const dst[4],
             const int dst_stride[4], AVBufferRef* dst_owner);

  int threads_ = 1;
  av::Sws sws_;
  Key key_;
  // Aligned, padded RGB24 rows on swscale's side of either conversion: its vector code reads and
  // writes past the end of unpadded rows.
  av::Buffer staging_;
};

namespace detail {

// Test switch: threads_for answers this count from now on; 0 restores the choice by size and cores.
void set_conversion_threads_for_testing(int threads);

}  // namespace detail
}  // namespace omb
