// Colour conversion with libswscale.
#include "native/apple/pixel_converter.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

namespace omb {
namespace {

constexpr int kScaleFlags = SWS_BICUBIC;

// Pictures of at least this many pixels per thread share their conversion with more threads, up to
// one per core; smaller ones convert on the caller's thread alone.
constexpr std::int64_t kPixelsPerThread = std::int64_t{1} << 18;

std::atomic<int> forced_threads{0};

// Staged RGB24 rows start 64-byte aligned, are padded to a multiple of 64 bytes, and the staging
// buffer holds a further 64 bytes after the last row (plus room for the alignment).
constexpr std::size_t kRowPadding = 128;
// swscale's block writes past the end of a row stay within this many bytes. When rows are converted
// on several threads at once they must stay within the row's own padding: a write into the next row
// could land after that row's own thread has written it.
constexpr std::size_t kBlockOverrun = 64;

std::size_t padded_stride(std::size_t row) { return (row + 63) & ~static_cast<std::size_t>(63); }

std::uint8_t* aligned(AVBufferRef& buffer) {
  const auto address = reinterpret_cast<std::uintptr_t>(buffer.data);
  return buffer.data + ((64 - address % 64) % 64);
}

// A frame header over planes that `owner` keeps alive, for swscale's frame interface.
av::Frame frame_over(const std::uint8_t* const data[4], const int stride[4], AVBufferRef* owner,
                     int width, int height, int format) {
  av::Frame frame(av_frame_alloc());
  if (!frame) return frame;
  frame->buf[0] = av_buffer_ref(owner);
  if (frame->buf[0] == nullptr) return av::Frame();
  for (int i = 0; i < 4; ++i) {
    frame->data[i] = const_cast<std::uint8_t*>(data[i]);
    frame->linesize[i] = stride[i];
  }
  frame->width = width;
  frame->height = height;
  frame->format = format;
  return frame;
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

PixelConverter::PixelConverter(int threads) : threads_(threads < 1 ? 1 : threads) {}

int PixelConverter::threads_for(int width, int height) {
  const int forced = forced_threads.load();
  if (forced > 0) return forced;
  const std::int64_t by_size = static_cast<std::int64_t>(width) * height / kPixelsPerThread;
  return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(av_cpu_count(), by_size)));
}

SwsContext* PixelConverter::context_for(const Key& key) {
  if (sws_ && key == key_) return sws_.get();
  sws_.reset(sws_alloc_context());
  if (!sws_) return nullptr;
  SwsContext* s = sws_.get();
  const bool set = av_opt_set_int(s, "srcw", key.width, 0) >= 0 &&
                   av_opt_set_int(s, "srch", key.height, 0) >= 0 &&
                   av_opt_set_int(s, "dstw", key.width, 0) >= 0 &&
                   av_opt_set_int(s, "dsth", key.height, 0) >= 0 &&
                   av_opt_set_int(s, "src_format", key.src_format, 0) >= 0 &&
                   av_opt_set_int(s, "dst_format", key.dst_format, 0) >= 0 &&
                   av_opt_set_int(s, "sws_flags", kScaleFlags, 0) >= 0 &&
                   av_opt_set_int(s, "threads", threads_, 0) >= 0;
  if (!set || sws_init_context(s, nullptr, nullptr) < 0) {
    sws_.reset();
    return nullptr;
  }
  const int* coefficients = sws_getCoefficients(key.colorspace);
  const bool to_rgb = key.dst_format == AV_PIX_FMT_RGB24;
  // YUV side: the picture's range; RGB side: always full range.
  const int src_range = to_rgb ? (key.full_range ? 1 : 0) : 1;
  const int dst_range = to_rgb ? 1 : (key.full_range ? 1 : 0);
  // With threads, this reaches every row slice's scaler as well.
  sws_setColorspaceDetails(s, coefficients, src_range, coefficients, dst_range, 0, 1 << 16, 1 << 16);
  key_ = key;
  return s;
}

std::uint8_t* PixelConverter::staging(std::size_t stride, int height) {
  // Room for the alignment as well.
  const std::size_t size = stride * static_cast<std::size_t>(height) + kRowPadding + 64;
  if (!staging_ || static_cast<std::size_t>(staging_->size) < size) {
    staging_.reset();
    staging_.reset(av_buffer_allocz(size));
    if (!staging_) throw std::bad_alloc();
  }
  return aligned(*staging_);
}

bool PixelConverter::scale(SwsContext* sws, const std::uint8_t* const src[4],
                           const int src_stride[4], AVBufferRef* src_owner, int width, int height,
                           std::uint8_t* const dst[4], const int dst_stride[4],
                           AVBufferRef* dst_owner) {
  if (threads_ == 1 || src_owner == nullptr || dst_owner == nullptr) {
    return sws_scale(sws, src, src_stride, 0, height, dst, dst_stride) == height;
  }
  // swscale spreads a conversion over its threads only through its frame interface, which holds
  // references to both pictures for the length of the call.
  const av::Frame in = frame_over(src, src_stride, src_owner, width, height, key_.src_format);
  const av::Frame out = frame_over(dst, dst_stride, dst_owner, width, height, key_.dst_format);
  if (!in || !out) throw std::bad_alloc();
  return sws_scale_frame(sws, out.get(), in.get()) >= 0;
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
  // 4:2:0 widths below 16 or 8 to 15 past a multiple of 16). It writes into aligned rows here, each
  // padded by more than that, and only the picture's bytes reach `dst`.
  const std::size_t row = static_cast<std::size_t>(frame.width) * 3;
  const std::size_t stride = padded_stride(row + kBlockOverrun);
  std::uint8_t* const planes[4] = {staging(stride, frame.height), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
  if (!scale(sws, frame.data, frame.linesize, frame.buf[0], frame.width, frame.height, planes,
             strides, staging_.get())) {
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
  std::uint8_t* rows = staging(stride, frame.height);
  // An odd width's last chroma sample also reads the pixel after the row: the padding is zero, so
  // the result depends on the picture alone.
  for (int y = 0; y < frame.height; ++y) {
    std::uint8_t* staged = rows + stride * static_cast<std::size_t>(y);
    std::memcpy(staged, rgb + row * static_cast<std::size_t>(y), row);
    std::memset(staged + row, 0, stride - row);
  }
  const std::uint8_t* const planes[4] = {rows, nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
  // Rows split over threads only when every plane's rows leave room for swscale's block writes.
  AVBufferRef* owner = frame.buf[0];
  for (int plane = 0; plane < 3 && owner != nullptr; ++plane) {
    const std::size_t width = plane == 0 ? frame.width : (frame.width + 1) / 2;
    if (frame.linesize[plane] < 0 ||
        static_cast<std::size_t>(frame.linesize[plane]) < ((width + 31) & ~std::size_t{31})) {
      owner = nullptr;
    }
  }
  return scale(sws, planes, strides, staging_.get(), frame.width, frame.height, frame.data,
               frame.linesize, owner);
}

namespace detail {

void set_conversion_threads_for_testing(int threads) { forced_threads.store(std::max(0, threads)); }

}  // namespace detail
}  // namespace omb
