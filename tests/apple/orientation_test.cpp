// Display orientation: the tiled conversion against its pixel-by-pixel reference on awkward shapes,
// for every quarter turn and mirror a track matrix can ask for.
#include "native/apple/orientation.h"

#include <gtest/gtest.h>

#include <vector>

namespace omb {
namespace {

struct Transform {
  double a, b, c, d;
};

const Transform kTransforms[] = {
    {1, 0, 0, 1},  {0, 1, -1, 0}, {-1, 0, 0, -1}, {0, -1, 1, 0},    // upright and the three turns
    {-1, 0, 0, 1}, {1, 0, 0, -1}, {0, 1, 1, 0},   {0, -1, -1, 0},   // mirrors
    {0, 1, 0, 0},  {0.7, 0.7, -0.7, 0.7},                           // degenerate and 45 degrees
};

TEST(OrientationTest, TiledMatchesTheReferenceOnAwkwardShapes) {
  const int shapes[][2] = {{1, 1}, {1, 37}, {37, 1}, {33, 65}, {64, 32}, {70, 45}, {31, 33}};
  for (const Transform& t : kTransforms) {
    const Orientation o(t.a, t.b, t.c, t.d);
    for (const auto& s : shapes) {
      const int w = s[0], h = s[1];
      std::vector<std::uint8_t> src(static_cast<std::size_t>(w) * h * 3);
      for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
      std::vector<std::uint8_t> fast(src.size(), 0), reference(src.size(), 1);
      o.apply(src.data(), w, h, fast.data());
      o.apply_reference(src.data(), w, h, reference.data());
      EXPECT_EQ(fast, reference) << t.a << "," << t.b << "," << t.c << "," << t.d << " " << w << "x" << h;
      EXPECT_EQ(o.display_width(w, h) * o.display_height(w, h), w * h);
    }
  }
}

TEST(OrientationTest, QuarterTurnsFollowTheMatrix) {
  // A 3 x 2 picture with pixels numbered 0..5 row by row (one byte shown per pixel).
  const std::vector<std::uint8_t> src = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5};
  const auto turned = [&src](const Transform& t) {
    const Orientation o(t.a, t.b, t.c, t.d);
    std::vector<std::uint8_t> out(src.size());
    o.apply(src.data(), 3, 2, out.data());
    std::vector<int> ids;
    for (std::size_t i = 0; i < out.size(); i += 3) ids.push_back(out[i]);
    return ids;
  };
  // Source rows: 0 1 2 / 3 4 5.
  EXPECT_EQ(turned({0, 1, -1, 0}), (std::vector<int>{3, 0, 4, 1, 5, 2}));   // clockwise
  EXPECT_EQ(turned({0, -1, 1, 0}), (std::vector<int>{2, 5, 1, 4, 0, 3}));   // counter-clockwise
  EXPECT_EQ(turned({-1, 0, 0, -1}), (std::vector<int>{5, 4, 3, 2, 1, 0}));  // half turn
  EXPECT_EQ(turned({0, 1, 1, 0}), (std::vector<int>{0, 3, 1, 4, 2, 5}));    // transpose
  EXPECT_EQ(turned({0, -1, -1, 0}), (std::vector<int>{5, 2, 4, 1, 3, 0}));  // anti-transpose
}

}  // namespace
}  // namespace omb
