// Frame preparation and output conversion: the closed-form per-pixel results of prepare_python_rgb
// computed with libtorch's own conversions, the fused kernel against the staged reference on awkward
// shapes (both kernel paths), the geometry test, the crop and final conversion, and the failures.
#include "native/torch/frame_prep.h"

#include "native/image/image_ops.h"
#include "native/platform/cpu_form.h"
#include "native/platform/mps.h"
#include "native/image/frame_prep_kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace omb::torch_backend {
namespace {

using at::indexing::None;
using at::indexing::Slice;

// One message covers every refusal in GeometryTable, from a wrong rank to a wrong ratio.
const char* kGeometry = "input dimensions do not match the model geometry";

// Errors raised by libtorch get a prefix, so they cannot equal one of the messages the tests
// expect from the checks. Any other exception type passes through and fails the test.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const c10::Error& e) {
    return std::string("libtorch: ") + e.what_without_backtrace();
  }
  return "";
}

// Frames [t, 3, h, w] with values spread over [lo, hi), a share of them tiny (half subnormals).
at::Tensor frames(std::int64_t t, std::int64_t h, std::int64_t w, std::uint64_t seed, double lo = -0.2,
                  double hi = 1.2) {
  // A generator seeded here makes the frames depend on the arguments alone; calls with the same
  // seed and shape return the same pixels, which Failures uses to vary one pixel at a time.
  at::Generator gen = at::detail::createCPUGenerator(seed);
  at::Tensor x = at::rand({t, 3, h, w}, gen) * (hi - lo) + lo;
  const at::Tensor tiny = at::rand({t, 3, h, w}, gen) < 0.05;
  // Scaling by 1e-4 takes a value such as 0.3 to 3e-5, below the smallest normal half of about
  // 6.1e-5, so the conversions must handle subnormals too.
  return at::where(tiny, x * 1e-4, x);
}

// Rounds to the narrow type and returns to float32, so that the arithmetic between two roundings
// is done in float32.
at::Tensor fp16(const at::Tensor& x) { return x.to(at::kHalf).to(at::kFloat); }
at::Tensor bf16(const at::Tensor& x) { return x.to(at::kBFloat16).to(at::kFloat); }
at::Tensor resize(const at::Tensor& x, int h, int w) {
  return at::upsample_bilinear2d(x.contiguous(), {h, w}, /*align_corners=*/false);
}

// The per-pixel formulas, written with libtorch's conversions only.
at::Tensor expected_reference(const at::Tensor& x, int oh, int ow) {
  // For a resized value of 0.3: rounding gives 0.300048828125, subtracting 0.5 gives
  // -0.199951171875, which half holds exactly, and doubling gives -0.39990234375. Doubling changes
  // the exponent alone, so the last conversion loses nothing in this range.
  const at::Tensor c = at::clamp(resize(fp16(x), oh, ow), 0, 1);
  return (2 * fp16(fp16(c) - 0.5)).to(at::kHalf);
}
at::Tensor expected_vae_inside(const at::Tensor& x, int oh, int ow) {
  // The input is rounded to half first and then to BF16, before the resize. A resized 0.3 becomes
  // 0.30078125, then -0.19921875, then -0.3984375, which differs from the reference path, so the
  // two outputs cannot be derived from each other.
  const at::Tensor c = at::clamp(resize(bf16(fp16(x)), oh, ow), 0, 1);
  return (2 * bf16(bf16(c) - 0.5)).to(at::kBFloat16);
}

// Both tensors must have a 16-bit dtype, because the bits are viewed as shorts. Making them
// contiguous first lets a channels-last tensor be compared with a plain one; memory layout is
// tested separately.
void expect_identical(const at::Tensor& a, const at::Tensor& b, const std::string& what) {
  ASSERT_EQ(a.sizes(), b.sizes()) << what;
  ASSERT_EQ(a.scalar_type(), b.scalar_type()) << what;
  // Compare bits, so that -0 and 0 differ and NaN would show.
  EXPECT_TRUE(at::equal(a.contiguous().view(at::kShort), b.contiguous().view(at::kShort))) << what;
}

TEST(FramePrepTest, RoundingsMatchLibtorchConversions) {
  // Chosen edges: 1.00390625 is halfway between the BF16 values 1 and 1.0078125 and goes to the
  // even one, 1, while 1.01171875 goes up to 1.015625. 65504 is the largest half and 65520 the
  // first value to become infinite. 5.9604645e-08 is the smallest half subnormal, and half of it
  // rounds to zero.
  std::vector<float> values = {0.0f, 1.00390625f, 1.01171875f, 0.3f, 65504.0f, 65520.0f, 3.4e38f,
                               5.9604645e-08f, 2.9802322e-08f, 6.0975552e-05f};
  std::mt19937 gen(3);
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns, unlike random values in a range, reach all magnitudes, including
    // subnormals and overflow.
    std::uint32_t b = static_cast<std::uint32_t>(gen());
    float x;
    std::memcpy(&x, &b, sizeof x);
    // NaN is left out because it never compares equal to itself.
    if (!std::isnan(x)) values.push_back(x);
  }
  for (float v : values)
    for (float x : {v, -v}) {
      ASSERT_EQ(image::round_half(x), static_cast<float>(c10::Half(x))) << x;
      ASSERT_EQ(image::round_bfloat16(x), static_cast<float>(c10::BFloat16(x))) << x;
    }
}

TEST(FramePrepTest, ClosedFormOnRandomFrames) {
  struct Case {
    std::int64_t t, h, w;
    int oh, ow, height, padded_width;
  };
  // The first two cases pad columns only. The third, 60 rows into 64 with the width already at 80,
  // pads rows only, so each edge is covered.
  for (const Case c : {Case{2, 90, 120, 48, 64, 48, 72}, Case{1, 1080, 1440, 512, 682, 512, 688},
                       Case{3, 30, 40, 60, 80, 64, 80}}) {
    const at::Tensor x = frames(c.t, c.h, c.w, 17);
    const PreparedRgb p = prepare_python_rgb(x, c.oh, c.ow, c.height, c.padded_width);
    EXPECT_EQ(p.reference.device(), platform::mps::device());
    EXPECT_EQ(p.vae.device(), platform::mps::device());
    expect_identical(p.reference, expected_reference(x, c.oh, c.ow), "reference");
    ASSERT_EQ(p.vae.sizes(), (std::vector<std::int64_t>{1, 3, c.t, c.height, c.padded_width}));
    EXPECT_TRUE(p.vae.is_contiguous());
    const at::Tensor vae = p.vae.squeeze(0).permute({1, 0, 2, 3});  // [T, 3, height, padded width]
    expect_identical(vae.index({Slice(), Slice(), Slice(0, c.oh), Slice(0, c.ow)}),
                     expected_vae_inside(x, c.oh, c.ow), "vae inside");
    // The right strip runs over the full height and the bottom strip over the full width. Where a
    // case has no padding on a side the strip is empty and the check holds trivially. The value -1
    // is what a black pixel gives: 2 * (0 - 0.5).
    const at::Tensor right = vae.index({Slice(), Slice(), Slice(), Slice(c.ow, None)});
    const at::Tensor bottom = vae.index({Slice(), Slice(), Slice(c.oh, None), Slice()});
    EXPECT_TRUE(at::all(right.to(at::kFloat) == -1).item<bool>());
    EXPECT_TRUE(at::all(bottom.to(at::kFloat) == -1).item<bool>());
  }
}

// The fused kernel against the staged chain, bit for bit, on both of its paths: odd widths (vector
// tails), up- and downscaling, scale 1, five frames, square (channels-last reference) geometry.
TEST(FramePrepTest, FusedKernelMatchesStagedReference) {
  struct Case {
    std::int64_t t, h, w;
    int oh, ow, height, padded_width;
  };
  const Case cases[] = {
      {1, 1080, 1440, 512, 682, 512, 688}, {5, 23, 41, 23, 41, 32, 48},
      {2, 37, 37, 512, 512, 512, 512},     {1, 1280, 720, 1280, 720, 1280, 720},
      {3, 97, 53, 188, 103, 192, 112},     {1, 7, 9, 7, 9, 7, 9},
      {4, 3, 300, 3, 300, 16, 304},
  };
  namespace cpu = omb::platform::cpu;
  for (const cpu::Form form : {cpu::Form::portable, cpu::Form::avx2, cpu::Form::avx512}) {
    // A form that this processor cannot run is skipped, so which kernels are compared depends on
    // the machine.
    if (!cpu::processor_runs(form)) continue;
    // Forces the form until the end of this iteration; both preparations below run under it.
    const cpu::ScopedCpuForm forced(form);
    for (const Case& c : cases) {
      const std::string name = std::to_string(c.h) + "x" + std::to_string(c.w) + " -> " +
                               std::to_string(c.oh) + "x" + std::to_string(c.ow) + " " +
                               cpu::form_name(form);
      // The range -0.7 to 1.9 puts many pixels outside [0, 1] on both sides, so clamping is
      // exercised far more than with the default range.
      const at::Tensor x = frames(c.t, c.h, c.w, 23, -0.7, 1.9);
      const PreparedRgb fused = prepare_python_rgb(x, c.oh, c.ow, c.height, c.padded_width);
      const PreparedRgb staged =
          prepare_python_rgb_reference(x, c.oh, c.ow, c.height, c.padded_width);
      expect_identical(fused.reference, staged.reference, name + " reference");
      expect_identical(fused.vae, staged.vae, name + " vae");
      // Channels-last is expected when neither dimension is padded, as with 37x37 to 512x512. The
      // 23x41 case keeps its scale but is padded to 32x48, so it must not be channels-last.
      const bool unpadded = c.oh == c.height && c.ow == c.padded_width;
      EXPECT_EQ(fused.reference.is_contiguous(at::MemoryFormat::ChannelsLast), unpadded) << name;
      EXPECT_EQ(staged.reference.is_contiguous(at::MemoryFormat::ChannelsLast), unpadded) << name;
    }
  }
}

TEST(FramePrepTest, ClampedFramesAndLayout) {
  // 1.5 is clamped to 1 and becomes 2 * (1 - 0.5) = 1. With no padding in this geometry, the whole
  // vae tensor must be 1.
  const PreparedRgb bright = prepare_python_rgb(at::full({1, 3, 64, 64}, 1.5), 512, 512, 512, 512);
  EXPECT_TRUE(at::all(bright.reference.to(at::kFloat) == 1).item<bool>());
  EXPECT_TRUE(at::all(bright.vae.to(at::kFloat) == 1).item<bool>());
  EXPECT_TRUE(bright.reference.is_contiguous(at::MemoryFormat::ChannelsLast));
  // -0.25 is clamped to 0 and becomes -1, the same as the padding, so the whole vae tensor can be
  // checked at once, including columns 682 to 687.
  const PreparedRgb dark = prepare_python_rgb(at::full({2, 3, 1080, 1440}, -0.25), 512, 682, 512, 688);
  EXPECT_TRUE(at::all(dark.reference.to(at::kFloat) == -1).item<bool>());
  EXPECT_TRUE(at::all(dark.vae.to(at::kFloat) == -1).item<bool>());
  EXPECT_FALSE(dark.reference.is_contiguous(at::MemoryFormat::ChannelsLast));
  EXPECT_EQ(dark.reference.scalar_type(), at::kHalf);
  EXPECT_EQ(dark.vae.scalar_type(), at::kBFloat16);
  EXPECT_EQ(dark.vae.sizes(), (std::vector<std::int64_t>{1, 3, 2, 512, 688}));
}

TEST(FramePrepTest, GeometryTable) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    int oh, ow, height, padded_width;
    bool accepted;
  };
  // The ratio decides: 1440 * 512 / 1080 = 682.67 is accepted for 682, whereas 1920 columns would
  // give 910.2. The padded size may equal the output size but not fall below it, as 680 for 682
  // and 510 for 512 show.
  const Case cases[] = {
      {"1080x1440 to 512x682", {1, 3, 1080, 1440}, 512, 682, 512, 688, true},
      {"1080x1920 to 512x682", {1, 3, 1080, 1920}, 512, 682, 512, 688, false},
      {"landscape 720x1280 to 512x910", {1, 3, 720, 1280}, 512, 910, 512, 912, true},
      {"portrait 1280x720 to 1280x720", {1, 3, 1280, 720}, 1280, 720, 1280, 720, true},
      {"portrait to landscape", {1, 3, 1280, 720}, 720, 1280, 720, 1280, false},
      {"padded width below output", {1, 3, 1080, 1440}, 512, 682, 512, 680, false},
      {"height below output", {1, 3, 1080, 1440}, 512, 682, 510, 688, false},
      {"three dimensions", {3, 1080, 1440}, 512, 682, 512, 688, false},
      {"four channels", {1, 4, 1080, 1440}, 512, 682, 512, 688, false},
      {"no rows", {1, 3, 0, 1440}, 512, 682, 512, 688, false},
      {"no columns", {1, 3, 1080, 0}, 512, 682, 512, 688, false},
      {"no output", {1, 3, 1080, 1440}, 0, 0, 512, 688, false},
      {"one column short", {1, 3, 1080, 1439}, 512, 682, 512, 688, true},  // 1439*512/1080 = 682.2
      {"two columns over", {1, 3, 1080, 1442}, 512, 682, 512, 688, false},  // 1442*512/1080 = 683.6
  };
  for (const Case& c : cases) {
    const std::string failure = failure_of(
        [&] { prepare_python_rgb(at::zeros(c.shape), c.oh, c.ow, c.height, c.padded_width); });
    EXPECT_EQ(failure, c.accepted ? "" : kGeometry) << c.name;
  }
}

TEST(FramePrepTest, Failures) {
  at::Tensor with_nan = frames(1, 90, 120, 5);
  // The bad pixels sit in the middle, at the first position of the last channel and at the very
  // last pixel of the first, so a scan that misses a corner or a tail would be noticed.
  with_nan.index_put_({0, 1, 40, 60}, std::numeric_limits<float>::quiet_NaN());
  at::Tensor with_inf = frames(1, 90, 120, 5);
  with_inf.index_put_({0, 2, 0, 0}, std::numeric_limits<float>::infinity());
  at::Tensor beyond_half = frames(1, 90, 120, 5);
  beyond_half.index_put_({0, 0, 89, 119}, 70000.0f);  // finite, but infinite in FP16
  struct Case {
    const char* name;
    at::Tensor x;
    const char* expected;
  };
  const Case cases[] = {
      {"nan", with_nan, "nonfinite image"},
      {"inf", with_inf, "nonfinite image"},
      {"beyond half", beyond_half, "nonfinite image"},
      {"six frames", frames(6, 90, 120, 5), "invalid TCHW input"},
  };
  for (const Case& c : cases)
    for (auto* prepare : {&prepare_python_rgb, &prepare_python_rgb_reference})
      EXPECT_EQ(failure_of([&] { prepare(c.x, 48, 64, 48, 72); }), c.expected) << c.name;
  // Inputs are only read.
  EXPECT_TRUE(std::isnan(with_nan.index({0, 1, 40, 60}).item<float>()));
}

TEST(FramePrepTest, TensorFrameRoundTrip) {
  for (std::int64_t t = 1; t <= 5; ++t) {
    const at::Tensor x = frames(t, 7, 13, 40 + t, -3, 3);
    // The frames come in as channels-last, the interleaved order of an OpenCV image. Values
    // between -3 and 3 must come back unchanged, so neither direction clamps.
    std::vector<cv::Mat> mats = image::from_tensor(x.contiguous(at::MemoryFormat::ChannelsLast));
    ASSERT_EQ(mats.size(), static_cast<std::size_t>(t));
    // Row 2, column 5, channel 1 of the image is index [0, 1, 2, 5] of the tensor; the channels
    // are not swapped.
    EXPECT_EQ(mats[0].at<cv::Vec3f>(2, 5)[1], x.index({0, 1, 2, 5}).item<float>());
    at::Tensor back = image::to_tensor(mats);
    EXPECT_TRUE(at::equal(back, x));
    EXPECT_TRUE(back.is_contiguous());
    mats[0].setTo(cv::Scalar(9, 9, 9));  // the tensor owns its own copy
    EXPECT_TRUE(at::equal(back, x));
  }
  // Rank and channel count share one message, while the frame count and nonfinite values each have
  // their own.
  EXPECT_EQ(failure_of([] { image::from_tensor(at::zeros({3, 4, 4})); }), "expected TCHW tensor");
  EXPECT_EQ(failure_of([] { image::from_tensor(at::zeros({1, 4, 4, 4})); }), "expected TCHW tensor");
  EXPECT_EQ(failure_of([] { image::from_tensor(at::zeros({6, 3, 4, 4})); }), "invalid TCHW input");
  EXPECT_EQ(failure_of([] { image::from_tensor(at::full({1, 3, 2, 2}, NAN)); }), "nonfinite image");
  EXPECT_EQ(failure_of([] { image::to_tensor({}); }), "expected 1..5 frames");
}

TEST(FramePrepTest, FinalRgb) {
  const at::Tensor x = frames(5, 6, 10, 8, -1.5, 1.5).to(at::kBFloat16);
  // Three of the five frames are requested, and the first three are the ones kept.
  const at::Tensor out = image::final_rgb(x, 3);
  ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{3, 3, 6, 10}));
  EXPECT_EQ(out.scalar_type(), at::kFloat);
  EXPECT_TRUE(out.is_contiguous());
  const at::Tensor c = at::clamp(x.index({Slice(0, 3)}).to(at::kFloat), -1, 1);
  // Each step rounds to BF16. For 0.30078125: half of it is 0.150390625, held exactly; adding 0.5
  // gives 0.650390625, a tie that goes to the even value 0.6484375. Rounding once at the end could
  // give other bits.
  const at::Tensor expected = bf16(bf16(bf16(c) * 0.5) + 0.5);
  EXPECT_TRUE(at::equal(out, expected));
  // The count must lie between 1 and the number of frames present, here 5; -1 does not mean all of
  // them, unlike the height in crop_for_lab.
  for (int n : {0, 6, -1})
    EXPECT_EQ(failure_of([&] { image::final_rgb(x, n); }), "invalid output frames") << n;
  EXPECT_EQ(failure_of([] { image::final_rgb(at::full({2, 3, 2, 2}, NAN), 1); }), "nonfinite image");
}

TEST(FramePrepTest, CropForLab) {
  const at::Tensor decoded =
      frames(2, 512, 688, 9, -1, 1).permute({1, 0, 2, 3}).unsqueeze(0).contiguous().to(at::kHalf);
  ASSERT_EQ(decoded.sizes(), (std::vector<std::int64_t>{1, 3, 2, 512, 688}));
  const at::Tensor crop = image::crop_for_lab(decoded, 682, 512);
  ASSERT_EQ(crop.sizes(), (std::vector<std::int64_t>{2, 3, 512, 682}));
  EXPECT_EQ(crop.scalar_type(), at::kHalf);
  EXPECT_TRUE(crop.is_contiguous(at::MemoryFormat::ChannelsLast));
  EXPECT_EQ(crop.device(), decoded.device());
  const at::Tensor tchw = decoded.squeeze(0).permute({1, 0, 2, 3});
  EXPECT_TRUE(at::equal(crop, tchw.index({Slice(), Slice(), Slice(), Slice(0, 682)})));
  // A height of -1 keeps every row. Note the order of the arguments: width comes before height.
  const at::Tensor all_rows = image::crop_for_lab(decoded, 100, -1);
  EXPECT_TRUE(at::equal(all_rows, tchw.index({Slice(), Slice(), Slice(), Slice(0, 100)})));
  const at::Tensor top = image::crop_for_lab(decoded, 688, 7);
  EXPECT_TRUE(at::equal(top, tchw.index({Slice(), Slice(), Slice(0, 7), Slice()})));

  struct Case {
    int width, height;
    const char* expected;
  };
  // The width is checked first: 690 with a height of 0 reports the width. The limits are the
  // decoded size, 688 by 512, and zero is refused for both.
  for (const Case c : {Case{690, 512, "invalid decoded crop"}, Case{0, 512, "invalid decoded crop"},
                       Case{-3, -1, "invalid decoded crop"}, Case{682, 0, "invalid decoded height crop"},
                       Case{682, 513, "invalid decoded height crop"},
                       Case{690, 0, "invalid decoded crop"}})
    EXPECT_EQ(failure_of([&] { image::crop_for_lab(decoded, c.width, c.height); }), c.expected)
        << c.width << "x" << c.height;
}

}  // namespace
}  // namespace omb::torch_backend
