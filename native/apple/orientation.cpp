// Display orientation of decoded pictures.
#include "native/apple/orientation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace omb {
namespace {

constexpr int kTile = 32;

inline void copy_pixel(const std::uint8_t* s, std::uint8_t* d) {
  d[0] = s[0];
  d[1] = s[1];
  d[2] = s[2];
}

}  // namespace

Orientation::Orientation(double a, double b, double c, double d) {
  rotated_ = std::fabs(b) > 0.5;
  if (!rotated_) {
    flip_rows_ = d < 0;
    flip_cols_ = a < 0;
    return;
  }
  // A quarter turn: b > 0 turns clockwise (the first output row is the first source column read
  // from the bottom up), b < 0 counter-clockwise. When c has the same sign as b the picture is also
  // mirrored, and the full matrix decides which way the source rows run.
  const bool mirrored = (b > 0 && c > 0) || (b < 0 && c < 0);
  flip_rows_ = b < 0;
  flip_cols_ = mirrored ? c < 0 : b > 0;
}

Orientation Orientation::exif(int value) {
  // The transform that shows the stored picture as the tag means it to be seen.
  switch (value) {
    case 2: return Orientation(-1, 0, 0, 1);   // mirrored left to right
    case 3: return Orientation(-1, 0, 0, -1);  // half turn
    case 4: return Orientation(1, 0, 0, -1);   // mirrored top to bottom
    case 5: return Orientation(0, 1, 1, 0);    // transposed
    case 6: return Orientation(0, 1, -1, 0);   // quarter turn clockwise
    case 7: return Orientation(0, -1, -1, 0);  // anti-transposed
    case 8: return Orientation(0, -1, 1, 0);   // quarter turn counter-clockwise
    default: return Orientation();
  }
}

void Orientation::apply_reference(const std::uint8_t* src, int w, int h, std::uint8_t* dst) const {
  const int out_w = display_width(w, h);
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      int row, col;
      if (rotated_) {
        row = flip_rows_ ? w - 1 - j : j;
        col = flip_cols_ ? h - 1 - i : i;
      } else {
        row = flip_rows_ ? h - 1 - i : i;
        col = flip_cols_ ? w - 1 - j : j;
      }
      copy_pixel(src + (static_cast<std::size_t>(i) * w + j) * 3,
                 dst + (static_cast<std::size_t>(row) * out_w + col) * 3);
    }
  }
}

void Orientation::apply(const std::uint8_t* src, int w, int h, std::uint8_t* dst) const {
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 3;
  if (!rotated_) {
    for (int i = 0; i < h; ++i) {
      const std::uint8_t* s = src + i * row_bytes;
      std::uint8_t* d = dst + (flip_rows_ ? h - 1 - i : i) * row_bytes;
      if (!flip_cols_) {
        std::memcpy(d, s, row_bytes);
        continue;
      }
      for (int j = 0; j < w; ++j) copy_pixel(s + j * 3, d + (w - 1 - j) * 3);
    }
    return;
  }
  // Quarter turns: walk the output in square tiles so that both sides stay in cache.
  const int out_w = h;
  const int out_h = w;
  for (int r0 = 0; r0 < out_h; r0 += kTile) {
    const int r1 = std::min(r0 + kTile, out_h);
    for (int k0 = 0; k0 < out_w; k0 += kTile) {
      const int k1 = std::min(k0 + kTile, out_w);
      for (int r = r0; r < r1; ++r) {
        const int j = flip_rows_ ? w - 1 - r : r;
        std::uint8_t* d = dst + (static_cast<std::size_t>(r) * out_w + k0) * 3;
        for (int k = k0; k < k1; ++k, d += 3) {
          const int i = flip_cols_ ? h - 1 - k : k;
          copy_pixel(src + (static_cast<std::size_t>(i) * w + j) * 3, d);
        }
      }
    }
  }
}

}  // namespace omb
