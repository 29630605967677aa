// The bit pattern of a float and the float of a bit pattern, for the roundings that every subsystem
// writes out by hand. Header only. The functions are static: the kernels' instruction-set files
// include this too, and an unoptimised build must not let one of their copies serve everyone.
#pragma once

#include <cstdint>
#include <cstring>

namespace omb {

static inline std::uint32_t float_bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

static inline float float_from_bits(std::uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

}  // namespace omb
