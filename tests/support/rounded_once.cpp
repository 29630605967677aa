// Rounded-once comparisons of BF16 and FP16 results against float64.
#include "tests/support/rounded_once.h"

#include <algorithm>
#include <cmath>

namespace omb::test {
namespace {

// The spacing of the type's values at |x| (subnormal spacing below the normal range).
double spacing(double x, at::ScalarType type) {
  const bool bf16 = type == at::kBFloat16;
  // Clamping to the smallest normal number keeps ilogb away from zero: for FP16, x = 0 gives
  // 2^-14, hence a spacing of 2^-24.
  const double m = std::max(std::fabs(x), bf16 ? 1.1754943508222875e-38 : 6.103515625e-05);
  // The type keeps 7 or 10 fraction bits below the leading one: at x = 3 in BF16, ilogb is 1 and
  // the spacing 2^-6.
  return std::ldexp(1.0, std::ilogb(m) - (bf16 ? 7 : 10));
}

}  // namespace

at::Tensor product_operand(std::vector<std::int64_t> sizes, std::uint32_t seed) {
  at::Tensor t = at::empty(sizes, at::kFloat);
  float* p = t.data_ptr<float>();
  std::uint32_t s = seed * 2654435761u + 12345u;
  for (std::int64_t i = 0; i < t.numel(); ++i) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly, so u stays below 1.
    const float u = static_cast<float>(s >> 8) / 16777216.0f * 2.0f - 1.0f;
    // These low six bits play no part in u.
    p[i] = (s & 0x3Fu) == 0 ? u * 8.0f : u;
  }
  return t;
}

std::string RoundingReport::text() const {
  return std::to_string(off) + " of " + std::to_string(total) +
         " elements off by more than one rounding (worst " + std::to_string(worst) + " times the bound)";
}

RoundingReport rounded_once(const at::Tensor& got, const at::Tensor& exact, const at::Tensor& scale) {
  RoundingReport report;
  // A shape mismatch counts at least one element as off, even when `got` is empty.
  if (got.sizes() != exact.sizes() || exact.sizes() != scale.sizes()) {
    report.off = report.total = std::max<std::int64_t>(1, got.numel());
    report.worst = INFINITY;
    return report;
  }
  const at::Tensor g = got.to(at::kDouble).contiguous().reshape({-1});
  const at::Tensor e = exact.to(at::kDouble).contiguous().reshape({-1});
  const at::Tensor s = scale.to(at::kDouble).contiguous().reshape({-1});
  const double* gp = g.data_ptr<double>();
  const double* ep = e.data_ptr<double>();
  const double* sp = s.data_ptr<double>();
  report.total = g.numel();
  for (std::int64_t i = 0; i < report.total; ++i) {
    const double err = std::fabs(gp[i] - ep[i]);
    // For BF16, exact 1 and scale 2 allow 0.00390625 + 0.000002.
    const double allowed = 0.5 * spacing(ep[i], got.scalar_type()) + 1e-6 * std::fabs(sp[i]);
    // Negated so that a NaN error counts as off.
    if (!(err <= allowed)) {
      ++report.off;
      report.worst = std::max(report.worst, err / allowed);
    }
  }
  return report;
}

}  // namespace omb::test
