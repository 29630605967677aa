// omb::PixelConverter against buffers that end right before an inaccessible page: swscale's vector
// code works in whole blocks, and neither conversion may let it touch a byte past the picture, for
// any width (below 16, and 8 to 15 past a multiple of 16, are where 4:2:0 input used to overrun).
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

}  // namespace
}  // namespace omb
