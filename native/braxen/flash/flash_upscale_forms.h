// The bicubic enlargement's row passes (internal to flash_upscale*.cpp), over raw pointers: element
// type float or BF16 bits (std::uint16_t). The plain form and the dispatch live in flash_upscale.cpp,
// the AVX2 form in flash_upscale_avx2.cpp: the same loops compiled for AVX2 and FMA, where the fused
// multiply-adds become instructions instead of library calls; entered only after the dispatch checked
// that the processor runs the AVX2 form. Both give the same bits. The loops are static so that the
// instruction-set file keeps copies of its own; no library header here.
#pragma once

#include "native/common/float16.h"

#include <cstdint>

namespace bx::detail::upscale_forms {

static inline float widen(float v) { return v; }
static inline float widen(std::uint16_t bf16) { return bf16_widen(bf16); }

static inline void store(float v, float* out) { *out = v; }
static inline void store(float v, std::uint16_t* out) { *out = bf16_from_float(v); }

// One source row interpolated along x (four taps an output: index[4 o + j], weight[4 o + j]), and one
// output row combined from four such rows along y, with the multiply-adds fused as libtorch's
// vectorised builds fuse them: the first product into the second, then each further product into the
// running sum.
template <typename T>
static inline __attribute__((always_inline)) void horizontal_row(const T* in, float* row, const std::int64_t* index,
                                                                 const float* weight, std::int64_t out_w) {
  for (std::int64_t o = 0; o < out_w; ++o, index += 4, weight += 4) {
    float sum = __builtin_fmaf(widen(in[index[0]]), weight[0], widen(in[index[1]]) * weight[1]);
    sum = __builtin_fmaf(widen(in[index[2]]), weight[2], sum);
    sum = __builtin_fmaf(widen(in[index[3]]), weight[3], sum);
    row[o] = sum;
  }
}

template <typename T>
static inline __attribute__((always_inline)) void vertical_row(const float* const* rows, const float* weight, T* out,
                                                               std::int64_t out_w) {
  const float* r0 = rows[0];
  const float* r1 = rows[1];
  const float* r2 = rows[2];
  const float* r3 = rows[3];
  const float w0 = weight[0], w1 = weight[1], w2 = weight[2], w3 = weight[3];
  for (std::int64_t c = 0; c < out_w; ++c) {
    float sum = __builtin_fmaf(r0[c], w0, r1[c] * w1);
    sum = __builtin_fmaf(r2[c], w2, sum);
    sum = __builtin_fmaf(r3[c], w3, sum);
    store(sum, out + c);
  }
}

// The AVX2 form of the two passes.
void horizontal_row_avx2(const float* in, float* row, const std::int64_t* index, const float* weight, std::int64_t out_w);
void horizontal_row_avx2(const std::uint16_t* in, float* row, const std::int64_t* index, const float* weight,
                         std::int64_t out_w);
void vertical_row_avx2(const float* const* rows, const float* weight, float* out, std::int64_t out_w);
void vertical_row_avx2(const float* const* rows, const float* weight, std::uint16_t* out, std::int64_t out_w);

}  // namespace bx::detail::upscale_forms
