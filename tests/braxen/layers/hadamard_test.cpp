// The ConvRot Hadamard rotation: the matrix's construction and orthonormality, and the fast
// transform of every kernel against the float64 product on awkward row counts and types.
#include "native/braxen/layers/hadamard.h"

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

TEST(HadamardTest, MatrixIsTheScaledKroneckerPowerAndOrthonormal) {
  const at::Tensor& h = hadamard_matrix();
  ASSERT_EQ(h.sizes(), (std::vector<std::int64_t>{256, 256}));
  ASSERT_EQ(h.scalar_type(), at::kFloat);
  EXPECT_EQ(h[0][0].item<float>(), 0.0625f);
  EXPECT_TRUE(at::equal(h.abs(), at::full({256, 256}, 0.0625f)));
  EXPECT_TRUE(at::equal(h, h.t()));
  // H4's minus signs sit on the anti-diagonal, in every digit of the index.
  EXPECT_EQ(h[0][3].item<float>(), -0.0625f);
  EXPECT_EQ(h[1][2].item<float>(), -0.0625f);
  EXPECT_EQ(h[0][2].item<float>(), 0.0625f);
  EXPECT_EQ(h[0][192].item<float>(), -0.0625f);
  EXPECT_EQ(h[0][195].item<float>(), 0.0625f);  // two minus signs
  const at::Tensor identity = at::matmul(h, h);
  EXPECT_LT((identity - at::eye(256)).abs().max().item<float>(), 1e-6f);
  // Built once: the same tensor every time.
  EXPECT_EQ(hadamard_matrix().data_ptr(), h.data_ptr());
}

// Float32 arithmetic and one rounding at the end: within one unit of the input's type of the exact
// product, plus the float32 butterflies' own error (four stages, each at most one float32 unit of
// the group's absolute sum; it matters only for float32 input or near-total cancellation). Every
// kernel form gives the portable form's bits; the matrix form agrees within its longer sums' bound.
TEST(HadamardTest, FastTransformIsWithinOneUnitOfTheFloat64Product) {
  const at::Tensor h64 = hadamard_matrix().to(at::kDouble);
  struct Shape {
    std::int64_t rows, cols;
  };
  for (const Shape s :
       {Shape{1, 256}, Shape{3, 512}, Shape{17, 3072}, Shape{33, 768}, Shape{5, 14336}}) {
    for (at::ScalarType type : {at::kBFloat16, at::kHalf, at::kFloat}) {
      const at::Tensor x = (at::randn({s.rows, s.cols}, generator(s.rows)) * 3).to(type);
      const at::Tensor groups = x.to(at::kDouble).reshape({-1, 256});
      const at::Tensor exact = at::matmul(groups, h64).reshape({s.rows, s.cols});
      const at::Tensor group_sum =
          (groups.abs().sum(1, true) / 16).expand({groups.size(0), 256}).reshape({s.rows, s.cols});
      const at::Tensor tolerance = ulp(exact, type) + group_sum * (4 * std::pow(2.0, -24));
      at::Tensor first;
      for (const cpu::Form form : omb::test::runnable_cpu_forms()) {
        const cpu::ScopedCpuForm forced(form);
        const at::Tensor got = hadamard_rotate(x);
        ASSERT_EQ(got.scalar_type(), type);
        ASSERT_EQ(got.sizes(), x.sizes());
        EXPECT_EQ(excess(got, exact, tolerance), "")
            << cpu::form_name(form) << " " << s.rows << "x" << s.cols << " " << type;
        if (!first.defined()) first = got;
        EXPECT_TRUE(at::equal(got, first)) << cpu::form_name(form) << " differs from portable at "
                                           << s.rows << "x" << s.cols << " " << type;
      }
      const at::Tensor matrix_tolerance = ulp(exact, type) + group_sum * (256 * std::pow(2.0, -24));
      EXPECT_EQ(excess(hadamard_rotate_reference(x), exact, matrix_tolerance), "") << type;
    }
  }
}

TEST(HadamardTest, KeepsLeadingDimensionsReadsStridedInputAndUndoesItself) {
  const at::Tensor base = at::randn({512, 6}, generator(2));
  const at::Tensor x = base.t().reshape({2, 3, 512});  // a copy; and a strided view below
  const at::Tensor strided = at::randn({2, 512, 3}, generator(3)).transpose(1, 2);
  const at::Tensor y = hadamard_rotate(x);
  EXPECT_EQ(y.sizes(), x.sizes());
  EXPECT_TRUE(at::allclose(hadamard_rotate(y), x, 1e-5, 1e-5));
  EXPECT_TRUE(at::equal(hadamard_rotate(strided), hadamard_rotate(strided.contiguous())));
  // Each group of 256 is rotated on its own: a one-hot input gives a scaled row of H.
  at::Tensor one_hot = at::zeros({1, 512});
  one_hot[0][256 + 5] = 16;
  const at::Tensor rotated = hadamard_rotate(one_hot);
  EXPECT_TRUE(at::equal(rotated.narrow(1, 0, 256), at::zeros({1, 256})));
  EXPECT_TRUE(at::equal(rotated.narrow(1, 256, 256)[0], hadamard_matrix()[5] * 16));
}

TEST(HadamardTest, DoubleInputTakesTheMatrixFormAndBadWidthsAreRefused) {
  const at::Tensor x = at::randn({2, 256}, generator(4)).to(at::kDouble);
  EXPECT_TRUE(at::equal(hadamard_rotate(x), hadamard_rotate_reference(x)));
  EXPECT_THAT(omb::test::failure_of([] {
                hadamard_rotate(at::zeros({2, 300}));
              }),
              ::testing::HasSubstr("multiple of 256"));
  EXPECT_THAT(omb::test::failure_of([] { hadamard_rotate(at::zeros({})); }),
              ::testing::HasSubstr("multiple of 256"));
}

}  // namespace
}  // namespace bx::detail
