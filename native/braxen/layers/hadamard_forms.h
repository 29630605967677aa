// The instruction-set forms of the 256-point Hadamard rotation (hadamard.h): each rotates `groups`
// consecutive groups of 256 values from `in` into `out` with the butterflies in the order and with
// the formulas hadamard.cpp states, so every form gives the portable form's bits. The AVX2 forms
// live in hadamard_avx2.cpp, the AVX-512 forms in hadamard_avx512.cpp; call one only when
// omb::platform::cpu::processor_runs its form. Any thread may call them.
#pragma once

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <cstdint>

namespace bx::detail::hadamard_forms {

void rotate_avx2(const float* in, float* out, std::int64_t groups);
void rotate_avx2(const c10::BFloat16* in, c10::BFloat16* out, std::int64_t groups);
void rotate_avx2(const c10::Half* in, c10::Half* out, std::int64_t groups);

void rotate_avx512(const float* in, float* out, std::int64_t groups);
void rotate_avx512(const c10::BFloat16* in, c10::BFloat16* out, std::int64_t groups);
void rotate_avx512(const c10::Half* in, c10::Half* out, std::int64_t groups);

}  // namespace bx::detail::hadamard_forms
