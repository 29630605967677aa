// RMS normalisation: every kernel against a float64 computation of the same roundings, type
// promotion with the weight, several normalised dimensions and the shape checks.
#include "native/braxen/layers/rms_norm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "tests/braxen/numerics.h"
#include "tests/support/cpu_forms.h"
#include "tests/support/failure.h"

namespace bx::detail {
namespace {

using bx::test::excess;
using bx::test::generator;
using bx::test::ulp;

namespace cpu = omb::platform::cpu;
using omb::test::runnable_cpu_forms;

// The float64 value of x * r rounded to x's type, times the weight: the roundings the kernels
// make, with exact arithmetic between them.
at::Tensor expected(const at::Tensor& x, std::int64_t dims, const at::Tensor& weight, double eps) {
  std::vector<std::int64_t> reduced;
  // The normalised axes are the trailing ones: a 4-D x with dims 2 reduces over axes 2 and 3.
  for (std::int64_t d = x.dim() - dims; d < x.dim(); ++d) reduced.push_back(d);
  const at::Tensor x64 = x.to(at::kDouble);
  // The reduced axes are kept at size 1 so that r broadcasts against x, and eps is added to the
  // mean square, inside the root.
  const at::Tensor r = at::rsqrt(x64.pow(2).mean(reduced, true) + eps);
  // Rounding to x's type comes before the weight, since the order decides the result. The product
  // with the weight stays in float64; the caller allows for its final rounding in the tolerance.
  const at::Tensor y = (x64 * r).to(x.scalar_type()).to(at::kDouble);
  return weight.defined() ? y * weight.to(at::kDouble) : y;
}

TEST(RmsNormTest, KernelsMatchTheFloat64RoundingsForEveryTypeCombination) {
  struct Case {
    std::vector<std::int64_t> shape;
    std::int64_t dims;
    at::ScalarType x, weight;  // weight Undefined: none
    at::ScalarType out;
  };
  const Case cases[] = {
      {{1, 3072}, 1, at::kBFloat16, at::kBFloat16, at::kBFloat16},
      {{5, 7, 129}, 1, at::kBFloat16, at::kBFloat16, at::kBFloat16},
      {{3, 16}, 1, at::kBFloat16, at::kFloat, at::kFloat},
      {{4, 33}, 1, at::kBFloat16, at::ScalarType::Undefined, at::kBFloat16},
      {{2, 3, 4, 8}, 2, at::kBFloat16, at::kBFloat16, at::kBFloat16},
      {{6, 1}, 1, at::kBFloat16, at::kBFloat16, at::kBFloat16},
      {{9, 100}, 1, at::kHalf, at::kHalf, at::kHalf},
      {{9, 100}, 1, at::kFloat, at::kFloat, at::kFloat},
      {{9, 100}, 1, at::kFloat, at::kBFloat16, at::kFloat},
      {{3, 40}, 1, at::kDouble, at::kDouble, at::kDouble},
  };
  for (const Case& c : cases) {
    const at::Tensor x = (at::randn(c.shape, generator(1)) * 4 + 0.5).to(c.x);
    // The sizes of the trailing axes: shape {2, 3, 4, 8} with dims 2 gives {4, 8}, so n below is
    // 32.
    const std::vector<std::int64_t> normalized(c.shape.end() - c.dims, c.shape.end());
    const at::Tensor weight = c.weight == at::ScalarType::Undefined
                                  ? at::Tensor()
                                  : (at::randn(normalized, generator(2)) + 1).to(c.weight);
    const at::Tensor want = expected(x, c.dims, weight, 1e-6);
    // One unit of x's type where y is rounded, carried through the weight; one unit of the result;
    // and the float32 reduction's own rounding (n + 4 float32 units of r).
    const std::int64_t n = c10::multiply_integers(normalized);
    // The relative part is small beside a BF16 unit even on the longest row: for n = 3072 it is
    // 3076 * 2^-24, about 0.00018, while a BF16 unit is at least 2^-8, about 0.0039, of its value.
    at::Tensor tolerance = ulp(want, c.out) + want.abs() * ((n + 4) * std::pow(2.0, -24));
    // Dividing by the weight recovers y, whose unit is then scaled by |weight|. Without a weight y
    // is the result itself.
    if (weight.defined())
      tolerance =
          tolerance + ulp(want / weight.to(at::kDouble), c.x) * weight.to(at::kDouble).abs();
    else
      tolerance = tolerance + ulp(want, c.x);
    at::Tensor first;
    for (const cpu::Form form : runnable_cpu_forms()) {
      // A named guard, so it lives to the end of the iteration; a temporary would be gone before
      // the call below.
      const cpu::ScopedCpuForm forced(form);
      const at::Tensor got = rms_norm(x, normalized, weight, 1e-6);
      ASSERT_EQ(got.scalar_type(), c.out) << c.x << " with " << c.weight;
      ASSERT_EQ(got.sizes(), x.sizes());
      EXPECT_EQ(excess(got, want, tolerance), "")
          << c.x << " with " << c.weight << " shape " << x.sizes();
      // The first form's result is the yardstick: later forms must equal it exactly, not just lie
      // within the tolerance.
      if (!first.defined()) first = got;
      EXPECT_TRUE(at::equal(got, first))
          << cpu::form_name(form) << " differs from portable for " << c.x << " shape " << x.sizes();
    }
    const at::Tensor reference = rms_norm_reference(x, normalized, weight, 1e-6);
    EXPECT_EQ(reference.scalar_type(), c.out);
    EXPECT_EQ(excess(reference, want, tolerance), "")
        << "reference " << c.x << " shape " << x.sizes();
  }
}

TEST(RmsNormTest, ZeroRowsStayZeroAndStridedInputIsRead) {
  // For a zero row eps keeps the factor finite: 1 / sqrt(1e-6) is 1000 and 0 * 1000 is 0. Without
  // it the product would be 0 times infinity, a NaN.
  const at::Tensor zeros = at::zeros({3, 64}, at::kBFloat16);
  const at::Tensor weight = at::ones({64}, at::kBFloat16);
  for (const cpu::Form form : runnable_cpu_forms()) {
    const cpu::ScopedCpuForm forced(form);
    EXPECT_TRUE(at::equal(rms_norm(zeros, {64}, weight, 1e-6), zeros)) << cpu::form_name(form);
  }
  // Transposing {64, 3} gives a {3, 64} view whose neighbours along the normalised axis lie three
  // elements apart, so a kernel that walked memory in order would mix the rows.
  const at::Tensor strided = at::randn({64, 3}, generator(5)).to(at::kBFloat16).t();
  EXPECT_TRUE(at::equal(rms_norm(strided, {64}, weight, 1e-6),
                        rms_norm(strided.contiguous(), {64}, weight, 1e-6)));
  // eps takes part: a constant row c gives c / sqrt(c^2 + eps).
  const at::Tensor constant = at::full({1, 16}, 0.5f);
  // Here c^2 + eps is 0.25 + 0.75 = 1, so the result is 0.5; without eps it would be 1.
  const float got = rms_norm(constant, {16}, at::Tensor(), 0.75)[0][0].item<float>();
  EXPECT_FLOAT_EQ(got, 0.5f / std::sqrt(0.25f + 0.75f));
}

TEST(RmsNormTest, ShapeErrorsAreRefused) {
  using omb::test::failure_of;
  using ::testing::HasSubstr;
  const at::Tensor x = at::zeros({2, 8});
  EXPECT_THAT(failure_of([&] { rms_norm(x, {4}, at::Tensor(), 1e-6); }),
              HasSubstr("normalized_shape"));
  // Three normalised sizes against the two of x.
  EXPECT_THAT(failure_of([&] {
                rms_norm(x, {2, 8, 1}, at::Tensor(), 1e-6);
              }),
              HasSubstr("normalized_shape"));
  EXPECT_THAT(failure_of([&] { rms_norm(x, {8}, at::ones({7}), 1e-6); }), HasSubstr("weight"));
  EXPECT_THAT(failure_of([&] { rms_norm(x.to(at::kInt), {8}, at::Tensor(), 1e-6); }),
              HasSubstr("floating"));
}

}  // namespace
}  // namespace bx::detail
