// The device products' rounding kernels: one contiguous row of n float32 sums, plus beta times an
// addend row when `addend` is not null (a product and a multiply-add of float32, never fused), rounded
// into BF16 or FP16 bits, in the active kernel form, in the plain reference form and in each
// instruction-set form.
// Raw pointers only, so the instruction-set files include nothing else (an inline function of a
// library header compiled there for AVX2 or AVX-512 could be the copy the linker keeps). Any thread.
#pragma once

#include <cstdint>

namespace omb::detail {

void round_row_bf16(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n);
void round_row_half(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n);
void round_row_bf16_reference(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n);
void round_row_half_reference(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n);

// Entered only when the processor runs the form.
void round_row_bf16_avx2(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n);
void round_row_half_avx2(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n);
void round_row_bf16_avx512(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n);
void round_row_half_avx512(const float* src, const float* addend, float beta, std::uint16_t* dst, std::int64_t n);

}  // namespace omb::detail
