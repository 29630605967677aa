// The INT8-weight matrix product: awkward shapes and every activation type against float64, the
// scales taken in the activation's type whatever their own type and shape, the bias, and the
// argument checks.
#include "native/braxen/layers/weight_int8pack_mm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/braxen/numerics.h"
#include "tests/support/failure.h"

namespace bx::detail {
namespace {

using bx::test::excess;
using bx::test::generator;
using bx::test::ulp;

at::Tensor int8_weights(std::int64_t n, std::int64_t k, std::uint64_t seed) {
  // The upper bound of randint is exclusive, so the values run from -128 to 127, the full int8
  // range.
  return at::randint(-128, 128, {n, k}, generator(seed), at::TensorOptions().dtype(at::kChar));
}

TEST(WeightInt8PackMmTest, MatchesFloat64OnAwkwardShapesForEveryType) {
  struct Shape {
    std::int64_t m, k, n;
  };
  // Rows below, at and above the small-row form; K odd, not a multiple of 32 or 64; N not a
  // multiple of 16 or 32.
  const Shape shapes[] = {{1, 2, 1},    {3, 33, 7},     {4, 130, 33},  {5, 33, 17},
                          {13, 66, 45}, {37, 2562, 65}, {2, 512, 128}, {25, 1, 3}};
  for (const Shape& s : shapes) {
    for (at::ScalarType type : {at::kBFloat16, at::kHalf, at::kFloat}) {
      const at::Tensor x = at::randn({s.m, s.k}, generator(s.m + s.k)).to(type);
      const at::Tensor w = int8_weights(s.n, s.k, s.n);
      const at::Tensor scales =
          (at::rand({s.n, 1}, generator(9)) * 0.02 + 0.001);  // float32 [N, 1]
      // The scales are rounded to the activations' type before they enter the exact product; left
      // in float32 they would describe a different product for BF16 and Half.
      const at::Tensor s_used = scales.reshape({s.n}).to(type).to(at::kDouble);
      // The [N] scales broadcast over the last dimension, so each row of w scales its own output
      // column.
      const at::Tensor exact = at::matmul(x.to(at::kDouble), w.to(at::kDouble).t()) * s_used;
      const at::Tensor magnitude =
          at::matmul(x.to(at::kDouble).abs(), w.to(at::kDouble).abs().t()) * s_used;
      // Terms of opposite sign can cancel, and the float32 error then follows the sum of their
      // magnitudes, not the small result. For K = 2562 the factor is 2562 * 2^-23, about 0.0003.
      const at::Tensor tolerance = ulp(exact, type) + magnitude * (s.k * std::pow(2.0, -23));
      const at::Tensor got = weight_int8pack_mm(x, w, scales);
      ASSERT_EQ(got.scalar_type(), type);
      ASSERT_EQ(got.sizes(), (std::vector<std::int64_t>{s.m, s.n}));
      EXPECT_EQ(excess(got, exact, tolerance), "")
          << s.m << "x" << s.k << "x" << s.n << " " << type;
    }
  }
}

// A float32 scale that BF16 cannot hold is rounded to the activations' type before it is used.
TEST(WeightInt8PackMmTest, FloatScalesOfEitherShapeTakeTheActivationsType) {
  const at::Tensor x = at::full({2, 4}, 1.0f).to(at::kBFloat16);
  const at::Tensor w = at::full({3, 4}, 25, at::kChar);  // every sum is 100, exact
  const float scale = 0.3f;                              // BF16: 0.30078125
  const float rounded = static_cast<float>(c10::BFloat16(scale));
  ASSERT_NE(rounded, scale);
  // With the rounded scale 100 * 0.30078125 = 30.078125, which BF16, in steps of 0.125 here,
  // rounds to 30.125; the float32 scale gives 30. The assertion below keeps the two apart, so that
  // the comparison in the loop can tell which scale was used.
  const float with_rounded = static_cast<float>(c10::BFloat16(100.0f * rounded));
  const float with_float = static_cast<float>(c10::BFloat16(100.0f * scale));
  ASSERT_NE(with_rounded, with_float);
  // Shapes [N, 1] and [N], and float64 scales, which hold the same value and so round alike.
  for (const at::Tensor& scales :
       {at::full({3, 1}, scale), at::full({3}, scale), at::full({3}, scale).to(at::kDouble)}) {
    const at::Tensor got = weight_int8pack_mm(x, w, scales).to(at::kFloat);
    EXPECT_TRUE(at::equal(got, at::full({2, 3}, with_rounded))) << scales.sizes();
  }
}

TEST(WeightInt8PackMmTest, BiasIsASeparateAdditionInLibtorchsTypes) {
  const at::Tensor x = at::randn({5, 64}, generator(1)).to(at::kBFloat16);
  const at::Tensor w = int8_weights(48, 64, 2);
  const at::Tensor scales = at::full({48}, 0.01f);
  // The product already rounded to BF16. Each expected sum adds the bias to this, so a kernel that
  // added the bias before rounding could fail the exact comparison.
  const at::Tensor plain = weight_int8pack_mm(x, w, scales);
  const at::Tensor bf16_bias = at::randn({48}, generator(3)).to(at::kBFloat16);
  const at::Tensor float_bias = at::randn({48}, generator(4));
  EXPECT_TRUE(at::equal(weight_int8pack_mm(x, w, scales, bf16_bias), plain + bf16_bias));
  // A float32 bias promotes the sum, but the product under it is still the BF16 one.
  const at::Tensor promoted = weight_int8pack_mm(x, w, scales, float_bias);
  EXPECT_EQ(promoted.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::equal(promoted, plain + float_bias));
  // All-zero weights give the bias in every row.
  const at::Tensor zero = weight_int8pack_mm(x, at::zeros({48, 64}, at::kChar), scales, bf16_bias);
  // Zero times a scale is 0 and adding the bias to it is exact, so equality holds without a
  // tolerance.
  EXPECT_TRUE(at::equal(zero, bf16_bias.expand({5, 48})));
  // No rows: an empty result.
  EXPECT_EQ(weight_int8pack_mm(x.narrow(0, 0, 0), w, scales).sizes(),
            (std::vector<std::int64_t>{0, 48}));
}

TEST(WeightInt8PackMmTest, ArgumentErrorsAreRefused) {
  using omb::test::failure_of;
  using ::testing::HasSubstr;
  // A valid set of arguments; each refusal below changes one of them, so the message names the
  // check that fired.
  const at::Tensor x = at::zeros({2, 8}, at::kBFloat16);
  const at::Tensor w = at::zeros({4, 8}, at::kChar);
  const at::Tensor s = at::ones({4});
  EXPECT_THAT(failure_of([&] { weight_int8pack_mm(x.unsqueeze(0), w, s); }), HasSubstr("2-D"));
  EXPECT_THAT(failure_of([&] { weight_int8pack_mm(x.to(at::kDouble), w, s); }),
              HasSubstr("BFloat16, Half or Float"));
  EXPECT_THAT(failure_of([&] { weight_int8pack_mm(x, w.to(at::kFloat), s); }), HasSubstr("int8"));
  EXPECT_THAT(failure_of([&] {
                weight_int8pack_mm(x, at::zeros({4, 9}, at::kChar), s);
              }),
              HasSubstr("columns"));
  EXPECT_THAT(failure_of([&] { weight_int8pack_mm(x, w, at::ones({5})); }),
              HasSubstr("4 floating scales"));
  EXPECT_THAT(failure_of([&] { weight_int8pack_mm(x, w, at::ones({4}, at::kInt)); }),
              HasSubstr("floating scales"));
}

}  // namespace
}  // namespace bx::detail
