// omb::image: the roundings and their worked values, the per-pixel steps against their per-value
// definitions on awkward frames, padding, TCHW packing and every failure.
#include "native/image/image_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace omb::image {
namespace {

// Copies the bit pattern with memcpy, since reading a float through an integer pointer would break
// the aliasing rules. Comparing patterns tells -0.0 from 0.0 and lets NaNs be compared, neither of
// which == on floats can do.
std::uint32_t bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Inverse of bits(), used to build NaNs with a chosen payload and to turn random integers into
// floats.
float from_bits(std::uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Puts the same value in all three channels, so a 1x1 frame is enough to run one scalar through a
// per-pixel step.
cv::Mat filled(float v, int rows = 1, int cols = 1) {
  return cv::Mat(rows, cols, CV_32FC3, cv::Scalar(v, v, v));
}

// A frame of values in [lo, hi) whose rows are not contiguous in memory (a view into a wider matrix).
cv::Mat random_view(int rows, int cols, float lo, float hi, unsigned seed) {
  // The fixed seed makes the generator repeat its sequence from run to run.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  // Five spare columns: two to the left of the view and three to the right. Each row is therefore
  // (cols + 5) * 3 floats apart, and code that walked the view as one unbroken run would pick up
  // margin values.
  cv::Mat wide(rows, cols + 5, CV_32FC3);
  for (int y = 0; y < rows; ++y)
    for (int i = 0; i < (cols + 5) * 3; ++i) wide.ptr<float>(y)[i] = dist(gen);
  // The view shares the reference-counted buffer of the wide matrix, so the pixels outlive the
  // local header.
  return wide(cv::Rect(2, 0, cols, rows));
}

// Returns the message of a std::invalid_argument, or an empty string when the call returns
// normally. Any other exception type is not caught here and fails the test through the framework.
template <typename Fn>
std::string failure_of(Fn fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// The Part's worked values, one table for all the per-value steps.
TEST(ImageOpsTest, WorkedValues) {
  struct Case {
    const char* step;
    float in;
    float out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The bfloat16 step above 1 is 2^-7, so 1.00390625 lies halfway between 1 and 1.0078125 and goes
  // to 1, whose last bit is even. For normalized bf16, 0.3 first becomes 0.30078125, and 2 *
  // 0.30078125 - 1 = -0.3984375; rounding -0.4 just once would give -0.400390625 instead.
  const Case cases[] = {
      {"bf16", 1.00390625f, 1.0f},        // tie, to the even neighbour
      {"bf16", 1.01171875f, 1.015625f},   // tie, to the even neighbour (up)
      {"bf16", 0.3f, 0.30078125f},
      {"bf16", -1.00390625f, -1.0f},
      {"bf16", inf, inf},
      {"bf16", -inf, -inf},
      {"bf16", 3.4e38f, inf},             // beyond the largest bfloat16
      {"normalized bf16", 0.3f, -0.3984375f},
      {"normalized half", 0.3f, -0.39990234375f},
      {"normalized bf16", 0.0f, -1.0f},
      {"normalized half", 0.0f, -1.0f},
      {"normalized bf16", 1.0f, 1.0f},
      {"normalized half", 1.0f, 1.0f},
      {"normalized bf16", 1.7f, 1.0f},
      {"normalized half", 1.7f, 1.0f},
      {"normalized bf16", -0.25f, -1.0f},
      {"normalize_output", -1.0f, 0.0f},
      {"normalize_output", 0.0f, 0.5f},
      {"normalize_output", 0.3f, 0.6484375f},
      {"normalize_output", 1.0f, 1.0f},
      {"normalize_output", 2.0f, 1.0f},
      {"normalize_output", -3.0f, 0.0f},
  };
  for (const Case& c : cases) {
    // Held as std::string so that == below compares the text and not the pointers.
    const std::string step = c.step;
    float got = 0;
    if (step == "bf16") {
      got = round_bfloat16(c.in);
    } else {
      // A step name other than the two tested for falls through to normalized() with the half
      // rounding, so new table rows must spell their step exactly.
      cv::Mat out = step == "normalize_output" ? normalize_output(filled(c.in))
                                               : normalized(filled(c.in), step == "normalized bf16");
      ASSERT_EQ(out.type(), CV_32FC3);
      // Channels must agree before channel 0 is taken to stand for the pixel.
      for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(out.at<cv::Vec3f>(0, 0)[ch], out.at<cv::Vec3f>(0, 0)[0]);
      got = out.at<cv::Vec3f>(0, 0)[0];
    }
    // Compared as bits, so a result of -0.0 where the table says 0.0 fails.
    EXPECT_EQ(bits(got), bits(c.out)) << step << " of " << c.in << " gave " << got;
  }

  struct Quantized {
    float in;
    int out;
  };
  // Quantizing truncates: 0.5 * 255 = 127.5 gives 127, and 0.999 * 255 = 254.7 gives 254. The type
  // is spelled out in the first element so that the loop can deduce it for the bare braces that
  // follow.
  for (const Quantized q : {Quantized{0.5f, 127}, {1.0f, 255}, {-0.2f, 0}, {2.0f, 255}, {0.999f, 254}}) {
    cv::Mat out = quantize_rgb8(filled(q.in));
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(q.out, q.out, q.out)) << q.in;
  }
}

// These patterns have low bits that plain rounding would destroy. Cutting 0x7f80ffff to its upper
// half would leave 0x7f800000, which is infinity, and rounding 0x7fffffff up would carry into the
// sign bit. A NaN must therefore come back unchanged.
TEST(ImageOpsTest, BFloat16KeepsNaNBits) {
  for (std::uint32_t nan : {0x7fc00000u, 0x7fffffffu, 0xff800001u, 0x7f80ffffu})
    EXPECT_EQ(bits(round_bfloat16(from_bits(nan))), nan);
}

// round_half against the compiler's IEEE conversion to _Float16 on awkward values and random bits.
TEST(ImageOpsTest, HalfRoundingMatchesIeeeConversion) {
  // 65504 is the largest finite half. 65519.99 still rounds down to it, while 65520 is the tie
  // that goes to infinity. The small values straddle the change from normal to subnormal halves at
  // 2^-14.
  std::vector<float> values = {0.0f, -0.0f, 1.0f, 65504.0f, 65519.99f, 65520.0f, 70000.0f, 1e30f,
                               6.103515625e-05f /* 2^-14 */, 6.0975552e-05f /* just below */,
                               5.9604645e-08f /* 2^-24 */, 2.9802322e-08f /* 2^-25, tie to 0 */,
                               8.9406967e-08f /* 1.5 * 2^-24, tie to 2^-23 */, 1e-10f,
                               1.00048828125f /* 1 + 2^-11, tie to 1 */, 1.00146484375f /* tie up */,
                               std::numeric_limits<float>::infinity(), 0.3f, 0.5f - 1e-8f};
  std::mt19937 gen(11);
  // Random bit patterns spread the samples over all exponents, where a uniform range of values
  // would hardly touch the subnormal halves. NaNs are left out because their payload is not
  // compared; one is checked separately at the end.
  for (int i = 0; i < 200000; ++i) {
    const float x = from_bits(static_cast<std::uint32_t>(gen()));
    if (!std::isnan(x)) values.push_back(x);
  }
  for (float v : values) {
    for (float x : {v, -v}) {
      // Widening a half back to float is exact, so the single rounding happens in the inner cast.
      const float expected = static_cast<float>(static_cast<_Float16>(x));
      ASSERT_EQ(bits(round_half(x)), bits(expected)) << x;
    }
  }
  EXPECT_TRUE(std::isnan(round_half(std::numeric_limits<float>::quiet_NaN())));
}

// The parallel per-pixel steps against their per-value definitions, on a non-contiguous frame with
// values beyond both ends of the range.
TEST(ImageOpsTest, PerPixelStepsMatchPerValueDefinitions) {
  const cv::Mat frame = random_view(37, 53, -1.5f, 2.5f, 5);
  // A deep copy made before the steps run; a plain assignment would share the pixels and hide a
  // change to the input.
  const cv::Mat copy = frame.clone();
  const cv::Mat bf = normalized(frame, true);
  const cv::Mat hf = normalized(frame, false);
  const cv::Mat out = normalize_output(frame);
  const cv::Mat q = quantize_rgb8(frame);
  for (int y = 0; y < frame.rows; ++y) {
    for (int i = 0; i < frame.cols * 3; ++i) {
      const float v = frame.ptr<float>(y)[i];
      ASSERT_EQ(bits(bf.ptr<float>(y)[i]), bits(normalized_value<round_bfloat16>(v)));
      ASSERT_EQ(bits(hf.ptr<float>(y)[i]), bits(normalized_value<round_half>(v)));
      // The clamp comes first, then a rounding after each operation. For 0.3: 0.30078125, then
      // 0.150390625, then 0.650390625, which is a tie and rounds to the even 0.6484375.
      const float c = std::min(std::max(v, -1.0f), 1.0f);
      ASSERT_EQ(out.ptr<float>(y)[i],
                round_bfloat16(round_bfloat16(round_bfloat16(c) * 0.5f) + 0.5f));
      // Clamped before the cast, because converting a float outside the range of uint8_t is
      // undefined.
      const float w = std::min(std::max(v * 255.0f, 0.0f), 255.0f);
      ASSERT_EQ(q.ptr<std::uint8_t>(y)[i], static_cast<std::uint8_t>(w));
    }
  }
  EXPECT_EQ(cv::norm(frame, copy, cv::NORM_INF), 0.0) << "input modified";
}

TEST(ImageOpsTest, Rgb8ToFloatDividesBy255) {
  // One column per byte value. The channels hold different values, for example 10, 245 and 5 at x
  // = 10, so swapped channels show up.
  cv::Mat frame(1, 256, CV_8UC3);
  for (int x = 0; x < 256; ++x) frame.at<cv::Vec3b>(0, x) = cv::Vec3b(x, 255 - x, x / 2);
  const cv::Mat out = rgb8_to_float(frame);
  ASSERT_EQ(out.type(), CV_32FC3);
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(out.at<cv::Vec3f>(0, x)[0], static_cast<float>(x) / 255.0f);
    EXPECT_EQ(out.at<cv::Vec3f>(0, x)[1], static_cast<float>(255 - x) / 255.0f);
    EXPECT_EQ(out.at<cv::Vec3f>(0, x)[2], static_cast<float>(x / 2) / 255.0f);
  }
}

TEST(ImageOpsTest, PaddedAddsMinusOneRightAndBottom) {
  // Frame values stay in [0, 1), so none can be mistaken for the -1 of the padding.
  const cv::Mat frame = random_view(5, 7, 0.0f, 1.0f, 9);
  // The right padding comes first, then the bottom: 7 + 3 columns and 5 + 2 rows.
  const cv::Mat out = padded(frame, 3, 2);
  ASSERT_EQ(out.rows, 7);
  ASSERT_EQ(out.cols, 10);
  for (int y = 0; y < out.rows; ++y)
    for (int x = 0; x < out.cols; ++x)
      for (int c = 0; c < 3; ++c) {
        const float expected = y < 5 && x < 7 ? frame.at<cv::Vec3f>(y, x)[c] : -1.0f;
        ASSERT_EQ(out.at<cv::Vec3f>(y, x)[c], expected) << y << "," << x;
      }
  // Zero padding is accepted and leaves the pixels as they were.
  const cv::Mat same = padded(frame, 0, 0);
  EXPECT_EQ(cv::norm(same, frame, cv::NORM_INF), 0.0);
}

TEST(ImageOpsTest, TchwRoundTripAndLayout) {
  // Height and width differ, so exchanging them in the index arithmetic would misplace values.
  const int rows = 6, cols = 11;
  std::vector<cv::Mat> frames;
  for (unsigned t = 0; t < 3; ++t) frames.push_back(random_view(rows, cols, -2.0f, 2.0f, 20 + t));
  const std::vector<float> tchw = to_tchw(frames);
  ASSERT_EQ(tchw.size(), 3u * 3 * rows * cols);
  // Planes are stored whole, one channel after another within a frame. Frame 1, channel 2, y = 3,
  // x = 4 sits at ((1 * 3 + 2) * 6 + 3) * 11 + 4 = 367.
  for (int t = 0; t < 3; ++t)
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
          ASSERT_EQ(tchw[((t * 3 + c) * rows + y) * cols + x], frames[t].at<cv::Vec3f>(y, x)[c]);
  const std::vector<cv::Mat> back = from_tchw(tchw.data(), 3, rows, cols);
  ASSERT_EQ(back.size(), 3u);
  for (int t = 0; t < 3; ++t) {
    ASSERT_EQ(back[t].type(), CV_32FC3);
    EXPECT_EQ(cv::norm(back[t], frames[t], cv::NORM_INF), 0.0);
    EXPECT_NE(static_cast<const void*>(back[t].data), static_cast<const void*>(tchw.data()));
  }
}

TEST(ImageOpsTest, Failures) {
  const char* kType = "invalid image type or pixel budget";
  const char* kNonfinite = "nonfinite image";
  const char* kPadding = "invalid padding";
  const char* kFrames = "expected 1..5 frames";
  const char* kGeometry = "inconsistent frame geometry";
  const char* kTchw = "invalid TCHW input";
  const float inf = std::numeric_limits<float>::infinity();
  // The bad values sit in the last pixel here and in the first pixel below, in different channels,
  // so a scan that skips an end or a channel is caught.
  cv::Mat with_inf = filled(0.5f, 3, 4);
  with_inf.at<cv::Vec3f>(2, 3)[1] = inf;
  cv::Mat with_nan = filled(0.5f, 3, 4);
  with_nan.at<cv::Vec3f>(0, 0)[2] = std::numeric_limits<float>::quiet_NaN();
  const cv::Mat rgb8(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat gray(2, 2, CV_32FC1, cv::Scalar(0.5));
  const cv::Mat ok = filled(0.5f, 2, 2);
  // Holds 48 floats, one 4x4 frame. The 8193x8193 case claims far more, so it has to be refused
  // from its sizes before any plane is read.
  const std::vector<float> planes(3 * 4 * 4, 0.5f);
  std::vector<float> nan_planes(3 * 2 * 2, 0.5f);
  // Index 7 is the last value of the second 2x2 plane.
  nan_planes[7] = std::numeric_limits<float>::quiet_NaN();

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* expected;
  };
  // The calls are wrapped in lambdas so that they run inside failure_of() and not while the table
  // is built. They capture the locals above by reference, which is fine as long as the table is
  // used within this test.
  const Case cases[] = {
      {"normalized with inf", [&] { normalized(with_inf, true); }, kNonfinite},
      {"normalized with nan", [&] { normalized(with_nan, false); }, kNonfinite},
      {"normalized of 8-bit", [&] { normalized(rgb8, true); }, kType},
      {"normalized of one channel", [&] { normalized(gray, true); }, kType},
      {"normalized of empty", [&] { normalized(cv::Mat(), true); }, kType},
      {"normalize_output with inf", [&] { normalize_output(with_inf); }, kNonfinite},
      {"quantize with nan", [&] { quantize_rgb8(with_nan); }, kNonfinite},
      {"quantize of 8-bit", [&] { quantize_rgb8(rgb8); }, kType},
      {"rgb8_to_float of float", [&] { rgb8_to_float(ok); }, kType},
      {"rgb8_to_float of empty", [&] { rgb8_to_float(cv::Mat()); }, kType},
      {"padded left of zero", [&] { padded(ok, -1, 0); }, kPadding},
      {"padded above zero", [&] { padded(ok, 0, -1); }, kPadding},
      {"padded past the budget", [&] { padded(ok, 33554431, 0); }, kPadding},  // 2 x 33554433
      {"padded of nonfinite", [&] { padded(with_inf, 1, 1); }, kNonfinite},
      {"to_tchw of none", [&] { to_tchw({}); }, kFrames},
      {"to_tchw of six", [&] { to_tchw(std::vector<cv::Mat>(6, ok)); }, kFrames},
      {"to_tchw of mixed sizes", [&] { to_tchw({ok, filled(0.5f, 2, 3)}); }, kGeometry},
      {"to_tchw with nonfinite second", [&] { to_tchw({with_inf, with_nan}); }, kNonfinite},
      {"to_tchw of 8-bit second", [&] { to_tchw({ok, rgb8}); }, kType},
      {"from_tchw of zero frames", [&] { from_tchw(planes.data(), 0, 4, 4); }, kTchw},
      {"from_tchw of six frames", [&] { from_tchw(planes.data(), 6, 1, 1); }, kTchw},
      {"from_tchw of null", [&] { from_tchw(nullptr, 1, 4, 4); }, kTchw},
      {"from_tchw of zero width", [&] { from_tchw(planes.data(), 1, 4, 0); }, kTchw},
      {"from_tchw of negative height", [&] { from_tchw(planes.data(), 1, -4, 4); }, kTchw},
      {"from_tchw past the budget", [&] { from_tchw(planes.data(), 1, 8193, 8193); }, kTchw},
      {"from_tchw with nan", [&] { from_tchw(nan_planes.data(), 1, 2, 2); }, kNonfinite},
  };
  // The whole message must match, and a call that does not throw yields an empty string and fails
  // too.
  for (const Case& c : cases) EXPECT_EQ(failure_of(c.call), c.expected) << c.name;
}

}  // namespace
}  // namespace omb::image
