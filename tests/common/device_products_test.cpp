// The device's BF16/FP16 arithmetic: products and convolutions summed in float32 and rounded once,
// through libtorch's own operators (as the engine and its graphs call them), and the rounding kernel
// in every form the processor runs.
#include "native/common/device_products.h"

#include <ATen/Parallel.h>
#include <ATen/ops/mm_cpu_dispatch.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "native/common/device_products_kernels.h"
#include "native/common/float16.h"
#include "native/platform/cpu_form.h"
#include "tests/support/guard_page.h"
#include "tests/support/rounded_once.h"

namespace omb {
namespace {

using platform::cpu::Form;

using test::product_operand;

// Every element of `got` is the float64 result `exact` rounded once (see rounded_once.h).
void expect_rounded_once(const at::Tensor& got, const at::Tensor& exact, const at::Tensor& scale,
                         const std::string& what) {
  // Float32 summation errors grow with the size of the terms and not of the result, so where terms
  // cancel the result alone says little; `scale` carries the sum of |products| for that. A failure
  // here does not stop the test, so later cases are still checked.
  const test::RoundingReport report = test::rounded_once(got, exact, scale);
  EXPECT_EQ(report.off, 0) << what << ": " << report.text();
}

// One operator call with its float64 counterpart. `run` creates its operands itself, so a case can
// be run for one type after the other.
struct ProductCase {
  std::string name;
  // Builds the operands from float values, runs the operator under test on the reduced type, and
  // gives the float64 result and the sums of |products| of the same operands.
  std::function<void(at::ScalarType, at::Tensor& got, at::Tensor& exact, at::Tensor& scale)> run;
};

// Operands are rounded before either side uses them, and the float64 side widens the rounded
// values. The rounding of the inputs is thus the same on both sides and cannot be mistaken for an
// error of the product.
at::Tensor rounded(const at::Tensor& t, at::ScalarType type) { return t.to(type); }

std::vector<ProductCase> product_cases() {
  std::vector<ProductCase> cases;
  // mm at K = 3072 and 14336 with M = 1, odd N; a transposed weight as linear layers hold it.
  for (const std::int64_t K : {3072, 14336}) {
    cases.push_back({"mm M=1 K=" + std::to_string(K) + " N=7 transposed weight",
                     [K](at::ScalarType t, at::Tensor& got, at::Tensor& exact, at::Tensor& scale) {
                       // The weight is stored as [7, K] and w.t() is a view of it without a copy,
                       // so neighbours along K stay adjacent in memory although the operator sees
                       // a [K, 7] matrix. The result is [1, 7].
                       const at::Tensor a = rounded(product_operand({1, K}, 1), t), w = rounded(product_operand({7, K}, 2), t);
                       got = at::mm(a, w.t());
                       // Products of BF16 or FP16 values fit float64 exactly, and its summation
                       // error is far below one unit of the reduced type, so this can stand for
                       // the exact result.
                       exact = at::mm(a.to(at::kDouble), w.to(at::kDouble).t());
                       scale = at::mm(a.to(at::kDouble).abs(), w.to(at::kDouble).t().abs());
                     }});
  }
  cases.push_back({"matmul row-major operands K=3072", [](at::ScalarType t, at::Tensor& got, at::Tensor& exact,
                                                          at::Tensor& scale) {
    // A batched left operand with a plain matrix: [2, 5, 3072] times [3072, 33] gives [2, 5, 33].
    // Here the columns of `b` are not contiguous, unlike those of the transposed weight above.
    const at::Tensor a = rounded(product_operand({2, 5, 3072}, 3), t), b = rounded(product_operand({3072, 33}, 4), t);
    got = at::matmul(a, b);
    exact = at::matmul(a.to(at::kDouble), b.to(at::kDouble));
    scale = at::matmul(a.to(at::kDouble).abs(), b.to(at::kDouble).abs());
  }});
  cases.push_back({"linear of a transposed view with bias", [](at::ScalarType t, at::Tensor& got,
                                                               at::Tensor& exact, at::Tensor& scale) {
    // [B, C, H, W] flattened and transposed to [B, HW, C], as a conditioning branch feeds it.
    const at::Tensor c = rounded(product_operand({1, 1536, 3, 5}, 5), t);
    // Flattening gives [1, 1536, 15] and the transpose [1, 15, 1536], so neighbouring elements of
    // a row lie 15 apart in memory. A kernel that took rows to be contiguous would read the wrong
    // values.
    const at::Tensor x = c.flatten(2, -1).transpose(1, 2);
    const at::Tensor w = rounded(product_operand({129, 1536}, 6), t), b = rounded(product_operand({129}, 7), t);
    got = at::linear(x, w, b);
    const at::Tensor xd = x.to(at::kDouble), wd = w.to(at::kDouble);
    exact = at::linear(xd, wd, b.to(at::kDouble));
    // The bias is one more term of each sum, so its absolute value belongs in the scale as well.
    scale = at::linear(xd.abs(), wd.abs(), b.to(at::kDouble).abs());
  }});
  cases.push_back({"linear of a sliced view, 4-D input", [](at::ScalarType t, at::Tensor& got, at::Tensor& exact,
                                                            at::Tensor& scale) {
    const at::Tensor big = rounded(product_operand({2, 3, 4, 2100}, 8), t);
    // The view starts 17 elements into the storage, and its rows are 2100 apart while 2048 long,
    // so neither the start nor the row step can be derived from the shape.
    const at::Tensor x = big.narrow(3, 17, 2048);  // rows with a stride beyond their length
    const at::Tensor w = rounded(product_operand({31, 2048}, 9), t), b = rounded(product_operand({31}, 10), t);
    got = at::linear(x, w, b);
    exact = at::linear(x.to(at::kDouble), w.to(at::kDouble), b.to(at::kDouble));
    scale = at::linear(x.to(at::kDouble).abs(), w.to(at::kDouble).abs(), b.to(at::kDouble).abs());
  }});
  cases.push_back({"addmm with broadcast bias, alpha and beta", [](at::ScalarType t, at::Tensor& got,
                                                                   at::Tensor& exact, at::Tensor& scale) {
    const at::Tensor bias = rounded(product_operand({45}, 11), t), a = rounded(product_operand({9, 1024}, 12), t);
    const at::Tensor b = rounded(product_operand({45, 1024}, 13), t).t();
    // The arguments are beta, then alpha: 0.5 * bias + 2 * (a @ b). The 45 bias values are
    // repeated for each of the 9 rows. Both factors are positive, so the same call on absolute
    // values gives the scale.
    got = at::addmm(bias, a, b, 0.5, 2.0);
    exact = at::addmm(bias.to(at::kDouble), a.to(at::kDouble), b.to(at::kDouble), 0.5, 2.0);
    scale = at::addmm(bias.to(at::kDouble).abs(), a.to(at::kDouble).abs(), b.to(at::kDouble).abs(), 0.5, 2.0);
  }});
  cases.push_back({"attention scores and probs @ v through bmm and baddbmm", [](at::ScalarType t, at::Tensor& got,
                                                                                at::Tensor& exact, at::Tensor& scale) {
    const at::Tensor q = rounded(product_operand({3, 37, 128}, 14), t), k = rounded(product_operand({3, 1100, 128}, 15), t);
    const at::Tensor v = rounded(product_operand({3, 1100, 64}, 16), t), mask = rounded(product_operand({1, 37, 1100}, 17), t);
    // The mask has batch size 1 and is broadcast over the 3 batches; the scores are [3, 37, 1100],
    // scaled by 0.125 before the mask is added.
    const at::Tensor s = at::baddbmm(mask, q, k.transpose(1, 2), 1.0, 0.125);
    // The probabilities are computed from the result under test and rounded to the type. The
    // float64 side takes these same values, so an error in the scores cannot carry over into the
    // check of the second product.
    const at::Tensor p = at::softmax(s.to(at::kFloat), -1).to(t);
    // Joined along the last dimension, 1100 + 64 = 1164 columns, so one comparison covers both
    // products.
    got = at::cat({s, at::bmm(p, v)}, 2);
    const at::Tensor pd = p.to(at::kDouble), vd = v.to(at::kDouble);
    exact = at::cat({at::baddbmm(mask.to(at::kDouble), q.to(at::kDouble), k.to(at::kDouble).transpose(1, 2), 1.0, 0.125),
                     at::bmm(pd, vd)}, 2);
    scale = at::cat({at::baddbmm(mask.to(at::kDouble).abs(), q.to(at::kDouble).abs(),
                                 k.to(at::kDouble).abs().transpose(1, 2), 1.0, 0.125),
                     at::bmm(pd.abs(), vd.abs())}, 2);
  }});
  cases.push_back({"mv, addmv and dot", [](at::ScalarType t, at::Tensor& got, at::Tensor& exact, at::Tensor& scale) {
    const at::Tensor m = rounded(product_operand({11, 3072}, 18), t), x = rounded(product_operand({3072}, 19), t);
    const at::Tensor bias = rounded(product_operand({11}, 20), t);
    // 11 + 11 + 1 = 23 results in one vector. The dot product has no dimensions and cat refuses
    // such tensors, hence the unsqueeze.
    got = at::cat({at::mv(m, x), at::addmv(bias, m, x), at::dot(x, m[3]).unsqueeze(0)});
    const at::Tensor md = m.to(at::kDouble), xd = x.to(at::kDouble), bd = bias.to(at::kDouble);
    exact = at::cat({at::mv(md, xd), at::addmv(bd, md, xd), at::dot(xd, md[3]).unsqueeze(0)});
    scale = at::cat({at::mv(md.abs(), xd.abs()), at::addmv(bd.abs(), md.abs(), xd.abs()),
                     at::dot(xd.abs(), md[3].abs()).unsqueeze(0)});
  }});
  cases.push_back({"2-D convolution, 192 channels 3x3, stride 2", [](at::ScalarType t, at::Tensor& got,
                                                                     at::Tensor& exact, at::Tensor& scale) {
    const at::Tensor x = rounded(product_operand({1, 192, 9, 13}, 21), t), w = rounded(product_operand({5, 192, 3, 3}, 22), t);
    const at::Tensor b = rounded(product_operand({5}, 23), t);
    // Stride 2 and padding 1 turn 9 x 13 into 5 x 7. An inner result sums 192 * 9 = 1728 products,
    // one at the border fewer, since the padding adds only zeros.
    got = at::conv2d(x, w, b, 2, 1);
    exact = at::conv2d(x.to(at::kDouble), w.to(at::kDouble), b.to(at::kDouble), 2, 1);
    scale = at::conv2d(x.to(at::kDouble).abs(), w.to(at::kDouble).abs(), b.to(at::kDouble).abs(), 2, 1);
  }});
  cases.push_back({"transposed convolution", [](at::ScalarType t, at::Tensor& got, at::Tensor& exact,
                                                at::Tensor& scale) {
    const at::Tensor x = rounded(product_operand({1, 256, 5, 6}, 24), t), w = rounded(product_operand({256, 3, 4, 4}, 25), t);
    // The weight is laid out as input channels, output channels, height, width, the reverse of
    // conv2d's first two. With a 4 x 4 kernel, stride 2 and padding 1, 5 x 6 becomes 10 x 12, and
    // a result away from the border sums 2 * 2 * 256 = 1024 products. The empty argument means no
    // bias.
    got = at::conv_transpose2d(x, w, {}, 2, 1);
    exact = at::conv_transpose2d(x.to(at::kDouble), w.to(at::kDouble), {}, 2, 1);
    scale = at::conv_transpose2d(x.to(at::kDouble).abs(), w.to(at::kDouble).abs(), {}, 2, 1);
  }});
  return cases;
}

// The parameter is the reduced type; the tests of this class run once for BF16 and once for FP16.
class DeviceProductsByTypeTest : public ::testing::TestWithParam<at::ScalarType> {};

TEST_P(DeviceProductsByTypeTest, ProductsRoundTheFloat64ResultOnce) {
  at::set_num_threads(2);
  for (const ProductCase& c : product_cases()) {
    at::Tensor got, exact, scale;
    // An operator that throws leaves the three tensors undefined, so the test stops here with the
    // name of the case.
    ASSERT_NO_THROW(c.run(GetParam(), got, exact, scale)) << c.name;
    // Checked before the values: a result left in float32 would not have been rounded to the type
    // at all.
    ASSERT_EQ(got.scalar_type(), GetParam()) << c.name;
    expect_rounded_once(got, exact, scale, c.name);
  }
}

// Large operands go through several widened blocks; a block seam must not show.
TEST_P(DeviceProductsByTypeTest, BlockedProductsMatchTheWholeProduct) {
  at::set_num_threads(2);
  const at::ScalarType t = GetParam();
  // Both operands hold more than one block (2^24 floats) in float32.
  const at::Tensor a = product_operand({1020, 16500}, 30).to(t);
  // 1018 * 16500 = 16,797,000 floats and 1020 * 16500 = 16,830,000 on the left, both just above
  // 2^24 = 16,777,216. Smaller sizes would fit one block and leave the seam untested.
  const at::Tensor w = product_operand({1018, 16500}, 31).to(t);
  const at::Tensor got = at::linear(a, w);
  const at::Tensor exact = at::linear(a.to(at::kDouble), w.to(at::kDouble));
  const at::Tensor scale = at::linear(a.to(at::kDouble).abs(), w.to(at::kDouble).abs());
  expect_rounded_once(got, exact, scale, "blocked linear");
}

// A graph's product: row-major operands in batches, a full addend as the GEMM's accumulator, and
// columns in several blocks (one batch holds more than 2^24 floats) that share one allocation.
TEST_P(DeviceProductsByTypeTest, BlockedBatchedProductsWithAnAddendMatchTheWholeProduct) {
  at::set_num_threads(2);
  const at::ScalarType t = GetParam();
  const at::Tensor a = product_operand({2, 3, 16500}, 32).to(t);
  // One batch is 16500 * 1021 = 16,846,500 floats, above 2^24, while the left operand has just 3
  // rows, so it is the columns of this operand that have to be split.
  const at::Tensor m = product_operand({2, 16500, 1021}, 33).to(t);
  const at::Tensor addend = product_operand({2, 3, 1021}, 34).to(t);
  // 0.5 times the addend plus 2 times the product. The addend has the full shape of the result, so
  // nothing is broadcast. It has to enter each sum once, however many blocks the columns are split
  // into.
  const at::Tensor got = at::baddbmm(addend, a, m, 0.5, 2.0);
  const at::Tensor ad = a.to(at::kDouble), md = m.to(at::kDouble), addend_d = addend.to(at::kDouble);
  const at::Tensor exact = at::baddbmm(addend_d, ad, md, 0.5, 2.0);
  const at::Tensor scale = at::baddbmm(addend_d.abs(), ad.abs(), md.abs(), 0.5, 2.0);
  expect_rounded_once(got, exact, scale, "blocked baddbmm");
}

// The type's name becomes the suffix of the test name; GoogleTest accepts letters, digits and
// underscores there, which these names keep to.
INSTANTIATE_TEST_SUITE_P(Types, DeviceProductsByTypeTest, ::testing::Values(at::kBFloat16, at::kHalf),
                         [](const auto& info) { return std::string(c10::toString(info.param)); });

TEST(DeviceProductsTest, OtherTypesKeepLibtorchsKernels) {
  const at::Tensor a = product_operand({6, 40}, 40), b = product_operand({40, 3}, 41);
  // at::mm goes through the dispatcher, where another kernel can be registered, while at::cpu::mm
  // calls libtorch's CPU kernel directly. Equal bits for float32 and float64 show that these types
  // get the same result either way.
  EXPECT_TRUE(at::equal(at::mm(a, b), at::cpu::mm(a, b)));
  EXPECT_TRUE(at::equal(at::mm(a.to(at::kDouble), b.to(at::kDouble)), at::cpu::mm(a.to(at::kDouble), b.to(at::kDouble))));
  // Mixed types fail as libtorch fails them.
  EXPECT_THROW(at::mm(a.to(at::kBFloat16), b), c10::Error);
  // Here the types agree but the inner sizes, 40 and 41, do not; the reduced type has to refuse
  // this with the same kind of error.
  EXPECT_THROW(at::mm(a.to(at::kBFloat16), product_operand({41, 3}, 42).to(at::kBFloat16)), c10::Error);
}

TEST(DeviceProductsTest, OutAndInPlaceFormsWriteTheSameBits) {
  const at::Tensor a = product_operand({7, 300}, 50).to(at::kBFloat16), b = product_operand({300, 9}, 51).to(at::kBFloat16);
  const at::Tensor bias = product_operand({9}, 52).to(at::kBFloat16);
  const at::Tensor expected = at::addmm(bias, a, b);
  // Starts empty, so the out form has to resize it to [7, 9].
  at::Tensor out = at::empty({0}, a.options());
  at::addmm_out(out, bias, a, b);
  EXPECT_TRUE(at::equal(out, expected));
  // An in-place form cannot broadcast its own tensor, so the bias is expanded to the full shape
  // first. The clone is needed because the 7 expanded rows share one row of memory.
  at::Tensor inplace = bias.expand({7, 9}).clone();
  inplace.addmm_(a, b);
  EXPECT_TRUE(at::equal(inplace, expected));
  // Already has the right shape, so this call writes into existing memory, where the one above had
  // to resize.
  at::Tensor mm_out = at::empty({7, 9}, a.options());
  at::mm_out(mm_out, a, b);
  EXPECT_TRUE(at::equal(mm_out, at::mm(a, b)));
}

// The rounding of float32 results, in every form the processor runs, against the written-out
// rounding: ties both ways, NaN with either sign and any payload, infinities, the FP16 overflow
// margin, subnormals, and lengths around the vector widths, the row ending right before a guard page.
TEST(DeviceProductsTest, RoundingKernelsGiveTheReferenceBitsInEveryForm) {
  // These patterns stand at the front of the row, and shorter lengths are taken from its end, so
  // they are met only when the full length runs.
  std::vector<std::uint32_t> bits = {
      0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u, 0x7F800001u,
      0x7FFFFFFFu, 0x3F808000u, 0x3F818000u, 0x3F807FFFu, 0xBF808001u, 0x477FEFFFu, 0x477FF000u,
      0x477FE000u, 0xC77FF000u, 0x33800000u, 0x33800001u, 0x33000000u, 0x387FC000u, 0x38800000u,
      0x00000001u, 0x807FFFFFu, 0x7F7FFFFFu, 0x3F7FFFFFu, 0x3EAAAAABu};
  std::uint32_t s = 7;
  while (bits.size() < 1000 + 37) {
    // Unsigned arithmetic wraps modulo 2^32, and the start value is fixed, so each run tests the
    // same 1037 patterns. That length leaves a rest of 5 for vectors of 8 and of 13 for vectors of
    // 16.
    s = s * 1664525u + 1013904223u;
    bits.push_back(s);
  }
  const auto n_total = static_cast<std::int64_t>(bits.size());
  std::vector<float> src(bits.size());
  // Copied as bytes, since converting the integers would give their numeric values instead of
  // these bit patterns.
  std::memcpy(src.data(), bits.data(), bits.size() * 4);
  std::vector<std::uint16_t> want_b(bits.size()), want_h(bits.size());
  // The reference rows are first compared with the single-value conversions, without an addend.
  // Only then do they serve as the expected result for the processor forms.
  detail::round_row_bf16_reference(src.data(), nullptr, 0.0f, want_b.data(), n_total);
  detail::round_row_half_reference(src.data(), nullptr, 0.0f, want_h.data(), n_total);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    ASSERT_EQ(want_b[i], bx::detail::bf16_from_float(src[i]));
    ASSERT_EQ(want_h[i], bx::detail::half_from_float(src[i]));
  }
  // An addend row, added times beta before the rounding (the bias of a product).
  std::vector<float> addend(bits.size());
  // The cast comes before the subtraction because an unsigned 0 - 6 would wrap around. The values
  // repeat every 13 elements, from -6 * 0.375 = -2.25 up to 2.25.
  for (std::size_t i = 0; i < bits.size(); ++i) addend[i] = static_cast<float>(static_cast<int>(i % 13) - 6) * 0.375f;
  int forms = 0;
  for (const Form form : {Form::portable, Form::avx2, Form::avx512}) {
    // Forms the processor lacks are skipped, since running their instructions would stop the
    // program; the count checked at the end makes sure that at least one was tested.
    if (!platform::cpu::processor_runs(form)) continue;
    ++forms;
    // Selects the form for the calls in this round of the loop and ends with it.
    const platform::cpu::ScopedCpuForm scope(form);
    for (const std::int64_t n : {std::int64_t(1), std::int64_t(7), std::int64_t(8), std::int64_t(15),
                                 std::int64_t(16), std::int64_t(17), std::int64_t(31), n_total}) {
      // Shorter rows are the last n elements, so input, addend and the bits printed on failure are
      // all offset by `first`.
      const std::int64_t first = n_total - n;
      for (int type = 0; type < 2; ++type) {
        for (const float beta : {0.0f, 1.0f, -0.75f}) {
          // Beta 0 goes with a null addend, the plain rounding. The other two values add the row
          // as it is and scaled by a negative factor.
          const float* a = beta == 0.0f ? nullptr : addend.data() + first;
          std::vector<std::uint16_t> want(static_cast<std::size_t>(n));
          (type == 0 ? detail::round_row_bf16_reference : detail::round_row_half_reference)(src.data() + first, a, beta,
                                                                                            want.data(), n);
          // Exactly two bytes per result, so a kernel that stores a whole vector for the last few
          // elements runs into the guard page and faults instead of passing unnoticed.
          test::GuardedBuffer out(static_cast<std::size_t>(n) * 2);
          auto* dst = reinterpret_cast<std::uint16_t*>(out.data());
          (type == 0 ? detail::round_row_bf16 : detail::round_row_half)(src.data() + first, a, beta, dst, n);
          for (std::int64_t i = 0; i < n; ++i) {
            // Results are compared as integers, so the sign of a zero and the payload of a NaN
            // count too, which a float comparison would miss.
            ASSERT_EQ(dst[i], want[i]) << platform::cpu::form_name(form) << (type == 0 ? " bf16" : " half")
                                       << " n=" << n << " beta=" << beta << " i=" << i << " input bits "
                                       << std::hex << bits[first + i];
          }
        }
      }
    }
  }
  EXPECT_GE(forms, 1);
}

// round_float_into writes through a strided destination as into a contiguous one.
TEST(DeviceProductsTest, RoundingIntoAStridedDestination) {
  const at::Tensor src = product_operand({5, 19}, 60) * 1000.0;
  at::Tensor dense = at::empty({5, 19}, at::kBFloat16);
  round_float_into(src, dense);
  at::Tensor wide = at::zeros({19, 5}, at::kBFloat16);
  // The transpose of a [19, 5] tensor has the right shape [5, 19], but neighbours along its rows
  // are 5 elements apart, so results have to be placed one by one by stride.
  at::Tensor view = wide.t();
  round_float_into(src, view);
  EXPECT_TRUE(at::equal(view, dense));
  // `wide` has the same 95 elements as the source, so it is the shape that is checked and not the
  // number of elements.
  EXPECT_THROW(round_float_into(src, wide), c10::Error);  // shapes differ
}

}  // namespace
}  // namespace omb
