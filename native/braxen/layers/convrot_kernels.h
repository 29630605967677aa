// CPU bodies of the INT8 ConvRot kernels that the Metal stand-in runs: the row rotation and
// quantisation of `brax_rotate_quantize` and one output tile of the `brax_w8a8` family. Each runs
// the kernel form the processor choice names (native/platform/cpu_form.h): portable, AVX2, or
// AVX-512 (the tile's AVX-512 form needs VNNI; without it the AVX2 tile runs). Every form gives the
// same bits (the products are exact int32 sums and the roundings are written out). Stateless;
// called concurrently for different rows or tiles.
#pragma once

#include <cstdint>

namespace bx::detail::convrot {

// Rotates one BF16 row of K values (K a multiple of 256) by the 256-point Hadamard transform,
// keeping the rotated values rounded to BF16 in `scratch` (K values), and quantises it to `codes`
// (K values) with the row scale returned: NaN with zero codes when a value is not finite, 1.0 when
// every value is zero, else the largest magnitude / 127; codes rint(value / scale) within [-127, 127].
float rotate_quantize_row(const std::uint16_t* input, std::int8_t* codes, std::uint16_t* scratch,
                          std::int64_t k);

// What one GEMM dispatch reads.
struct GemmArguments {
  const std::int8_t* a = nullptr;        // codes [>= m, k]
  const std::int8_t* w = nullptr;        // [n, k]
  std::uint16_t* out = nullptr;          // BF16 [m, n]
  const float* a_scales = nullptr;       // [>= m]
  const float* w_scales = nullptr;       // [n]
  const std::uint16_t* bias = nullptr;   // BF16 [n]
  std::uint32_t m = 0, n = 0, k = 0;     // k a multiple of 512, n of 128
  bool gelu = false;
};

constexpr std::int64_t kTileColumns = 128;  // BN
constexpr std::int64_t kBlockK = 512;       // BK

// Output rows [row0, min(row0 + tile_rows, m)) by columns [col0, col0 + 128): the int32 products,
// then per element v = acc * a_scale * w_scale rounded to BF16, plus the bias, then (with gelu) the
// tanh GELU of v rounded to BF16, stored as BF16.
void gemm_tile(const GemmArguments& args, std::int64_t row0, std::int64_t tile_rows, std::int64_t col0);

// The epilogue of one element (shared by both forms of the tile).
float epilogue(std::int32_t acc, float a_scale, float w_scale, std::uint16_t bias, bool gelu);

}  // namespace bx::detail::convrot
