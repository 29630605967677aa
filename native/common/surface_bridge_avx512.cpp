// The surface bridge's AVX-512 tile kernels (see surface_bridge_forms.h), compiled for AVX-512 F, BW,
// VL and DQ: the conversions and the 16 x 16 transpose in registers. Entered only when the processor
// runs them.
#include "native/common/surface_bridge_forms.h"

#include "native/common/avx512.h"

#include <immintrin.h>

namespace bx::surface_bridge_forms {
namespace {

constexpr int kTile = 16;

inline std::uint16_t* texture_line(std::uint8_t* texture, std::size_t pitch, std::uint64_t y) {
  return reinterpret_cast<std::uint16_t*>(texture + y * pitch);
}

}  // namespace

// Rows gx x 16 .. + 15, channels gy x 16 .. + 15: 16 BF16 widened per row, NaNs made the quiet NaN
// 0x7FC00000 with their sign (which converts to the reference's sign | 0x7E00), converted and
// transposed, one texture line per channel.
void pack_tile_avx512(const std::uint16_t* src, std::int64_t channels, std::uint8_t* texture, std::size_t pitch,
                      std::uint64_t gx, std::uint64_t gy) {
  const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  const __m512i quiet = _mm512_set1_epi32(0x7FC00000);
  __m512i tile[kTile];
  for (int ty = 0; ty < kTile; ++ty) {
    const std::uint16_t* row = src + (gx * kTile + ty) * channels + gy * kTile;
    const __m512i wide =
        _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row))), 16);
    const __mmask16 nan = _mm512_cmp_ps_mask(_mm512_castsi512_ps(wide), _mm512_castsi512_ps(wide), _CMP_UNORD_Q);
    tile[ty] = _mm512_mask_or_epi32(wide, nan, _mm512_and_si512(wide, sign), quiet);
  }
  __m256i halves[kTile];
  omb::simd::transpose_to_half16(tile, halves);
  for (int c = 0; c < kTile; ++c)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(texture_line(texture, pitch, gy * kTile + c) + gx * kTile),
                        halves[c]);
}

// The reverse: one texture line per channel widened and transposed to rows, each rounded to BF16
// (nearest even; a NaN quieted with its sign and high payload).
void unpack_tile_avx512(const std::uint8_t* texture, std::size_t pitch, std::uint16_t* dst, std::int64_t channels,
                        std::uint64_t gx, std::uint64_t gy) {
  __m256i halves[kTile];
  for (int c = 0; c < kTile; ++c) {
    const auto* line = reinterpret_cast<const std::uint16_t*>(texture + (gy * kTile + c) * pitch) + gx * kTile;
    halves[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line));
  }
  __m512i rows[kTile];
  omb::simd::transpose_from_half16(halves, rows);
  const __m512i round = _mm512_set1_epi32(0x7FFF);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i quiet = _mm512_set1_epi32(0x0040);
  for (int ty = 0; ty < kTile; ++ty) {
    const __m512i b = rows[ty];
    const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(b, 16), one);
    __m512i r = _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(b, round), lsb), 16);
    const __mmask16 nan = _mm512_cmp_ps_mask(_mm512_castsi512_ps(b), _mm512_castsi512_ps(b), _CMP_UNORD_Q);
    r = _mm512_mask_or_epi32(r, nan, _mm512_srli_epi32(b, 16), quiet);
    std::uint16_t* row = dst + (gx * kTile + ty) * channels + gy * kTile;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm512_cvtepi32_epi16(r));
  }
}

}  // namespace bx::surface_bridge_forms
