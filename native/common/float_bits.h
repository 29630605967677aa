// The bit pattern of a float and the float of a bit pattern, for the roundings that every subsystem
// writes out by hand. Header only.
#pragma once

#include <cstdint>
#include <cstring>

namespace omb {

inline std::uint32_t float_bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline float float_from_bits(std::uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

}  // namespace omb
