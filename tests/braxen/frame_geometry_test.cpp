// Pass geometry, output rasters and the two frame conversions, which must give the bits of the
// libtorch chains they replace.
#include "native/braxen/frame_geometry.h"

#include "native/platform/cpu_form.h"
#include "tests/apple/media_test_helpers.h"
#include "tests/braxen/frame_fixtures.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace bx {
namespace {

constexpr const char* kFourK = "Braxen 支持最高 4K 的横屏和竖屏视频。";
constexpr const char* kRaster = "视频尺寸超出支持范围";
constexpr const char* kNonFinite = "Braxen 修复失败，请在导出队列重试。";

namespace cpu = omb::platform::cpu;

// The conversions under each kernel form; a form this processor does not run is skipped.
class FrameConversions : public ::testing::TestWithParam<cpu::Form> {
 protected:
  void SetUp() override {
    at::set_num_threads(2);
    if (!cpu::processor_runs(GetParam())) GTEST_SKIP() << "the processor does not run " << cpu::form_name(GetParam());
    forced_.emplace(GetParam());
  }

 private:
  std::optional<cpu::ScopedCpuForm> forced_;
};

TEST(FrameGeometryTest, PlansTheGeometryTable) {
  struct Case {
    int w, h, s, lr_w, lr_h, pad_w, pad_h, out_w, out_h;
  } cases[] = {
      {1920, 1080, 4, 320, 180, 320, 184, 1920, 1080}, {1920, 1080, 2, 640, 360, 640, 368, 1920, 1080},
      {1080, 1920, 4, 180, 320, 184, 320, 1080, 1920}, {3840, 2160, 4, 320, 180, 320, 184, 3840, 2160},
      {720, 480, 2, 640, 427, 640, 432, 1280, 854},    {720, 480, 4, 320, 213, 320, 216, 1280, 854},
      {640, 360, 4, 320, 180, 320, 184, 1280, 720},    {320, 240, 4, 320, 240, 320, 240, 1280, 960},
      {160, 90, 4, 160, 90, 160, 96, 640, 360},        {1, 1, 4, 1, 1, 8, 8, 4, 4},
  };
  for (const Case& c : cases) {
    const Geometry g = PlanGeometry(c.w, c.h, c.s);
    EXPECT_EQ(g.lr_w, c.lr_w) << c.w << "x" << c.h << " x" << c.s;
    EXPECT_EQ(g.lr_h, c.lr_h) << c.w << "x" << c.h << " x" << c.s;
    EXPECT_EQ(g.pad_w, c.pad_w) << c.w << "x" << c.h << " x" << c.s;
    EXPECT_EQ(g.pad_h, c.pad_h) << c.w << "x" << c.h << " x" << c.s;
    EXPECT_EQ(g.out_w, c.out_w) << c.w << "x" << c.h << " x" << c.s;
    EXPECT_EQ(g.out_h, c.out_h) << c.w << "x" << c.h << " x" << c.s;
    EXPECT_EQ(g.pixel_aspect.horizontal, 1);
    EXPECT_EQ(g.pixel_aspect.vertical, 1);
  }
}

TEST(FrameGeometryTest, RefusesFramesBeyondFourK) {
  for (auto [w, h] : {std::pair{3841, 100}, {3840, 2161}, {0, 100}, {100, 0}, {-5, 10}, {2160, 3841}})
    EXPECT_EQ(omb::test::message_of([w = w, h = h] { PlanGeometry(w, h, 4); }), kFourK) << w << "x" << h;
  EXPECT_THROW(PlanGeometry(1920, 1080, 3), std::invalid_argument);
}

TEST(FrameGeometryTest, EncodedRasterKeepsTheDisplayAspect) {
  struct Case {
    int w0, h0, ph, pv, tw, th, max_side;
    std::int64_t max_pixels;
    int w, h, rh, rv;
  } cases[] = {
      {853, 480, 1, 1, 1280, 720, 32768, 67108864, 1280, 720, 2559, 2560},
      {1920, 1080, 1, 1, 1920, 1080, 32768, 67108864, 1920, 1080, 1, 1},
      {1440, 1080, 4, 3, 1920, 1080, 32768, 67108864, 1920, 1080, 1, 1},
      // Only the source raster fits the side limit: it is kept with its reduced ratio.
      {100, 100, 2, 2, 1000, 1000, 200, 40000, 100, 100, 1, 1},
  };
  for (const Case& c : cases) {
    const spatial::Raster r = spatial::encoded_raster(c.w0, c.h0, {c.ph, c.pv}, c.tw, c.th, c.max_side, c.max_pixels);
    EXPECT_EQ(r.width, c.w) << c.w0 << "x" << c.h0;
    EXPECT_EQ(r.height, c.h) << c.w0 << "x" << c.h0;
    EXPECT_EQ(r.pixel_aspect.horizontal, c.rh) << c.w0 << "x" << c.h0;
    EXPECT_EQ(r.pixel_aspect.vertical, c.rv) << c.w0 << "x" << c.h0;
  }
}

TEST(FrameGeometryTest, EncodedRasterRefusesWhatItCannotRepresent) {
  const auto refuse = [](int w0, int h0, omb::PixelAspectRatio r, int tw, int th) {
    EXPECT_EQ(omb::test::message_of([&] { spatial::encoded_raster(w0, h0, r, tw, th, 32768, 67108864); }), kRaster)
        << w0 << "x" << h0 << " " << r.horizontal << ":" << r.vertical << " -> " << tw << "x" << th;
  };
  refuse(0, 480, {1, 1}, 1280, 720);
  refuse(853, -1, {1, 1}, 1280, 720);
  refuse(853, 480, {0, 1}, 1280, 720);
  refuse(853, 480, {1, -3}, 1280, 720);
  refuse(853, 480, {1, 1}, 0, 720);
  // Terms past 65536 everywhere, odd source: nothing fits.
  refuse(853, 481, {65537, 1}, 1280, 720);
  // H x ph x w0 = 16 x 2^60 wraps to 0 in 64 bits, which would pass as the ratio 0:1.
  refuse(1 << 30, 1, {1 << 30, 1}, 16, 16);
}

TEST(FrameGeometryTest, WholeFramePassUsesSquareDisplayPixels) {
  Geometry g = WholeFrameGeometry(853, 480, {853, 480, {1, 1}}, 4);
  EXPECT_EQ(g.lr_w, 320);
  EXPECT_EQ(g.lr_h, 180);
  EXPECT_EQ(g.out_w, 1280);
  EXPECT_EQ(g.out_h, 720);
  EXPECT_EQ(g.pixel_aspect.horizontal, 2559);
  EXPECT_EQ(g.pixel_aspect.vertical, 2560);

  // Anamorphic 1440 x 1080 shown as 1920 x 1080: planned on the display size, written square.
  g = WholeFrameGeometry(1440, 1080, {1920, 1080, {4, 3}}, 4);
  EXPECT_EQ(g.lr_w, 320);
  EXPECT_EQ(g.lr_h, 180);
  EXPECT_EQ(g.pad_h, 184);
  EXPECT_EQ(g.out_w, 1920);
  EXPECT_EQ(g.out_h, 1080);
  EXPECT_EQ(g.pixel_aspect.horizontal, 1);
  EXPECT_EQ(g.pixel_aspect.vertical, 1);
}

TEST_P(FrameConversions, PrepareMatchesTheStepByStepChain) {
  struct Case {
    int w, h;
    Geometry g;
  } cases[] = {
      {1920, 1080, PlanGeometry(1920, 1080, 4)},  // shrink by 6 both ways, pad 4 rows
      {333, 197, PlanGeometry(333, 197, 2)},      // odd sizes already at LR size
      {320, 241, PlanGeometry(320, 241, 4)},      // shrinks by less than a pixel each way
      {61, 97, Geometry{61, 13, 64, 16, 0, 0, {1, 1}}},  // only the height shrinks
      {1081, 1917, PlanGeometry(1081, 1917, 4)},  // portrait, odd sizes
      {320, 240, PlanGeometry(320, 240, 4)},      // already at LR size: converted only
      {160, 90, PlanGeometry(160, 90, 4)},        // 6 rows of padding
      {50, 31, Geometry{67, 37, 72, 40, 0, 0, {1, 1}}},  // enlarging both axes
      {97, 61, Geometry{13, 61, 16, 64, 0, 0, {1, 1}}},  // only the width shrinks
  };
  for (const Case& c : cases) {
    const omb::MediaFrame frame = bx::test::noise_frame(c.w, c.h, c.w * 7 + c.h);
    const at::Tensor got = Prepare(frame, c.g);
    const at::Tensor want = detail::PrepareReference(frame, c.g);
    ASSERT_EQ(got.sizes(), want.sizes()) << c.w << "x" << c.h;
    EXPECT_EQ(got.scalar_type(), at::kBFloat16);
    EXPECT_TRUE(at::equal(got.view(at::kShort), want.view(at::kShort))) << c.w << "x" << c.h;
  }
}

TEST_P(FrameConversions, OutputConversionMatchesTheStepByStepChain) {
  struct Case {
    Geometry g;
    int s;
  } cases[] = {
      {PlanGeometry(1920, 1080, 4), 4},  // 1280 x 720 crop resized to 1920 x 1080
      {PlanGeometry(720, 480, 2), 2},    // 1280 x 854 directly: no resize, BFloat16 arithmetic
      {PlanGeometry(333, 197, 2), 2},    // odd sizes
      {PlanGeometry(1081, 1917, 4), 4},
      {Geometry{13, 9, 16, 16, 41, 29, {1, 1}}, 2},  // tiny, crop enlarged past twice its size
  };
  at::Generator gen = at::detail::createCPUGenerator(11);
  for (const Case& c : cases) {
    const at::Tensor y = (at::rand({1, 3, c.s * c.g.pad_h, c.s * c.g.pad_w}, gen) * 2.1 - 1.05).to(at::kBFloat16);
    const std::vector<std::uint8_t> got = OutputPixels(y, c.g, c.s);
    const std::vector<std::uint8_t> want = detail::OutputPixelsReference(y, c.g, c.s);
    ASSERT_EQ(got.size(), 3u * c.g.out_w * c.g.out_h);
    EXPECT_EQ(got, want) << c.g.out_w << "x" << c.g.out_h;
  }
}

TEST(FrameGeometryTest, AntialiasedResizeFollowsLibtorchsFilter) {
  // The same weights as libtorch's float32 kernel; only the rounding of the sums may differ.
  at::Generator gen = at::detail::createCPUGenerator(5);
  const at::Tensor image = at::randint(0, 256, {1, 3, 97, 500}, gen).to(at::kFloat);
  for (auto [h, w] : {std::pair{17, 180}, {97, 83}, {40, 500}, {131, 640}}) {
    const at::Tensor want = at::_upsample_bilinear2d_aa(image, {h, w}, false);
    const at::Tensor got = detail::AntialiasedResizeReference(image, h, w);
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_LT((got - want).abs().max().item<float>(), 1e-4f) << h << "x" << w;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, FrameConversions,
                         ::testing::Values(cpu::Form::portable, cpu::Form::avx2, cpu::Form::avx512),
                         [](const auto& info) { return std::string(cpu::form_name(info.param)); });

TEST(FrameGeometryTest, OutputValuesAtTheEndsOfTheRange) {
  const Geometry g{8, 1, 8, 1, 8, 1, {1, 1}};
  const float values[8] = {1.0f, -1.0f, 0.0f, 1.01f, -1.01f, 0.5f, -0.5f, 0.99f};
  at::Tensor y = at::empty({1, 3, 1, 8}, at::kFloat);
  for (int c = 0; c < 3; ++c)
    for (int x = 0; x < 8; ++x) y[0][c][0][x] = values[x];
  const std::vector<std::uint8_t> got = OutputPixels(y.to(at::kBFloat16), g, 1);
  // BFloat16 steps: 0.5 -> 1.5 x 127.5 = 191.25 -> 191; 0.99 rounds to 0.98828125 -> 253.5 -> 253.
  const std::uint8_t want[8] = {255, 0, 127, 255, 0, 191, 63, 253};
  for (int x = 0; x < 8; ++x)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(got[3 * x + c], want[x]) << x;
}

TEST(FrameGeometryTest, NonFiniteOutputIsARestorationFailure) {
  const Geometry g = PlanGeometry(160, 90, 4);
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    at::Tensor y = at::zeros({1, 3, 4 * g.pad_h, 4 * g.pad_w}, at::kBFloat16);
    y[0][1][17][23] = bad;
    EXPECT_EQ(omb::test::message_of([&] { OutputPixels(y, g, 4); }), kNonFinite);
    // A value in the padding that the crop drops counts too.
    y = at::zeros_like(y);
    y[0][2][4 * g.pad_h - 1][0] = bad;
    EXPECT_EQ(omb::test::message_of([&] { OutputPixels(y, g, 4); }), kNonFinite);
  }
}

TEST(FrameGeometryTest, PrepareRefusesAShortBuffer) {
  omb::MediaFrame frame = bx::test::noise_frame(32, 16, 1);
  frame.rgb.pop_back();
  EXPECT_THROW(Prepare(frame, PlanGeometry(32, 16, 4)), std::invalid_argument);
  frame.rgb.clear();
  EXPECT_THROW(Prepare(frame, PlanGeometry(32, 16, 4)), std::invalid_argument);
  frame.width = 0;
  EXPECT_THROW(Prepare(frame, PlanGeometry(32, 16, 4)), std::invalid_argument);
}

}  // namespace
}  // namespace bx
