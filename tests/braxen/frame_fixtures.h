// Deterministic RGB24 frames for the Braxen conversion tests: noise on odd rows and a gradient on even
// ones, so that resampling filters meet both extremes. Pure functions.
#pragma once

#include "native/apple/media_types.h"

#include <cstddef>
#include <cstdint>

namespace bx::test {

inline omb::MediaFrame noise_frame(int w, int h, std::uint64_t seed) {
  omb::MediaFrame f;
  f.width = w;
  f.height = h;
  f.index = static_cast<std::int64_t>(seed);
  f.rgb.resize(3 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  const std::size_t row = 3 * static_cast<std::size_t>(w);
  for (std::size_t i = 0; i < f.rgb.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    f.rgb[i] = (i / row) % 2 ? static_cast<std::uint8_t>(x >> 24) : static_cast<std::uint8_t>(i % 251);
  }
  return f;
}

}  // namespace bx::test
