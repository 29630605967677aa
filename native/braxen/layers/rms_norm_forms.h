// The instruction-set forms of the RMS normalisation kernel (rms_norm.h) and what every form shares:
// the 16 partial sums of squares (element k of a row goes to sum k mod 16), folded in a fixed tree
// (8, 4, 2, 1), and the inverse RMS computed from their total. Each form normalises one BF16 row
// into BF16 with the portable form's bits. The AVX2 form lives in rms_norm_avx2.cpp, the AVX-512
// form in rms_norm_avx512.cpp; call one only when omb::platform::cpu::processor_runs its form.
// Stateless; any thread.
#pragma once

#include <c10/util/BFloat16.h>

#include <cmath>
#include <cstdint>

namespace bx::detail::rms_forms {

constexpr int kLanes = 16;

// One row's length and eps.
struct Row {
  std::int64_t n;
  float eps;
};

// Static, as inverse_rms: each form keeps its own copy, built for its instruction set.
static inline float fold(float (&sums)[kLanes]) {
  for (int width = kLanes / 2; width >= 1; width /= 2) {
    for (int i = 0; i < width; ++i) sums[i] += sums[i + width];
  }
  return sums[0];
}

static inline float inverse_rms(float sum_of_squares, const Row& row) {
  const float mean = sum_of_squares / static_cast<float>(row.n);
  return 1.0f / sqrtf(mean + row.eps);  // sqrtf: no out-of-line library wrapper
}

// x[n] in, out[n] out; weight[n] as float, or null.
void row_avx2(const c10::BFloat16* x, const float* weight, c10::BFloat16* out, const Row& row);
void row_avx512(const c10::BFloat16* x, const float* weight, c10::BFloat16* out, const Row& row);

}  // namespace bx::detail::rms_forms
