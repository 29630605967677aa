// The fused attention: every kernel against float64 on awkward shapes (key counts around the
// 64-key block, odd and unequal widths, grouped heads, keys shared by the batch), boolean masks
// with skipped blocks and empty rows, additive and broadcast masks, prepared keys serving several
// query ranges, and the argument checks.
#include "native/braxen/layers/fused_attention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "native/platform/cpu_form.h"
#include "tests/braxen/numerics.h"
#include "tests/support/failure.h"

namespace bx::detail {
namespace {

using bx::test::excess;
using bx::test::generator;

// Every kernel this processor runs (portable and AVX2 here; AVX-512 BF16 where the processor has it).
std::vector<AttentionKernel> kernels() {
  return bx::test::available_kernels(
      {AttentionKernel::portable, AttentionKernel::avx2, AttentionKernel::avx512_bf16},
      attention_kernel_available);
}

const char* name(AttentionKernel k) {
  switch (k) {
    case AttentionKernel::portable: return "portable";
    case AttentionKernel::avx2: return "avx2";
    case AttentionKernel::avx512_bf16: return "avx512_bf16";
    default: return "automatic";
  }
}

struct Shape {
  std::int64_t b, hq, hk, lq, lk, d, dv, bk;
};

std::string describe(const Shape& s) {
  return "B" + std::to_string(s.b) + " Hq" + std::to_string(s.hq) + " Hk" + std::to_string(s.hk) +
         " Lq" + std::to_string(s.lq) + " Lk" + std::to_string(s.lk) + " D" + std::to_string(s.d) +
         " Dv" + std::to_string(s.dv) + " Bk" + std::to_string(s.bk);
}

struct Inputs {
  at::Tensor q, k, v;
};

Inputs inputs(const Shape& s, std::uint64_t seed) {
  return {at::randn({s.b, s.hq, s.lq, s.d}, generator(seed)).to(at::kBFloat16),
          at::randn({s.bk, s.hk, s.lk, s.d}, generator(seed + 1)).to(at::kBFloat16),
          at::randn({s.bk, s.hk, s.lk, s.dv}, generator(seed + 2)).to(at::kBFloat16)};
}

// Probabilities rounded to BF16 move each weight by at most 2^-9 of itself and the result is
// rounded once: the error stays below 2^-7 of the largest value.
at::Tensor tolerance_for(const at::Tensor& v) {
  return at::full({}, v.to(at::kDouble).abs().max().item<double>() * std::pow(2.0, -7),
                  at::kDouble);
}

at::Tensor float64_reference(const Inputs& in, const at::Tensor& mask) {
  return scaled_dot_product_attention_reference(
      in.q.to(at::kDouble), in.k.to(at::kDouble), in.v.to(at::kDouble),
      mask.defined() && mask.scalar_type() != at::kBool ? mask.to(at::kDouble) : mask);
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> table = {
      {1, 1, 1, 1, 1, 64, 64, 1},     {1, 2, 2, 13, 63, 64, 64, 1}, {1, 3, 1, 12, 64, 128, 128, 1},
      {1, 4, 2, 25, 65, 128, 128, 1}, {2, 6, 2, 7, 130, 7, 20, 2},  {2, 2, 1, 5, 200, 33, 33, 1},
      {1, 8, 2, 30, 257, 64, 64, 1},  {1, 1, 1, 3, 129, 2, 1, 1},   {2, 3, 3, 14, 96, 48, 80, 1},
      {1, 2, 1, 97, 300, 64, 64, 1},  {2, 3, 3, 61, 190, 48, 80, 1},
      // 17 query tiles, the last of 8 rows: work items of unequal tile counts, a split last tile.
      {1, 2, 2, 200, 70, 40, 24, 1},
  };
  return table;
}

// The kernel's result written into an output filled with NaN beforehand: a row the kernel leaves
// out stays NaN (a fresh allocation could hold the previous kernel's result at the same address).
at::Tensor attend_over_nan(const Inputs& in, AttentionKernel kernel) {
  at::Tensor out = at::full({in.q.size(0), in.q.size(1), in.q.size(2), in.v.size(3)},
                            std::numeric_limits<float>::quiet_NaN(), in.q.options());
  AttentionKeys(in.k, in.v, kernel).attend(in.q, at::Tensor(), 1.0 / std::sqrt(double(in.q.size(3))), out);
  return out;
}

TEST(FusedAttentionTest, KernelsMatchFloat64WithoutMask) {
  for (const Shape& s : shapes()) {
    const Inputs in = inputs(s, 10);
    const at::Tensor want = float64_reference(in, at::Tensor());
    for (AttentionKernel kernel : kernels()) {
      const at::Tensor got = attend_over_nan(in, kernel);
      ASSERT_EQ(got.sizes(), (std::vector<std::int64_t>{s.b, s.hq, s.lq, s.dv})) << describe(s);
      ASSERT_EQ(got.scalar_type(), at::kBFloat16);
      EXPECT_EQ(excess(got, want, tolerance_for(in.v)), "") << name(kernel) << " " << describe(s);
    }
  }
}

// Random masks, masks that leave whole 64-key blocks empty for a tile (skipped) or wholly visible,
// and rows without any key (zeros).
TEST(FusedAttentionTest, BooleanMasksSkipBlocksAndEmptyRowsGiveZeros) {
  for (const Shape& s : shapes()) {
    const Inputs in = inputs(s, 20);
    at::Tensor random = at::rand({s.lq, s.lk}, generator(3)) < 0.4;
    random.select(1, 0).fill_(true);
    // A band: query row i sees keys near i * lk / lq only, so most blocks are empty for a tile.
    const at::Tensor rows = at::arange(s.lq).unsqueeze(1) * s.lk / std::max<std::int64_t>(s.lq, 1);
    const at::Tensor band = (at::arange(s.lk).unsqueeze(0) - rows).abs() < 5;
    // A wide window: most blocks are wholly visible to a tile, the rest partly.
    const at::Tensor wide = (at::arange(s.lk).unsqueeze(0) - rows).abs() < s.lk / 2 + 1;
    at::Tensor with_empty = band.clone();
    with_empty.select(0, s.lq - 1).fill_(false);
    for (const at::Tensor& mask : {random, band, wide, with_empty}) {
      const at::Tensor want = float64_reference(in, mask);
      for (AttentionKernel kernel : kernels()) {
        const at::Tensor got =
            scaled_dot_product_attention(in.q, in.k, in.v, mask, c10::nullopt, kernel);
        EXPECT_EQ(excess(got, want, tolerance_for(in.v)), "") << name(kernel) << " " << describe(s);
      }
    }
    for (AttentionKernel kernel : kernels()) {
      const at::Tensor got =
          scaled_dot_product_attention(in.q, in.k, in.v, with_empty, c10::nullopt, kernel);
      EXPECT_TRUE(at::equal(got.select(2, s.lq - 1), at::zeros_like(got.select(2, s.lq - 1))))
          << name(kernel) << " " << describe(s);
    }
  }
}

// BF16 bits of a result, so that NaNs compare too.
at::Tensor bits_of(const at::Tensor& t) { return t.contiguous().view(at::kShort); }

// A boolean mask walks only the keys its rows may see; the same mask written as 0 and -infinity
// walks every key of every block: both give the same bits. Narrow bands, two runs per block (a
// window cut by the end of a key row) and a sparse mask, on the awkward shapes; then values that
// are infinite or NaN, which a zero probability still turns into NaN on the vectorised path (one
// tile of query rows, so that both forms run every block).
TEST(FusedAttentionTest, BooleanMasksGiveTheBitsOfTheirAdditiveForm) {
  const auto additive_of = [](const at::Tensor& mask) {
    return at::zeros(mask.sizes()).masked_fill(mask.logical_not(), -INFINITY);
  };
  for (const Shape& s : shapes()) {
    const Inputs in = inputs(s, 60);
    const at::Tensor key = at::arange(s.lk).unsqueeze(0);
    const at::Tensor row = at::arange(s.lq).unsqueeze(1);
    const at::Tensor band = (key - row * s.lk / std::max<std::int64_t>(s.lq, 1)).abs() < 3;
    const at::Tensor two_runs = ((key % 40) - (row % 40)).abs() < 6;  // rows of 40 keys
    const at::Tensor sparse = at::rand({s.lq, s.lk}, generator(11)) < 0.05;
    for (const at::Tensor& mask : {band, two_runs, sparse}) {
      for (AttentionKernel kernel : kernels()) {
        const at::Tensor got = scaled_dot_product_attention(in.q, in.k, in.v, mask, c10::nullopt, kernel);
        const at::Tensor want =
            scaled_dot_product_attention(in.q, in.k, in.v, additive_of(mask), c10::nullopt, kernel);
        EXPECT_TRUE(at::equal(bits_of(got), bits_of(want))) << name(kernel) << " " << describe(s);
      }
    }
  }
  const Shape s{1, 2, 1, 11, 150, 20, 36, 1};
  Inputs in = inputs(s, 70);
  in.v[0][0][70][3] = INFINITY;  // block 1, outside every row's keys
  in.v[0][0][130][0] = NAN;      // block 2, the tail
  at::Tensor mask = at::zeros({s.lq, s.lk}, at::kBool);
  mask[0].narrow(0, 0, 4).fill_(true);
  mask[4].narrow(0, 100, 3).fill_(true);
  mask[9].narrow(0, 140, 10).fill_(true);
  for (AttentionKernel kernel : kernels()) {
    const at::Tensor got = scaled_dot_product_attention(in.q, in.k, in.v, mask, c10::nullopt, kernel);
    const at::Tensor want =
        scaled_dot_product_attention(in.q, in.k, in.v, additive_of(mask), c10::nullopt, kernel);
    EXPECT_TRUE(at::equal(bits_of(got), bits_of(want))) << name(kernel) << " infinite values";
    if (kernel != AttentionKernel::portable) EXPECT_TRUE(got.isnan().any().item<bool>()) << name(kernel);
  }
}

// An output that is zero with a sign: key 0 (values -1) is seen first, then key 64 scores about 181
// higher, so the rescale by exp(m_old - m_new) is 0 and turns the sums into -0; key 64's values are
// -0, so every later product is zero. Walking every key also adds the zero products of the masked
// keys, and key 66 (values +1) gives +0, which turns -0 into +0; the boolean mask leaves that pair
// out. Both forms give the same bits, a zero written as +0.
TEST(FusedAttentionTest, ZeroOutputsHaveOneSignWhetherMaskedPairsAreSkippedOrNot) {
  const at::Tensor q = at::full({1, 1, 1, 2}, 16.0).to(at::kBFloat16);
  at::Tensor k = at::zeros({1, 1, 128, 2});
  k[0][0][64].fill_(16.0);
  at::Tensor v = at::full({1, 1, 128, 16}, -1.0);
  v[0][0][64].fill_(-0.0);
  v[0][0][66].fill_(1.0);
  at::Tensor mask = at::zeros({1, 128}, at::kBool);
  mask[0][0] = true;
  mask[0][64] = true;
  const at::Tensor additive = at::zeros({1, 128}).masked_fill(mask.logical_not(), -INFINITY);
  const at::Tensor positive_zeros = at::zeros({1, 1, 1, 16}, at::kShort);
  for (AttentionKernel kernel : kernels()) {
    for (const at::Tensor& m : {mask, additive}) {
      const at::Tensor got = scaled_dot_product_attention(q, k.to(at::kBFloat16), v.to(at::kBFloat16), m,
                                                          c10::nullopt, kernel);
      EXPECT_TRUE(at::equal(bits_of(got), positive_zeros))
          << name(kernel) << (m.scalar_type() == at::kBool ? " boolean" : " additive") << "\n" << bits_of(got);
    }
  }
}

TEST(FusedAttentionTest, AdditiveAndBroadcastMasksAndExplicitScale) {
  const Shape s{2, 4, 2, 9, 150, 32, 32, 2};
  const Inputs in = inputs(s, 30);
  const at::Tensor additive = at::randn({s.b, 1, s.lq, s.lk}, generator(5)) * 2;
  const at::Tensor per_head_keys =
      at::rand({1, s.hq, 1, s.lk}, generator(6)) < 0.5;                            // rows broadcast
  const at::Tensor transposed = (at::rand({s.lk, s.lq}, generator(7)) < 0.7).t();  // strided keys
  for (const at::Tensor& mask : {additive, per_head_keys, transposed}) {
    const at::Tensor want = float64_reference(in, mask);
    for (AttentionKernel kernel : kernels()) {
      const at::Tensor got =
          scaled_dot_product_attention(in.q, in.k, in.v, mask, c10::nullopt, kernel);
      EXPECT_EQ(excess(got, want, tolerance_for(in.v)), "")
          << name(kernel) << " mask " << mask.sizes();
    }
  }
  const at::Tensor want = scaled_dot_product_attention_reference(
      in.q.to(at::kDouble), in.k.to(at::kDouble), in.v.to(at::kDouble), at::Tensor(), 0.5);
  for (AttentionKernel kernel : kernels()) {
    EXPECT_EQ(excess(scaled_dot_product_attention(in.q, in.k, in.v, at::Tensor(), 0.5, kernel),
                     want, tolerance_for(in.v)),
              "");
  }
}

// Scores far apart: the largest wins outright, without overflow; a one-hot key gives its value.
TEST(FusedAttentionTest, LargeScoresStayFinite) {
  at::Tensor q = at::zeros({1, 1, 2, 16});
  at::Tensor k = at::zeros({1, 1, 100, 16});
  const at::Tensor v = at::randn({1, 1, 100, 16}, generator(8)).to(at::kBFloat16);
  q.select(2, 0).fill_(8);
  k.select(2, 77).fill_(8);  // score 8 * 8 * 16 / 4 = 256 against 0
  q.select(2, 1).fill_(-100);
  for (AttentionKernel kernel : kernels()) {
    const at::Tensor out = scaled_dot_product_attention(q.to(at::kBFloat16), k.to(at::kBFloat16), v,
                                                        at::Tensor(), c10::nullopt, kernel);
    EXPECT_TRUE(at::equal(out[0][0][0], v[0][0][77])) << name(kernel);
    EXPECT_TRUE(at::isfinite(out.to(at::kFloat)).all().item<bool>()) << name(kernel);
  }
}

TEST(FusedAttentionTest, PreparedKeysServeQueryRangesIntoStridedOutput) {
  const Shape s{1, 6, 3, 40, 300, 64, 64, 1};
  const Inputs in = inputs(s, 40);
  const at::Tensor mask = at::rand({s.lq, s.lk}, generator(9)) < 0.3;
  for (AttentionKernel kernel : kernels()) {
    const at::Tensor whole =
        scaled_dot_product_attention(in.q, in.k, in.v, mask, c10::nullopt, kernel);
    const AttentionKeys keys(in.k, in.v, kernel);
    EXPECT_EQ(keys.keys(), s.lk);
    at::Tensor out = at::empty({s.b, s.hq, s.lq, s.dv}, in.q.options());
    for (std::int64_t start = 0; start < s.lq; start += 16) {
      const std::int64_t end = std::min(s.lq, start + 16);
      keys.attend(in.q.narrow(2, start, end - start), mask.narrow(0, start, end - start), 0.125,
                  out.narrow(2, start, end - start));
    }
    EXPECT_TRUE(at::equal(out, whole)) << name(kernel);
  }
}

// Work items are handed to threads as they free up: every tile is computed exactly once, so the
// result is the same on any number of threads (rows of up to three tiles, masked and not).
TEST(FusedAttentionTest, ResultDoesNotDependOnThreadCount) {
  const Shape s{2, 6, 3, 101, 333, 64, 48, 2};
  const Inputs in = inputs(s, 45);
  const at::Tensor band =
      (at::arange(s.lk).unsqueeze(0) - at::arange(s.lq).unsqueeze(1) * 3).abs() < 40;
  const int before = at::get_num_threads();
  for (AttentionKernel kernel : kernels()) {
    for (const at::Tensor& mask : {at::Tensor(), band}) {
      at::set_num_threads(1);
      const at::Tensor one =
          scaled_dot_product_attention(in.q, in.k, in.v, mask, c10::nullopt, kernel);
      at::set_num_threads(3);
      const at::Tensor three =
          scaled_dot_product_attention(in.q, in.k, in.v, mask, c10::nullopt, kernel);
      EXPECT_TRUE(at::equal(one, three)) << name(kernel) << " masked " << mask.defined();
    }
  }
  at::set_num_threads(before);
}

// Keys packed for a vectorised kernel take their panel buffers from those of finished keys:
// repeated attentions of one shape allocate nothing new (fresh buffers of the Wan keys fault in tens
// of megabytes of pages on every call).
TEST(FusedAttentionTest, FinishedKeysHandTheirPanelsToTheNext) {
  const Shape s{1, 4, 2, 9, 700, 64, 64, 1};
  const Inputs in = inputs(s, 55);
  for (AttentionKernel kernel : kernels()) {
    if (kernel == AttentionKernel::portable) continue;  // keeps no panels
    const at::Tensor want =
        scaled_dot_product_attention(in.q, in.k, in.v, at::Tensor(), c10::nullopt, kernel);
    const std::int64_t allocated = attention_panel_allocations();
    for (int i = 0; i < 3; ++i) {
      const AttentionKeys keys(in.k, in.v, kernel);
      at::Tensor out = at::empty_like(want);
      keys.attend(in.q, at::Tensor(), 0.125, out);
      EXPECT_TRUE(at::equal(out, want)) << name(kernel) << " call " << i;
    }
    EXPECT_EQ(attention_panel_allocations(), allocated) << name(kernel);
  }
}

// The automatic kernel is the one of the process-wide form: each form this processor runs gives
// the bits of its kernel named explicitly (AVX-512 BF16 only where the processor has the extension;
// otherwise the AVX-512 form runs the AVX2 kernel).
TEST(FusedAttentionTest, AutomaticKernelFollowsTheProcessorForm) {
  using omb::platform::cpu::Form;
  const Shape s{2, 4, 2, 30, 150, 40, 24, 1};
  const Inputs in = inputs(s, 65);
  const at::Tensor mask = at::rand({s.lq, s.lk}, generator(12)) < 0.6;
  for (Form form : {Form::portable, Form::avx2, Form::avx512}) {
    if (!omb::platform::cpu::processor_runs(form)) {
      std::cout << "skipped form " << omb::platform::cpu::form_name(form) << ": not on this processor\n";
      continue;
    }
    const omb::platform::cpu::ScopedCpuForm scope(form);
    const AttentionKernel kernel = form == Form::portable ? AttentionKernel::portable
                                   : form == Form::avx512 && attention_kernel_available(AttentionKernel::avx512_bf16)
                                       ? AttentionKernel::avx512_bf16
                                       : AttentionKernel::avx2;
    const at::Tensor automatic = scaled_dot_product_attention(in.q, in.k, in.v, mask);
    const at::Tensor named = scaled_dot_product_attention(in.q, in.k, in.v, mask, c10::nullopt, kernel);
    EXPECT_TRUE(at::equal(bits_of(automatic), bits_of(named))) << omb::platform::cpu::form_name(form);
  }
}

TEST(FusedAttentionTest, OtherTypesTakeTheReference) {
  const Shape s{1, 4, 2, 5, 70, 16, 16, 1};
  const Inputs in = inputs(s, 50);
  const at::Tensor mask = at::rand({s.lq, s.lk}, generator(10)) < 0.5;
  for (at::ScalarType type : {at::kFloat, at::kHalf}) {
    const at::Tensor got =
        scaled_dot_product_attention(in.q.to(type), in.k.to(type), in.v.to(type), mask);
    EXPECT_EQ(got.scalar_type(), type);
    EXPECT_TRUE(at::equal(got, scaled_dot_product_attention_reference(in.q.to(type), in.k.to(type),
                                                                      in.v.to(type), mask)));
  }
}

TEST(FusedAttentionTest, ArgumentErrorsAreRefused) {
  using omb::test::failure_of;
  using ::testing::HasSubstr;
  const at::Tensor q = at::zeros({2, 4, 3, 8}, at::kBFloat16);
  const at::Tensor k = at::zeros({2, 2, 5, 8}, at::kBFloat16);
  const at::Tensor v = at::zeros({2, 2, 5, 8}, at::kBFloat16);
  struct Case {
    const char* what;
    at::Tensor q, k, v, mask;
    const char* expected;
  };
  const Case cases[] = {
      {"3-D query", q[0], k, v, {}, "4-D"},
      {"3-D keys", q, k[0], v, {}, "4-D"},
      {"values of other length", q, k, at::zeros({2, 2, 6, 8}, at::kBFloat16), {}, "do not match"},
      {"query width", at::zeros({2, 4, 3, 9}, at::kBFloat16), k, v, {}, "width"},
      {"key batch", at::zeros({3, 4, 3, 8}, at::kBFloat16), k, v, {}, "key batch"},
      {"heads", at::zeros({2, 3, 3, 8}, at::kBFloat16), k, v, {}, "cannot share"},
      {"no key heads",
       q,
       at::zeros({2, 0, 5, 8}, at::kBFloat16),
       at::zeros({2, 0, 5, 8}, at::kBFloat16),
       {},
       "no key heads"},
      {"types", q.to(at::kFloat), k, v, {}, "one type"},
      {"mask shape", q, k, v, at::ones({4, 5}, at::kBool), "must match"},
      {"mask type", q, k, v, at::ones({3, 5}, at::kInt), "boolean or floating"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(failure_of([&] { scaled_dot_product_attention(c.q, c.k, c.v, c.mask); }),
                HasSubstr(c.expected))
        << c.what;
  }
}

}  // namespace
}  // namespace bx::detail
