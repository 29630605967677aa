// Colour conversion with libswscale.
#include "native/apple/pixel_converter.h"

#include <cstdint>
#include <cstring>

namespace omb {
namespace {

constexpr int kScaleFlags = SWS_BICUBIC;

// Staged RGB24 rows start 64-byte aligned, are padded to a multiple of 64 bytes, and the staging
// buffer holds a further 64 bytes after the last row (plus room for the alignment).
constexpr std::size_t kRowPadding = 128;

std::size_t padded_stride(std::size_t row) { return (row + 63) & ~static_cast<std::size_t>(63); }

std::uint8_t* aligned(std::vector<std::uint8_t>& buffer) {
  const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
  return buffer.data() + ((64 - address % 64) % 64);
}

// The full-range "J" formats are their plain twins with full range; swscale wants the plain ones.
AVPixelFormat plain_format(AVPixelFormat f, bool& full_range) {
  switch (f) {
    case AV_PIX_FMT_YUVJ420P: full_range = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: full_range = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: full_range = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: full_range = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: full_range = true; return AV_PIX_FMT_YUV411P;
    default: return f;
  }
}

// The swscale matrix (SWS_CS_*, numbered like AVColorSpace) for a picture.
int matrix_for(AVColorSpace tagged, int height) {
  switch (tagged) {
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return tagged == AVCOL_SPC_BT2020_CL ? SWS_CS_BT2020 : static_cast<int>(tagged);
    default:
      return height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

}  // namespace

SwsContext* PixelConverter::context_for(const Key& key) {
  if (sws_ && key == key_) return sws_.get();
  sws_.reset(sws_getContext(key.width, key.height, static_cast<AVPixelFormat>(key.src_format),
                            key.width, key.height, static_cast<AVPixelFormat>(key.dst_format),
                            kScaleFlags, nullptr, nullptr, nullptr));
  if (!sws_) return nullptr;
  const int* coefficients = sws_getCoefficients(key.colorspace);
  const bool to_rgb = key.dst_format == AV_PIX_FMT_RGB24;
  // YUV side: the picture's range; RGB side: always full range.
  const int src_range = to_rgb ? (key.full_range ? 1 : 0) : 1;
  const int dst_range = to_rgb ? 1 : (key.full_range ? 1 : 0);
  sws_setColorspaceDetails(sws_.get(), coefficients, src_range, coefficients, dst_range, 0, 1 << 16,
                           1 << 16);
  key_ = key;
  return sws_.get();
}

bool PixelConverter::to_rgb24(const AVFrame& frame, AVColorSpace stream_colorspace,
                              AVColorRange stream_range, std::uint8_t* dst) {
  bool full_range = false;
  const AVPixelFormat format = plain_format(static_cast<AVPixelFormat>(frame.format), full_range);
  const AVColorRange range = frame.color_range != AVCOL_RANGE_UNSPECIFIED ? frame.color_range
                                                                          : stream_range;
  full_range = full_range || range == AVCOL_RANGE_JPEG;
  const AVColorSpace tagged =
      frame.colorspace != AVCOL_SPC_UNSPECIFIED ? frame.colorspace : stream_colorspace;
  Key key;
  key.width = frame.width;
  key.height = frame.height;
  key.src_format = format;
  key.dst_format = AV_PIX_FMT_RGB24;
  key.colorspace = matrix_for(tagged, frame.height);
  key.full_range = full_range;
  SwsContext* sws = context_for(key);
  if (sws == nullptr) return false;
  // swscale's vector code writes whole blocks: past the end of an unpadded row (up to 24 bytes for
  // 4:2:0 widths below 16 or 8 to 15 past a multiple of 16). It writes into aligned, padded rows here,
  // and only the picture's bytes reach `dst`.
  const std::size_t row = static_cast<std::size_t>(frame.width) * 3;
  const std::size_t stride = padded_stride(row);
  staging_.resize(stride * static_cast<std::size_t>(frame.height) + kRowPadding);
  std::uint8_t* planes[4] = {aligned(staging_), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
  if (sws_scale(sws, frame.data, frame.linesize, 0, frame.height, planes, strides) != frame.height) {
    return false;
  }
  for (int y = 0; y < frame.height; ++y)
    std::memcpy(dst + row * static_cast<std::size_t>(y), planes[0] + stride * static_cast<std::size_t>(y),
                row);
  return true;
}

bool PixelConverter::from_rgb24(const std::uint8_t* rgb, AVFrame& frame) {
  Key key;
  key.width = frame.width;
  key.height = frame.height;
  key.src_format = AV_PIX_FMT_RGB24;
  key.dst_format = frame.format;
  key.colorspace = SWS_CS_ITU709;
  key.full_range = false;
  SwsContext* sws = context_for(key);
  if (sws == nullptr) return false;
  const std::size_t row = static_cast<std::size_t>(frame.width) * 3;
  const std::size_t stride = padded_stride(row);
  staging_.resize(stride * static_cast<std::size_t>(frame.height) + kRowPadding);
  std::uint8_t* rows = aligned(staging_);
  for (int y = 0; y < frame.height; ++y)
    std::memcpy(rows + stride * static_cast<std::size_t>(y), rgb + row * static_cast<std::size_t>(y),
                row);
  const std::uint8_t* planes[4] = {rows, nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
  return sws_scale(sws, planes, strides, 0, frame.height, frame.data, frame.linesize) == frame.height;
}

}  // namespace omb
