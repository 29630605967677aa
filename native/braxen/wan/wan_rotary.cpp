// Rotary embedding: a BF16 kernel and the composed reference. Compiled without fused multiply-adds:
// each product and sum is rounded to float32 on its own, as the reference's separate operations do.
#include "native/braxen/wan/wan_rotary.h"

#include <ATen/Parallel.h>

#include <cstdint>
#include <cstring>

namespace bx::detail {

namespace {

constexpr std::int64_t kPairs = 64;

// BF16 bits of x: nearest, ties to even, NaN as 0x7FC0 (what a conversion to BF16 gives).
inline std::uint32_t bf16_bits(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  const std::uint32_t rounded = (u + 0x7FFFu + ((u >> 16) & 1u)) >> 16;
  return x != x ? 0x7FC0u : rounded;
}

inline float float_of(std::uint32_t bits) {
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// One head row of 64 pairs. A pair is one 32-bit word: channel 2i in its low half, 2i + 1 in its
// high half.
inline void rotate_row(const void* in, const float* cosine, const float* sine, void* out) {
  std::uint32_t words[kPairs], result[kPairs];
  std::memcpy(words, in, sizeof words);
  for (std::int64_t j = 0; j < kPairs; ++j) {
    const float a = float_of(words[j] << 16);
    const float b = float_of(words[j] & 0xFFFF0000u);
    const float ac = a * cosine[j], bs = b * sine[j], as = a * sine[j], bc = b * cosine[j];
    result[j] = bf16_bits(ac - bs) | (bf16_bits(as + bc) << 16);
  }
  std::memcpy(out, result, sizeof result);
}

}  // namespace

at::Tensor rotate_reference(const at::Tensor& t, const RotaryTable& table) {
  const at::Tensor pairs = t.unflatten(-1, {t.size(-1) / 2, 2});
  const at::Tensor a = pairs.select(-1, 0);
  const at::Tensor b = pairs.select(-1, 1);
  const at::Tensor& cosine = table.first;
  const at::Tensor& sine = table.second;
  return at::stack({a * cosine - b * sine, a * sine + b * cosine}, -1).flatten(-2).to(t.scalar_type());
}

at::Tensor rotate(const at::Tensor& t, const RotaryTable& table) {
  const at::Tensor& cosine = table.first;
  const at::Tensor& sine = table.second;
  const bool kernel = t.dim() == 4 && t.scalar_type() == at::kBFloat16 && t.size(3) == 2 * kPairs &&
                      t.stride(3) == 1 && t.device().is_cpu() && cosine.scalar_type() == at::kFloat &&
                      sine.scalar_type() == at::kFloat && cosine.is_contiguous() && sine.is_contiguous() &&
                      cosine.dim() == 4 && cosine.sizes() == sine.sizes() && cosine.size(0) == 1 &&
                      cosine.size(1) == 1 && cosine.size(2) == t.size(2) && cosine.size(3) == kPairs;
  if (!kernel) return rotate_reference(t, table);

  const std::int64_t batch = t.size(0), heads = t.size(1), rows = t.size(2);
  at::Tensor out = at::empty(t.sizes(), t.options().memory_format(at::MemoryFormat::Contiguous));
  const at::BFloat16* in = t.data_ptr<at::BFloat16>();
  at::BFloat16* dst = out.data_ptr<at::BFloat16>();
  const float* c = cosine.data_ptr<float>();
  const float* s = sine.data_ptr<float>();
  const std::int64_t s0 = t.stride(0), s1 = t.stride(1), s2 = t.stride(2);
  at::parallel_for(0, batch * heads * rows, 256, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t n = r % rows, h = (r / rows) % heads, b = r / (rows * heads);
      rotate_row(in + b * s0 + h * s1 + n * s2, c + n * kPairs, s + n * kPairs, dst + r * 2 * kPairs);
    }
  });
  return out;
}

}  // namespace bx::detail
