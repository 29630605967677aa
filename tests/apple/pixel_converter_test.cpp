// omb::PixelConverter against buffers that end right before an inaccessible page: swscale's vector
// code works in whole blocks, and neither conversion may let it touch a byte past the picture, for
// any width (below 16, and 8 to 15 past a multiple of 16, are where 4:2:0 input used to overrun);
// and conversions split over threads, which must give the bytes of the one-thread conversion.
#include "native/apple/pixel_converter.h"
#include "tests/support/guard_page.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace omb {
namespace {

struct Geometry {
  int width;
  int height;
  AVPixelFormat format;
};

std::vector<Geometry> geometries() {
  std::vector<Geometry> all;
  for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P}) {
    for (int width : {1, 2, 8, 15, 16, 23, 24, 31, 33, 360, 1080}) all.push_back({width, 6, format});
  }
  all.push_back({1080, 16, AV_PIX_FMT_YUV420P});
  all.push_back({360, 64, AV_PIX_FMT_YUV420P});
  return all;
}

// A picture whose colour depends on x only: luma rises to the right, chroma is constant.
av::Frame horizontal_ramp(const Geometry& g) {
  av::Frame frame(av_frame_alloc());
  frame->format = g.format;
  frame->width = g.width;
  frame->height = g.height;
  EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  const int chroma_w = g.format == AV_PIX_FMT_YUV420P ? (g.width + 1) / 2 : g.width;
  const int chroma_h = g.format == AV_PIX_FMT_YUV420P ? (g.height + 1) / 2 : g.height;
  for (int y = 0; y < g.height; ++y) {
    for (int x = 0; x < g.width; ++x) {
      frame->data[0][y * frame->linesize[0] + x] =
          static_cast<std::uint8_t>(16 + 200 * x / std::max(1, g.width - 1));
    }
  }
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < chroma_h; ++y) std::memset(frame->data[plane] + y * frame->linesize[plane], 128, chroma_w);
  }
  return frame;
}

TEST(PixelConverterTest, DecodedPicturesFillExactlyTheFrame) {
  PixelConverter converter;
  for (const Geometry& g : geometries()) {
    SCOPED_TRACE(::testing::Message() << g.width << "x" << g.height << " "
                                      << av_get_pix_fmt_name(g.format));
    av::Frame frame = horizontal_ramp(g);
    const std::size_t row = static_cast<std::size_t>(g.width) * 3;
    test::GuardedBuffer rgb(row * g.height);
    ASSERT_TRUE(converter.to_rgb24(*frame, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, rgb.data()));
    const std::uint8_t* p = rgb.data();
    for (int y = 1; y < g.height; ++y) {
      ASSERT_EQ(std::memcmp(p, p + row * y, row), 0) << "row " << y << " differs from row 0";
    }
    for (int x = 1; x < g.width; ++x) {
      ASSERT_GE(p[3 * x], p[3 * (x - 1)]) << "the ramp falls at x = " << x;
      ASSERT_EQ(p[3 * x], p[3 * x + 1]);  // grey: chroma is neutral
    }
  }
}

TEST(PixelConverterTest, EncodingReadsOnlyThePicture) {
  PixelConverter converter;
  for (const Geometry& g : geometries()) {
    if (g.format != AV_PIX_FMT_YUV420P || g.width % 2 != 0 || g.height % 2 != 0) continue;
    SCOPED_TRACE(::testing::Message() << g.width << "x" << g.height);
    const std::size_t bytes = static_cast<std::size_t>(g.width) * g.height * 3;
    test::GuardedBuffer rgb(bytes);
    std::memset(rgb.data(), 180, bytes);
    av::Frame frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = g.width;
    frame->height = g.height;
    ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    ASSERT_TRUE(converter.from_rgb24(rgb.data(), *frame));
    const std::uint8_t luma = frame->data[0][0];
    for (int y = 0; y < g.height; ++y) {
      for (int x = 0; x < g.width; ++x) ASSERT_EQ(frame->data[0][y * frame->linesize[0] + x], luma);
    }
  }
}

// Noise, so that every filter tap and every rounding shows in the result.
void fill_noise(std::uint8_t* p, std::size_t n, std::uint32_t seed) {
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    p[i] = static_cast<std::uint8_t>(seed >> 24);
  }
}

av::Frame noisy_picture(int width, int height, AVPixelFormat format, std::uint32_t seed) {
  av::Frame frame(av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  const int chroma_h = -((-height) >> av_pix_fmt_desc_get(format)->log2_chroma_h);
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? height : chroma_h;
    fill_noise(frame->data[plane], static_cast<std::size_t>(frame->linesize[plane]) * rows, seed + plane);
  }
  return frame;
}

// The pixels of a 4:2:0 picture, plane by plane, without row padding.
std::vector<std::uint8_t> pixels_of(const AVFrame& frame) {
  std::vector<std::uint8_t> out;
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 ? frame.width : (frame.width + 1) / 2;
    const int h = plane == 0 ? frame.height : (frame.height + 1) / 2;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = frame.data[plane] + static_cast<std::ptrdiff_t>(y) * frame.linesize[plane];
      out.insert(out.end(), row, row + w);
    }
  }
  return out;
}

struct Split {
  int width;
  int height;
  int threads;
};

// Heights below the thread count and rows of one or two per thread, odd sizes, widths short of and
// just past vector blocks (where swscale writes past the row), and a large picture.
std::vector<Split> splits() {
  std::vector<Split> all = {{202, 138, 3}, {33, 7, 5}, {31, 61, 2}, {1282, 722, 4}};
  for (int width : {1, 2, 10, 18, 34, 46, 66, 130}) {
    for (int height : {2, 4, 7, 22}) {
      for (int threads : {2, 3, 8}) all.push_back({width, height, threads});
    }
  }
  return all;
}

TEST(PixelConverterTest, ThreadedEncodingGivesTheOneThreadBytes) {
  for (const Split& c : splits()) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " on " << c.threads << " threads");
    const std::size_t bytes = static_cast<std::size_t>(c.width) * c.height * 3;
    test::GuardedBuffer rgb(bytes);
    fill_noise(rgb.data(), bytes, 7u + c.width);
    std::vector<std::uint8_t> results[2];
    for (int k = 0; k < 2; ++k) {
      PixelConverter converter(k == 0 ? 1 : c.threads);
      av::Frame frame = noisy_picture(c.width, c.height, AV_PIX_FMT_YUV420P, 99);  // all overwritten
      ASSERT_TRUE(converter.from_rgb24(rgb.data(), *frame));
      // Twice with one converter: the kept scaler and staging give the same bytes again.
      ASSERT_TRUE(converter.from_rgb24(rgb.data(), *frame));
      results[k] = pixels_of(*frame);
    }
    EXPECT_TRUE(results[0] == results[1]);
  }
}

TEST(PixelConverterTest, ThreadedDecodingGivesTheOneThreadBytes) {
  for (const Split& c : splits()) {
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV444P}) {
      SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " " << av_get_pix_fmt_name(format)
                                        << " on " << c.threads << " threads");
      const av::Frame picture = noisy_picture(c.width, c.height, format, 3u + c.height);
      const std::size_t bytes = static_cast<std::size_t>(c.width) * c.height * 3;
      std::vector<std::uint8_t> results[2];
      for (int k = 0; k < 2; ++k) {
        PixelConverter converter(k == 0 ? 1 : c.threads);
        test::GuardedBuffer rgb(bytes);
        ASSERT_TRUE(converter.to_rgb24(*picture, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, rgb.data()));
        results[k].assign(rgb.data(), rgb.data() + bytes);
      }
      EXPECT_TRUE(results[0] == results[1]);
    }
  }
}

}  // namespace
}  // namespace omb
