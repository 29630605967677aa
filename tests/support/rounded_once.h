// Whether a BF16 or FP16 result is a float64 result rounded once, as the device's products give it
// (float32 sums, one rounding), and deterministic operand values for such comparisons. Pure
// functions; any thread.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <vector>

namespace omb::test {

// Float32 values in [-1, 1), every 64th one eight times larger, from `seed` (same values each run).
at::Tensor product_operand(std::vector<std::int64_t> sizes, std::uint32_t seed);

struct RoundingReport {
  std::int64_t off = 0;    // elements further from the exact value than one rounding allows
  std::int64_t total = 0;
  double worst = 0;        // the largest error among them, in units of what was allowed
  std::string text() const;
};

// Compares `got` (BF16 or FP16) with `exact` (float64, same shape): each element may be off by half a
// unit of got's type at the exact value, plus 1e-6 of `scale` (float64, the same computation over the
// operands' magnitudes: what float32 sums may add).
RoundingReport rounded_once(const at::Tensor& got, const at::Tensor& exact, const at::Tensor& scale);

}  // namespace omb::test
