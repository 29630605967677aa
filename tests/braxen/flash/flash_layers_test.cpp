// The Flash decoder's rotary tables, rotation and window mask against brute-force formulas.
#include "native/braxen/flash/flash_layers.h"

#include "native/braxen/layers/layers.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

namespace flash = bx::detail::flash;

// The angle of channel `channel` at (time, row, column): 16 time channels, then 24 row and 24 column
// channels, each pair of channels sharing one frequency 1 / 10000^(2i / d).
double angle(int channel, double time, double row, double column) {
  int offset = 0;
  int d = 16;
  double coordinate = time;
  if (channel >= 40) {
    offset = 40, d = 24, coordinate = column;
  } else if (channel >= 16) {
    offset = 16, d = 24, coordinate = row;
  }
  const int i = (channel - offset) / 2;
  return coordinate / std::pow(10000.0, 2.0 * i / d);
}

TEST(FlashRope, TablesMatchTheFormulaInPositionOrder) {
  const std::vector<int> times{0, 0, -1, 0};
  const int h = 3;
  const int w = 57;
  const flash::Rope table = flash::rope(at::empty({1}, at::kFloat), h, w, times);
  ASSERT_EQ(table.first.sizes(), (at::IntArrayRef{4 * h * w, 64}));
  ASSERT_EQ(table.first.scalar_type(), at::kFloat);
  const auto cos = table.first.accessor<float, 2>();
  const auto sin = table.second.accessor<float, 2>();
  double worst = 0;
  std::int64_t position = 0;
  for (const int time : times) {
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c, ++position) {
        for (int ch = 0; ch < 64; ++ch) {
          const double a = angle(ch, time, r, c);
          worst = std::max({worst, std::abs(cos[position][ch] - std::cos(a)), std::abs(sin[position][ch] - std::sin(a))});
        }
      }
    }
  }
  EXPECT_LT(worst, 2e-5);
}

TEST(FlashRope, TablesTakeTheDtypeOfTheLikeTensor) {
  const flash::Rope bf16 = flash::rope(at::empty({1}, at::kBFloat16), 4, 5, {0, -1});
  const flash::Rope f32 = flash::rope(at::empty({1}, at::kFloat), 4, 5, {0, -1});
  EXPECT_EQ(bf16.first.scalar_type(), at::kBFloat16);
  EXPECT_TRUE(at::equal(bf16.first, f32.first.to(at::kBFloat16)));
  EXPECT_TRUE(at::equal(bf16.second, f32.second.to(at::kBFloat16)));
}

// Rotation pairs neighbouring channels (2i, 2i + 1) with the angle of channel 2i.
TEST(FlashRope, RotationTurnsNeighbouringChannelPairs) {
  const int h = 2;
  const int w = 3;
  const flash::Rope table = flash::rope(at::empty({1}, at::kFloat), h, w, {-1});
  at::Generator generator = at::detail::createCPUGenerator(5);
  const at::Tensor x = at::randn({2, 3, h * w, 64}, generator);
  const at::Tensor y = flash::rotate(x, table);
  ASSERT_EQ(y.sizes(), x.sizes());
  const auto xa = x.accessor<float, 4>();
  const auto ya = y.accessor<float, 4>();
  double worst = 0;
  for (int b = 0; b < 2; ++b) {
    for (int head = 0; head < 3; ++head) {
      for (int n = 0; n < h * w; ++n) {
        for (int i = 0; i < 32; ++i) {
          const double a = angle(2 * i, -1, n / w, n % w);
          const double even = xa[b][head][n][2 * i];
          const double odd = xa[b][head][n][2 * i + 1];
          worst = std::max(worst, std::abs(ya[b][head][n][2 * i] - (even * std::cos(a) - odd * std::sin(a))));
          worst = std::max(worst, std::abs(ya[b][head][n][2 * i + 1] - (even * std::sin(a) + odd * std::cos(a))));
        }
      }
    }
  }
  EXPECT_LT(worst, 1e-4);
}

// The one-pass BF16 rotation rounds exactly as the libtorch operations do, on a transposed query view,
// several heads and batches, and large angles.
TEST(FlashRope, BFloat16RotationMatchesTheReference) {
  at::Generator generator = at::detail::createCPUGenerator(7);
  const std::int64_t h = 7;
  const std::int64_t w = 61;
  const at::Tensor q = (at::randn({2, h * w, 8, 64}, generator) * 3).to(at::kBFloat16).transpose(1, 2);
  const flash::Rope table = flash::rope(q, h, w, {0});
  EXPECT_TRUE(at::equal(flash::rotate(q, table), flash::rotate_reference(q, table)));
  const at::Tensor k = at::randn({1, 2, 4 * h * w, 64}, generator).to(at::kBFloat16);
  const flash::Rope keys = flash::rope(k, h, w, {0, 0, -1, 0});
  EXPECT_TRUE(at::equal(flash::rotate(k, keys), flash::rotate_reference(k, keys)));
}

TEST(FlashRope, RotationAtTheOriginIsTheIdentity) {
  const flash::Rope table = flash::rope(at::empty({1}, at::kBFloat16), 1, 1, {0});
  at::Generator generator = at::detail::createCPUGenerator(6);
  const at::Tensor x = at::randn({1, 8, 1, 64}, generator).to(at::kBFloat16);
  EXPECT_TRUE(at::equal(flash::rotate(x, table), x));
}

// Brute force of the window rule: key j of plane p is allowed for query i when
// -r <= row(j) - row(i) < r and -r <= col(j) - col(i) < r.
bool allowed(std::int64_t i, std::int64_t key, std::int64_t h, std::int64_t w, bool condition) {
  const std::int64_t plane = key / (h * w);
  const std::int64_t j = key % (h * w);
  const std::int64_t r = (plane < 2 || condition) ? 24 : 12;
  const std::int64_t dr = j / w - i / w;
  const std::int64_t dc = j % w - i % w;
  return -r <= dr && dr < r && -r <= dc && dc < r;
}

TEST(FlashWindow, MaskMatchesTheRuleForEveryQueryRange) {
  const std::int64_t h = 29;
  const std::int64_t w = 53;
  for (const bool condition : {false, true}) {
    for (const std::int64_t planes : {1, 3, 4}) {
      for (const auto& [start, end] : {std::pair<std::int64_t, std::int64_t>{0, 128}, {640, 768}, {1500, h * w}}) {
        const at::Tensor mask = flash::window_mask(start, end, h, w, planes, condition);
        ASSERT_EQ(mask.sizes(), (at::IntArrayRef{end - start, planes * h * w}));
        ASSERT_EQ(mask.scalar_type(), at::kBool);
        const auto m = mask.accessor<bool, 2>();
        std::int64_t wrong = 0;
        for (std::int64_t i = start; i < end; ++i) {
          for (std::int64_t key = 0; key < planes * h * w; ++key) {
            wrong += m[i - start][key] != allowed(i, key, h, w, condition);
          }
        }
        EXPECT_EQ(wrong, 0) << "condition " << condition << " planes " << planes << " rows " << start;
      }
    }
  }
}

TEST(FlashWindow, SmallRadiusAroundTokenTenTen) {
  const std::int64_t h = 40;
  const std::int64_t w = 40;
  const std::int64_t query = 10 * w + 10;
  const at::Tensor mask = flash::window_mask(query, query + 1, h, w, 3, false);
  const auto m = mask.accessor<bool, 2>();
  const std::int64_t own = 2 * h * w;  // plane 2 uses radius 12
  EXPECT_TRUE(m[0][own + 21 * w + 21]);
  EXPECT_TRUE(m[0][own + 0 * w + 0]);
  EXPECT_FALSE(m[0][own + 22 * w + 10]);
  EXPECT_FALSE(m[0][own + 10 * w + 22]);
  EXPECT_TRUE(m[0][22 * w + 10]);  // plane 0 uses radius 24
  EXPECT_EQ(mask.narrow(1, own, h * w).sum().item<std::int64_t>(), 22 * 22);
}

// The windowed attention without a Hybrid or Metal walks only the keys inside the windows; the same
// window written as an additive mask (0 or minus infinity) walks every key: the bits agree, on grids
// whose sides are not multiples of any tile, with radius 24 and 12 planes, 1 to 4 planes.
TEST(FlashWindow, AttentionWalksOnlyTheWindowWithTheBitsOfTheFullWalk) {
  struct Case {
    std::int64_t h, w, planes;
    bool condition;
  };
  const Case cases[] = {{5, 9, 1, true}, {7, 13, 2, false}, {13, 30, 3, false}, {29, 53, 4, false},
                        {26, 31, 4, true}, {3, 61, 4, false}, {50, 27, 3, false}};
  for (const Case& c : cases) {
    const std::int64_t n = c.h * c.w;
    at::Generator g = at::detail::createCPUGenerator(static_cast<std::uint64_t>(n + c.planes));
    const at::Tensor q = at::randn({1, 8, n, 64}, g).to(at::kBFloat16);
    const at::Tensor k = at::randn({1, 2, c.planes * n, 64}, g).to(at::kBFloat16);
    const at::Tensor v = at::randn({1, 2, c.planes * n, 64}, g).to(at::kBFloat16);
    const flash::Rope q_rope = flash::rope(q, c.h, c.w, {0});
    const flash::Rope k_rope = flash::rope(q, c.h, c.w, std::vector<int>(static_cast<std::size_t>(c.planes), 0));
    const at::Tensor got = flash::attend(q, k, v, q_rope, k_rope, c.h, c.w, c.condition, nullptr, false);
    const auto additive = [&c](std::int64_t start, std::int64_t end) {
      const at::Tensor mask = flash::window_mask(start, end, c.h, c.w, c.planes, c.condition);
      return at::zeros(mask.sizes()).masked_fill(mask.logical_not(), -INFINITY);
    };
    const at::Tensor want = bx::attention(flash::rotate(q, q_rope), flash::rotate(k, k_rope), v, additive, 128);
    EXPECT_TRUE(at::equal(got.view(at::kShort), want.view(at::kShort)))
        << c.h << " x " << c.w << " planes " << c.planes << " condition " << c.condition;
  }
}

}  // namespace
