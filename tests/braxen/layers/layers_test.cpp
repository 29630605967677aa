// The layer primitives' attention: query chunks and the mask calls at their boundaries, grouped
// heads, keys shared by the batch, the refusals before any work, the normalisations' wiring, and the
// BF16 convolution against float64.
#include "native/braxen/layers/layers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "native/braxen/layers/fused_attention.h"
#include "native/braxen/layers/rms_norm.h"
#include "tests/braxen/numerics.h"
#include "tests/support/failure.h"

namespace bx {
namespace {

using bx::test::generator;
using omb::test::failure_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Range = std::pair<std::int64_t, std::int64_t>;

at::Tensor bf16_randn(std::vector<std::int64_t> sizes, std::uint64_t seed) {
  return at::randn(sizes, generator(seed)).to(at::kBFloat16);
}

TEST(LayersAttentionTest, ChunksAskTheMaskForEachRangeInOrder) {
  const at::Tensor q = bf16_randn({1, 4, 300, 32}, 1);
  const at::Tensor k = bf16_randn({1, 4, 90, 32}, 2);
  const at::Tensor v = bf16_randn({1, 4, 90, 32}, 3);
  const at::Tensor full = at::rand({300, 90}, generator(4)) < 0.5;
  std::vector<Range> calls;
  const at::Tensor out = attention(
      q, k, v,
      [&](std::int64_t start, std::int64_t end) {
        calls.emplace_back(start, end);
        return full.narrow(0, start, end - start);
      },
      128);
  EXPECT_THAT(calls, ElementsAre(Range{0, 128}, Range{128, 256}, Range{256, 300}));
  // The chunks together are the whole masked attention.
  EXPECT_TRUE(at::equal(out, detail::scaled_dot_product_attention(q, k, v, full)));
  // One chunk larger than the query, and a chunk of one row.
  calls.clear();
  const auto recorded = [&](std::int64_t start, std::int64_t end) {
    calls.emplace_back(start, end);
    return full.narrow(0, start, end - start);
  };
  EXPECT_TRUE(at::equal(attention(q, k, v, recorded, 512), out));
  EXPECT_THAT(calls, ElementsAre(Range{0, 300}));
  calls.clear();
  EXPECT_TRUE(at::equal(attention(q.narrow(2, 0, 3), k, v, recorded, 1), out.narrow(2, 0, 3)));
  EXPECT_THAT(calls, ElementsAre(Range{0, 1}, Range{1, 2}, Range{2, 3}));
}

// 24 query heads over 8 key heads: head h reads key head h / 3, as if keys and values were
// repeated threefold; keys of batch 1 serve every batch entry.
TEST(LayersAttentionTest, GroupedHeadsAndSharedKeysMatchTheRepeatedForm) {
  const at::Tensor q = bf16_randn({2, 24, 20, 16}, 5);
  const at::Tensor k = bf16_randn({1, 8, 70, 16}, 6);
  const at::Tensor v = bf16_randn({1, 8, 70, 16}, 7);
  const at::Tensor repeated_k = k.repeat_interleave(3, 1).expand({2, 24, 70, 16});
  const at::Tensor repeated_v = v.repeat_interleave(3, 1).expand({2, 24, 70, 16});
  const at::Tensor mask = at::rand({20, 70}, generator(8)) < 0.6;
  const auto mask_fn = [&](std::int64_t start, std::int64_t end) {
    return mask.narrow(0, start, end - start);
  };
  EXPECT_TRUE(
      at::equal(attention(q, k, v, mask_fn, 7), attention(q, repeated_k, repeated_v, mask_fn, 7)));
  EXPECT_TRUE(at::equal(attention(q, k, v, nullptr, 128),
                        attention(q, repeated_k, repeated_v, nullptr, 128)));
  const at::Tensor want = detail::scaled_dot_product_attention_reference(
      q.to(at::kDouble), repeated_k.to(at::kDouble), repeated_v.to(at::kDouble), mask);
  const at::Tensor tolerance =
      at::full({}, v.to(at::kDouble).abs().max().item<double>() / 128, at::kDouble);
  EXPECT_EQ(bx::test::excess(attention(q, k, v, mask_fn, 7), want, tolerance), "");
}

TEST(LayersAttentionTest, BadHeadsAndChunksAreRefusedBeforeAnyWork) {
  const at::Tensor q = bf16_randn({1, 24, 10, 8}, 9);
  const at::Tensor k7 = bf16_randn({1, 7, 12, 8}, 10);
  const at::Tensor k0 = at::empty({1, 0, 12, 8}, at::kBFloat16);
  const at::Tensor k = bf16_randn({1, 8, 12, 8}, 11);
  int calls = 0;
  const auto counted = [&](std::int64_t start, std::int64_t end) {
    ++calls;
    return at::ones({end - start, 12}, at::kBool);
  };
  EXPECT_THAT(failure_of([&] { attention(q, k7, k7, counted, 128); }),
              HasSubstr("Invalid grouped heads / 注意力分组无效"));
  EXPECT_THAT(failure_of([&] { attention(q, k0, k0, counted, 128); }),
              HasSubstr("Invalid grouped heads / 注意力分组无效"));
  EXPECT_THAT(failure_of([&] { attention(q, k0, k0, nullptr, 128); }),
              HasSubstr("Invalid grouped heads / 注意力分组无效"));
  EXPECT_THAT(failure_of([&] { attention(q, k, k, counted, 0); }),
              HasSubstr("Invalid attention chunk / 注意力分块无效"));
  EXPECT_THAT(failure_of([&] { attention(q, k, k, counted, -5); }),
              HasSubstr("Invalid attention chunk / 注意力分块无效"));
  // Shapes that cannot attend fail before the first mask is asked for.
  EXPECT_THAT(failure_of([&] {
                attention(q, k, bf16_randn({1, 8, 13, 8}, 12), counted, 4);
              }),
              HasSubstr("do not match"));
  EXPECT_EQ(calls, 0);
  // A mask of the wrong size fails in its chunk.
  EXPECT_THAT(failure_of([&] {
                attention(
                    q, k, k,
                    [](std::int64_t, std::int64_t) {
                      return at::ones({3, 12}, at::kBool);
                    },
                    4);
              }),
              HasSubstr("must match"));
}

TEST(LayersNormTest, RmsAndLayerNormOverTheLastDimension) {
  const at::Tensor x = bf16_randn({2, 5, 64}, 13);
  const at::Tensor w = bf16_randn({64}, 14);
  EXPECT_TRUE(at::equal(rms(x, w, 1e-6), detail::rms_norm(x, {64}, w, 1e-6)));
  EXPECT_EQ(rms(x, w.to(at::kFloat), 1e-6).scalar_type(),
            at::kFloat);  // the weight is not converted
  const at::Tensor xf = x.to(at::kFloat);
  const at::Tensor bias = at::randn({64}, generator(15));
  // Weight and bias take x's type; undefined ones are absent.
  EXPECT_TRUE(at::equal(layernorm(xf, w, bias, 1e-6),
                        at::layer_norm(xf, {64}, w.to(at::kFloat), bias, 1e-6, false)));
  EXPECT_TRUE(at::equal(layernorm(xf, at::Tensor(), at::Tensor(), 1e-6),
                        at::layer_norm(xf, {64}, {}, {}, 1e-6, false)));
}

// Every output of a BF16 convolution is the float64 sum rounded once to BF16, up to the float32
// summation error: at most half a BF16 unit (2^-8 relative) plus a small share of the sum of the
// terms' magnitudes. Many channels times a 3 x 3 kernel (the conditioning branch's second
// convolution), odd sizes and padding, the 2 x 2 patch stride, and no bias.
TEST(LayersConvTest, Bf16ConvolutionRoundsTheFloatSumOnce) {
  const struct {
    const char* what;
    std::vector<std::int64_t> x, w;
    std::int64_t stride, padding;
    bool bias;
  } cases[] = {
      {"3x3 over 1024 channels", {1, 1024, 5, 7}, {16, 1024, 3, 3}, 2, 1, true},
      {"1x1 over 768 channels", {2, 768, 3, 2}, {33, 768, 1, 1}, 1, 0, true},
      {"2x2 patches", {1, 48, 6, 4}, {40, 48, 2, 2}, 2, 0, true},
      {"no bias", {1, 300, 4, 3}, {8, 300, 3, 3}, 1, 1, false},
  };
  std::uint64_t seed = 40;
  for (const auto& c : cases) {
    const at::Tensor x = bf16_randn(c.x, ++seed);
    const at::Tensor w = (at::randn(c.w, generator(++seed)) / std::sqrt(static_cast<double>(c.w[1] * c.w[2] * c.w[3])))
                             .to(at::kBFloat16);
    const at::Tensor b = c.bias ? bf16_randn({c.w[0]}, ++seed) : at::Tensor();
    const at::Tensor y = float_conv2d(x, w, b, c.stride, c.padding);
    ASSERT_EQ(y.scalar_type(), at::kBFloat16) << c.what;
    const auto f64 = [](const at::Tensor& t) { return t.defined() ? t.to(at::kDouble) : t; };
    const std::int64_t stride[2] = {c.stride, c.stride}, padding[2] = {c.padding, c.padding};
    const at::Tensor exact = at::conv2d(f64(x), f64(w), f64(b), stride, padding);
    const at::Tensor magnitude = at::conv2d(f64(x).abs(), f64(w).abs(), c.bias ? f64(b).abs() : at::Tensor(),
                                            stride, padding);
    ASSERT_EQ(y.sizes(), exact.sizes()) << c.what;
    const at::Tensor excess = (f64(y) - exact).abs() - (std::ldexp(1.0, -8) * exact.abs() + 1e-5 * magnitude);
    EXPECT_LE(excess.max().item<double>(), 0.0) << c.what;
  }
}

}  // namespace
}  // namespace bx
