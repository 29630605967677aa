// Turning decoded pictures into display orientation. A track's transform (a, b, c, d) either keeps
// the picture upright, possibly flipped (|b| <= 0.5), or rotates it by a quarter turn (|b| > 0.5),
// possibly mirrored as well (c has the sign of b). Still images say the same with an EXIF orientation
// value. Values; any thread may use them.
#pragma once

#include <cstdint>

namespace omb {

class Orientation {
 public:
  Orientation() = default;
  Orientation(double a, double b, double c, double d);
  // The turn and mirror an EXIF orientation tag asks for (1 to 8); any other value is upright.
  static Orientation exif(int value);

  bool rotated() const { return rotated_; }
  bool upright() const { return !rotated_ && !flip_rows_ && !flip_cols_; }

  // The display size of a picture of w x h pixels.
  int display_width(int w, int h) const { return rotated_ ? h : w; }
  int display_height(int w, int h) const { return rotated_ ? w : h; }

  // Writes the packed RGB24 picture `src` (w x h, no row padding) into `dst` in display
  // orientation (display_width x display_height, no row padding). Works in tiles.
  void apply(const std::uint8_t* src, int w, int h, std::uint8_t* dst) const;
  // The same, pixel by pixel: the plain reference for apply().
  void apply_reference(const std::uint8_t* src, int w, int h, std::uint8_t* dst) const;

 private:
  bool rotated_ = false;
  // Upright: reverse the rows / the columns. Rotated: output row r comes from source column r
  // (reversed when flip_rows_), output column k from source row k (reversed when flip_cols_).
  bool flip_rows_ = false;
  bool flip_cols_ = false;
};

}  // namespace omb
