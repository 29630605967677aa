// Deterministic inputs of the Flash decoder tests: BF16 normal noise (keyframe latents) and LR frames
// in [-1, 1], each drawn from a generator of its own seed. Header only; any thread.
#pragma once

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <cstdint>
#include <vector>

namespace omb::test {

inline at::Tensor random_bf16(std::vector<std::int64_t> sizes, std::uint64_t seed) {
  at::Generator generator = at::detail::createCPUGenerator(seed);
  return at::randn(sizes, generator).to(at::kBFloat16);
}

// One [1, 3, h, w] LR frame.
inline at::Tensor lr_frame(std::int64_t h, std::int64_t w, std::uint64_t seed) {
  at::Generator generator = at::detail::createCPUGenerator(seed);
  return (at::rand({1, 3, h, w}, generator) * 2 - 1).to(at::kBFloat16);
}

}  // namespace omb::test
