// Temporal positions of the keyframe ring, the rotary tables and the local attention window of the
// Wan model.
#include "native/braxen/wan/wan_positions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

namespace bx::detail {
namespace {

struct PositionCase {
  std::int64_t frames;
  std::vector<std::int64_t> query;
  std::vector<std::int64_t> keys;  // one per ring slot in use, slot order
};

TEST(WanPositions, RingSlotsAndCappedPositions) {
  const std::vector<PositionCase> cases = {
      {0, {0}, {0}},
      {1, {1}, {0, 1}},
      {2, {2}, {0, 1, 2}},
      {3, {3}, {0, 1, 2, 3}},
      {4, {4}, {4, 1, 2, 3}},  // slot 0 now holds keyframe 4
      {5, {5}, {4, 5, 2, 3}},
      {7, {7}, {4, 5, 6, 7}},
      {8, {7}, {7, 4, 5, 6}},  // slots hold keyframes 8, 5, 6, 7, shifted down by one
      {21, {7}, {6, 7, 4, 5}},  // keyframes 20, 21, 18, 19, offset 14
  };
  for (const PositionCase& c : cases) {
    const WanPositions p = wan_positions(c.frames);
    EXPECT_EQ(p.query, c.query) << "frames " << c.frames;
    EXPECT_EQ(p.keys, c.keys) << "frames " << c.frames;
  }
}

// The angle of column j for temporal position t, token row y and column x, written out.
double angle(std::int64_t t, std::int64_t y, std::int64_t x, int j) {
  if (j < 22) return static_cast<double>(t) * std::pow(10000.0, -2.0 * j / 44.0);
  if (j < 43) return static_cast<double>(y) * std::pow(10000.0, -2.0 * (j - 22) / 42.0);
  return static_cast<double>(x) * std::pow(10000.0, -2.0 * (j - 43) / 42.0);
}

TEST(WanPositions, RotaryTablesHoldEveryAngleInPositionRowColumnOrder) {
  const std::int64_t h = 3, w = 5;
  const std::vector<std::int64_t> positions = {7, 4, 5};
  const auto [cosine, sine] = rope(h, w, positions, at::zeros({1}));
  ASSERT_EQ(cosine.sizes(), (std::vector<std::int64_t>{1, 1, 3 * h * w, 64}));
  ASSERT_EQ(sine.sizes(), cosine.sizes());
  ASSERT_EQ(cosine.scalar_type(), at::kFloat);
  const auto c = cosine.accessor<float, 4>();
  const auto s = sine.accessor<float, 4>();
  std::int64_t row = 0;
  for (std::size_t t = 0; t < positions.size(); ++t)
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x, ++row)
        for (int j = 0; j < 64; ++j) {
          const double a = angle(positions[t], y, x, j);
          ASSERT_EQ(c[0][0][row][j], static_cast<float>(std::cos(a))) << row << " " << j;
          ASSERT_EQ(s[0][0][row][j], static_cast<float>(std::sin(a))) << row << " " << j;
        }
}

// The token rows (or columns) of one keyframe slot that query q sees.
std::set<std::int64_t> seen(const at::Tensor& mask_row, std::int64_t slot, std::int64_t h, std::int64_t w,
                            bool rows) {
  std::set<std::int64_t> out;
  const auto m = mask_row.accessor<bool, 1>();
  for (std::int64_t k = 0; k < h * w; ++k)
    if (m[slot * h * w + k]) out.insert(rows ? k / w : k % w);
  return out;
}

std::set<std::int64_t> range(std::int64_t first, std::int64_t last) {
  std::set<std::int64_t> out;
  for (std::int64_t i = first; i <= last; ++i) out.insert(i);
  return out;
}

TEST(WanWindow, BoxOf22By40CentredAndPushedInsideTheGrid) {
  const std::int64_t h = 60, w = 80;
  WanWindow window(h, w, 2, at::kCPU, false);
  EXPECT_EQ(window.window_rows(), 22);
  EXPECT_EQ(window.window_columns(), 40);
  struct Case {
    std::int64_t row, col, first_row, last_row, first_col, last_col;
  };
  for (const Case c : {Case{0, 0, 0, 21, 0, 39}, Case{30, 50, 19, 40, 30, 69}, Case{59, 79, 38, 59, 40, 79}}) {
    const std::int64_t q = c.row * w + c.col;
    // Ask for a chunk that starts before the query, as attention does.
    const std::int64_t start = q - q % 128;
    const at::Tensor m = window.mask(start, std::min(start + 128, h * w));
    ASSERT_EQ(m.scalar_type(), at::kBool);
    ASSERT_EQ(m.size(1), 2 * h * w);
    const at::Tensor row = m[q - start];
    for (std::int64_t slot = 0; slot < 2; ++slot) {
      EXPECT_EQ(seen(row, slot, h, w, true), range(c.first_row, c.last_row)) << "query " << q << " slot " << slot;
      EXPECT_EQ(seen(row, slot, h, w, false), range(c.first_col, c.last_col)) << "query " << q << " slot " << slot;
    }
    // A box, not a cross: exactly 22 x 40 keys per slot.
    EXPECT_EQ(row.sum().item<std::int64_t>(), 2 * 22 * 40);
  }
}

TEST(WanWindow, SmallGridIsSeenWhole) {
  WanWindow window(20, 30, 3, at::kCPU, false);
  EXPECT_EQ(window.window_rows(), 20);
  EXPECT_EQ(window.window_columns(), 30);
  const at::Tensor m = window.mask(0, 600);
  EXPECT_EQ(m.sizes(), (std::vector<std::int64_t>{600, 1800}));
  EXPECT_TRUE(m.all().item<bool>());
}

TEST(WanWindow, CachedRangesAreBuiltOnce) {
  WanWindow cached(30, 50, 4, at::kCPU, true);
  const at::Tensor first = cached.mask(512, 1024);
  for (int block = 1; block < 30; ++block) EXPECT_TRUE(cached.mask(512, 1024).is_same(first));
  EXPECT_EQ(cached.built(), 1u);
  EXPECT_FALSE(cached.mask(0, 512).is_same(first));
  EXPECT_EQ(cached.built(), 2u);

  WanWindow plain(30, 50, 4, at::kCPU, false);
  const at::Tensor a = plain.mask(512, 1024);
  const at::Tensor b = plain.mask(512, 1024);
  EXPECT_FALSE(a.is_same(b));
  EXPECT_TRUE(a.equal(b));
  EXPECT_EQ(plain.built(), 2u);
  EXPECT_TRUE(a.equal(first));
}

}  // namespace
}  // namespace bx::detail
