// The BF16 rotary kernel against its composed reference, bit for bit, on awkward shapes and layouts
// (head-split views, a slice of the key ring, batches of two) and on values whose roundings matter
// (ties, overflow, NaN, infinities, signed zeros).
#include "native/braxen/wan/wan_rotary.h"

#include "native/braxen/wan/wan_positions.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace bx::detail {
namespace {

at::Generator generator(std::uint64_t seed) { return at::make_generator<at::CPUGeneratorImpl>(seed); }

// Same bits, except that any NaN matches any NaN: the kernel writes the canonical 0x7FC0, while
// libtorch's vectorised conversion writes 0xFFFF and its scalar one 0x7FC0.
bool same_bits(const at::Tensor& a, const at::Tensor& b) {
  if (a.sizes() != b.sizes() || !a.isnan().equal(b.isnan())) return false;
  const at::Tensor numbers = a.isnan().logical_not();
  return a.contiguous().view(at::kShort).masked_select(numbers).equal(
      b.contiguous().view(at::kShort).masked_select(numbers));
}

// Rows of a random table (angles over a grid at three positions), cut to n rows.
RotaryTable table(std::int64_t n) {
  const auto [c, s] = rope(n, 1, {0, 5, 7}, at::zeros({1}));
  return {c.narrow(2, 0, n).contiguous(), s.narrow(2, 0, n).contiguous()};
}

TEST(WanRotary, KernelMatchesTheComposedReferenceBitForBit) {
  at::set_num_threads(2);
  at::Generator gen = generator(3);
  struct Case {
    const char* what;
    at::Tensor t;
  };
  // A [B, L, H * 128] activation split into heads, as the block does.
  const at::Tensor tokens = (at::randn({2, 37, 3 * 128}, gen) * 4).to(at::kBFloat16);
  const at::Tensor split = tokens.reshape({2, 37, 3, 128}).transpose(1, 2);
  // Rows 0 .. 2L - 1 of a ring of 4 slots.
  const at::Tensor ring = at::randn({1, 2, 4 * 19, 128}, gen).to(at::kBFloat16);
  const std::vector<Case> cases = {
      {"head-split view", split},
      {"ring slice", ring.narrow(2, 0, 2 * 19)},
      {"ring slice at an offset", ring.narrow(2, 19, 19)},
      {"contiguous", split.contiguous()},
      {"one row", at::randn({1, 1, 1, 128}, gen).to(at::kBFloat16)},
  };
  for (const Case& c : cases) {
    const RotaryTable rope = table(c.t.size(2));
    const at::Tensor out = rotate(c.t, rope);
    EXPECT_TRUE(out.is_contiguous()) << c.what;
    EXPECT_TRUE(same_bits(out, rotate_reference(c.t, rope))) << c.what;
  }
}

TEST(WanRotary, SpecialValuesRoundAsTheReference) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Pairs whose products overflow, vanish, tie or carry NaN and infinities.
  const std::vector<float> values = {3.0e38f, 3.0e38f, 1.0f, 1.00390625f, nan, 1.0f, inf, -inf,
                                     -0.0f,   0.0f,    1e-38f, -1e-38f,    1.5f, -2.25f, 0.0f, inf};
  at::Tensor t = at::empty({1, 1, 3, 128}, at::kFloat);
  for (std::int64_t i = 0; i < t.numel(); ++i) t.view(-1)[i] = values[i % values.size()];
  t = t.to(at::kBFloat16);
  RotaryTable rope = table(3);
  // Cosines and sines that are exact ties once multiplied, next to ordinary angles.
  rope.first.view(-1).narrow(0, 0, 8).fill_(1.0f + 1.0f / 256.0f);
  rope.second.view(-1).narrow(0, 0, 8).fill_(-0.5f);
  EXPECT_TRUE(same_bits(rotate(t, rope), rotate_reference(t, rope)));
}

TEST(WanRotary, OtherTypesTakeTheReference) {
  at::Generator gen = generator(4);
  const at::Tensor t = at::randn({1, 2, 5, 128}, gen);
  const RotaryTable rope = table(5);
  EXPECT_TRUE(rotate(t, rope).equal(rotate_reference(t, rope)));
  EXPECT_EQ(rotate(t, rope).scalar_type(), at::kFloat);
}

}  // namespace
}  // namespace bx::detail
