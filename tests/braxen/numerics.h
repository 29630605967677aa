// Numeric helpers of the video pipeline's kernel tests: seeded generators, units in the last place
// of a floating type and a report of the largest error against a float64 reference. Header only.
#pragma once

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace bx::test {

// The kernels of `all` that this processor runs.
template <typename Kernel, typename Available>
std::vector<Kernel> available_kernels(std::initializer_list<Kernel> all, Available&& available) {
  std::vector<Kernel> list;
  for (Kernel k : all) {
    if (available(k)) list.push_back(k);
  }
  return list;
}

inline at::Generator generator(std::uint64_t seed) {
  return at::make_generator<at::CPUGeneratorImpl>(seed);
}

// Explicit mantissa bits of a floating type (the last place is 2^-bits of the leading one).
inline int mantissa_bits(at::ScalarType type) {
  switch (type) {
    case at::kBFloat16:
      return 7;
    case at::kHalf:
      return 10;
    case at::kFloat:
      return 23;
    default:
      return 52;
  }
}

// One unit in the last place of `type` at the magnitude of each element of the float64 `reference`
// (the smallest normal's unit for zeros and tiny values).
inline at::Tensor ulp(const at::Tensor& reference, at::ScalarType type) {
  const at::Tensor magnitude = reference.to(at::kDouble).abs().clamp_min(1e-30);
  return at::pow(2.0, at::floor(at::log2(magnitude)) - mantissa_bits(type));
}

// Empty when every |got - reference| <= tolerance, else a description of the worst element.
inline std::string excess(const at::Tensor& got, const at::Tensor& reference,
                          const at::Tensor& tolerance) {
  const at::Tensor error = (got.to(at::kDouble) - reference.to(at::kDouble)).abs();
  const at::Tensor over = error - tolerance.to(at::kDouble);
  if (over.numel() == 0 || (over <= 0).all().item<bool>()) return "";
  const std::int64_t at = over.flatten().argmax().item<std::int64_t>();
  std::ostringstream text;
  text << "element " << at << ": got " << got.to(at::kDouble).flatten()[at].item<double>()
       << ", expected " << reference.to(at::kDouble).flatten()[at].item<double>() << ", tolerance "
       << tolerance.to(at::kDouble).expand_as(error).flatten()[at].item<double>();
  return text.str();
}

// One window layout of the attention kernels' window-mean tests: a token grid of h x w, the number of
// planes, and whether the keys come from the condition planes.
struct WindowCase {
  int h, w, planes;
  bool condition;
};

// What a test line shows for a window case, instead of its bytes.
inline void PrintTo(const WindowCase& c, std::ostream* os) {
  *os << c.h << "x" << c.w << " tokens, " << c.planes << (c.planes == 1 ? " plane" : " planes")
      << (c.condition ? ", condition keys" : "");
}

// A readable test name for a window case, e.g. "H5W9P1Condition".
inline std::string window_case_name(const WindowCase& c) {
  return "H" + std::to_string(c.h) + "W" + std::to_string(c.w) + "P" + std::to_string(c.planes) +
         (c.condition ? "Condition" : "");
}

}  // namespace bx::test
