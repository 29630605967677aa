// The instruction-set forms of the INT8 ConvRot kernel bodies (convrot_kernels.h) and what they
// share with the portable form. Every form gives the portable form's bits: the products are exact
// int32 sums and every rounding is written out. The AVX2 forms live in convrot_kernels_avx2.cpp, the
// AVX-512 forms (quantisation; the VNNI tile) in convrot_kernels_avx512.cpp; call one only when
// omb::platform::cpu::processor_runs its form (and, for the VNNI tile, the processor has VNNI).
// Stateless (the tiles take their scratch from omb::thread_scratch); called concurrently for
// different rows or tiles.
#pragma once

#include "native/braxen/layers/convrot_kernels.h"

#include <cstdint>

namespace bx::detail::convrot::forms {

// The epilogue's GELU of every BF16 input (65536 entries plus two spare ones, so that a 4-byte
// gather can read the last entry), as BF16 bits: the portable formula's results, built once.
const std::uint16_t* gelu_table();

// The quantisation of one rotated BF16 row of k values (k a multiple of 256), as
// rotate_quantize_row states it.
float quantize_avx2(const std::uint16_t* values, std::int8_t* codes, std::int64_t k);
float quantize_avx512(const std::uint16_t* values, std::int8_t* codes, std::int64_t k);

// One output tile as gemm_tile states it; `rows` already cut to m.
void gemm_tile_avx2(const GemmArguments& args, std::int64_t row0, std::int64_t rows, std::int64_t col0);
void gemm_tile_avx512_vnni(const GemmArguments& args, std::int64_t row0, std::int64_t rows,
                           std::int64_t col0);

}  // namespace bx::detail::convrot::forms
