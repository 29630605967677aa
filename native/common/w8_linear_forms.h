// The instruction-set forms of the INT8-weight product under w8_linear (w8_linear.h) and what they
// share with the portable form: the problem and the finishing of one sum. The AVX2 form lives in
// w8_linear_avx2.cpp, the AVX-512 BF16 form in w8_linear_avx512.cpp; call one only when
// omb::platform::cpu::processor_runs its form (and, for the BF16 form, the processor has AVX-512
// BF16). Stateless; any thread.
#pragma once

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <c10/core/ScalarType.h>

#include <cstdint>

namespace omb::torch_backend::w8_forms {

// out[M, N] = x[M, K] * weight[N, K]^T * scale[N] (+ bias[N]); every array row-major and dense.
// x, bias and out are of `type` (BF16, FP16 or float32).
struct Problem {
  const void* x;
  const std::int8_t* weight;
  const float* scale;
  const void* bias;  // null without bias
  void* out;
  std::int64_t M, N, K;
  c10::ScalarType type;
};

// The sum times the row scale rounded to T (nearest, ties to even), then plus the bias in float and
// rounded again.
template <typename T>
__attribute__((always_inline)) inline T finish(float sum, float scale, const T* bias, std::int64_t n) {
  T value(sum * scale);
  if (bias != nullptr) value = T(static_cast<float>(value) + static_cast<float>(bias[n]));
  return value;
}

// ---- AVX2 (FMA): float sums of the activations (as float, x_float[M, K]) times the weights ------

constexpr std::int64_t kAvx2DotRows = 4;     // up to this many rows take the dot form
constexpr std::int64_t kAvx2PanelColumns = 16;

// Output columns [n_begin, n_end) of all rows, for M <= kAvx2DotRows.
void avx2_dot(const Problem& p, const float* x_float, std::int64_t n_begin, std::int64_t n_end);
// Column blocks [block_begin, block_end) of kAvx2PanelColumns columns, rows [m_begin, m_end).
void avx2_panel(const Problem& p, const float* x_float, std::int64_t block_begin, std::int64_t block_end,
                std::int64_t m_begin, std::int64_t m_end);

// ---- AVX-512 BF16 ------------------------------------------------------------------------------

constexpr std::int64_t kAvx512SmallRows = 4;  // up to this many rows take the dot form (any K)

// Whether the processor has the AVX-512 BF16 extension (the AVX-512 form is checked apart).
bool avx512_bf16_extension();
// The whole product; BF16 activations, an even K unless M <= kAvx512SmallRows.
void run_avx512_bf16(const Problem& p);

}  // namespace omb::torch_backend::w8_forms
