// The surface bridge's AVX2 tile kernels (see surface_bridge_forms.h), compiled for AVX2, FMA and
// F16C: the conversions and the 16 x 16 transpose in registers. Entered only when the processor runs
// AVX2 and F16C. A tile whose values are all zero or normal numbers on both sides (the usual
// activation) converts in 16-bit integer lanes: BF16 to half only moves the exponent (its 7 mantissa
// bits fit half's 10), half to BF16 moves it and rounds the 3 dropped bits to nearest even. Any other
// tile goes through float: F16C's float-to-half conversion rounds to nearest even with subnormals and
// overflow to infinity as the written-out rounding does; only its NaNs differ (it keeps payload
// bits), so a NaN is made the quiet NaN with its sign before the conversion.
#include "native/common/surface_bridge_forms.h"

#include "native/common/avx2_transpose.h"

#include <immintrin.h>

namespace bx::surface_bridge_forms {
namespace {

constexpr int kTile = 16;

// Eight BF16 values (words) to half: widened, NaN made the quiet NaN 0x7FC00000 with its sign
// (which converts to sign | 0x7E00), rounded to nearest even.
inline __m128i half_of_bf16(__m128i bf16) {
  const __m256i wide = _mm256_slli_epi32(_mm256_cvtepu16_epi32(bf16), 16);
  const __m256 f = _mm256_castsi256_ps(wide);
  const __m256 nan = _mm256_cmp_ps(f, f, _CMP_UNORD_Q);
  const __m256i quiet = _mm256_or_si256(_mm256_and_si256(wide, _mm256_set1_epi32(static_cast<int>(0x80000000u))),
                                        _mm256_set1_epi32(0x7FC00000));
  const __m256 fixed = _mm256_blendv_ps(f, _mm256_castsi256_ps(quiet), nan);
  return _mm256_cvtps_ph(fixed, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// Eight halves to BF16 bits in 32-bit lanes: widened (exact), rounded to nearest even; a NaN keeps
// its sign and high payload, quieted.
inline __m256i bf16_of_half(__m128i half) {
  const __m256 f = _mm256_cvtph_ps(half);
  const __m256i b = _mm256_castps_si256(f);
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(1));
  const __m256i rounded =
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(b, _mm256_set1_epi32(0x7FFF)), lsb), 16);
  const __m256i quieted = _mm256_or_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(0x0040));
  return _mm256_blendv_epi8(rounded, quieted, _mm256_castps_si256(_mm256_cmp_ps(f, f, _CMP_UNORD_Q)));
}

// The range of a tile's magnitudes (sign bits cleared), lane by lane: the least of magnitude - 1
// (a zero wraps to 0xFFFF and so never lowers it) and the greatest magnitude.
struct Magnitudes {
  __m256i least = _mm256_set1_epi16(-1);
  __m256i greatest = _mm256_setzero_si256();

  void add(__m256i x) {
    const __m256i magnitude = _mm256_and_si256(x, _mm256_set1_epi16(0x7FFF));
    least = _mm256_min_epu16(least, _mm256_sub_epi16(magnitude, _mm256_set1_epi16(1)));
    greatest = _mm256_max_epu16(greatest, magnitude);
  }
  // Whether every magnitude added is zero or in smallest .. largest (smallest > 0): the values the
  // integer forms below take.
  bool plain(short smallest, short largest) const {
    const __m256i low_ok = _mm256_cmpeq_epi16(_mm256_max_epu16(least, _mm256_set1_epi16(smallest - 1)), least);
    const __m256i high_ok = _mm256_cmpeq_epi16(_mm256_min_epu16(greatest, _mm256_set1_epi16(largest)), greatest);
    return _mm256_movemask_epi8(_mm256_and_si256(low_ok, high_ok)) == -1;
  }
};
// BF16 values half holds as normal numbers: 2^-14 <= |x| < 2^16 (65280 is the largest below).
constexpr short kBf16Smallest = 0x3880, kBf16Largest = 0x477F;
// Normal halves: neither subnormal nor infinite nor NaN.
constexpr short kHalfSmallest = 0x0400, kHalfLargest = 0x7BFF;

// 16 BF16 values, each zero or a normal half, to half exactly: the exponent rebiased by 127 - 15
// (zero stays zero through the saturating subtraction), the mantissa shifted up 3 bits, the sign kept.
inline __m256i half_of_plain_bf16(__m256i x) {
  const __m256i magnitude = _mm256_and_si256(x, _mm256_set1_epi16(0x7FFF));
  const __m256i rebiased = _mm256_slli_epi16(_mm256_subs_epu16(magnitude, _mm256_set1_epi16(0x3800)), 3);
  return _mm256_or_si256(rebiased, _mm256_and_si256(x, _mm256_set1_epi16(static_cast<short>(0x8000))));
}

// 16 halves, each zero or normal, to BF16: the 3 dropped mantissa bits rounded to nearest even (a
// carry moves into the exponent, as in float), the exponent rebiased by 127 - 15, the sign kept.
inline __m256i bf16_of_plain_half(__m256i h) {
  const __m256i magnitude = _mm256_and_si256(h, _mm256_set1_epi16(0x7FFF));
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi16(magnitude, 3), _mm256_set1_epi16(1));
  const __m256i rounded =
      _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(magnitude, _mm256_set1_epi16(3)), lsb), 3);
  const __m256i rebiased = _mm256_andnot_si256(_mm256_cmpeq_epi16(magnitude, _mm256_setzero_si256()),
                                               _mm256_add_epi16(rounded, _mm256_set1_epi16(0x3800)));
  return _mm256_or_si256(rebiased, _mm256_and_si256(h, _mm256_set1_epi16(static_cast<short>(0x8000))));
}

}  // namespace

void pack_tile_avx2(const std::uint16_t* src, std::int64_t channels, std::uint8_t* texture, std::size_t pitch,
                    std::uint64_t gx, std::uint64_t gy) {
  __m256i tile[kTile];
  Magnitudes magnitudes;
  for (int ty = 0; ty < kTile; ++ty) {
    const std::uint16_t* row = src + (gx * kTile + ty) * channels + gy * kTile;
    tile[ty] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
    magnitudes.add(tile[ty]);
  }
  if (magnitudes.plain(kBf16Smallest, kBf16Largest)) {
    for (int ty = 0; ty < kTile; ++ty) tile[ty] = half_of_plain_bf16(tile[ty]);
  } else {
    for (int ty = 0; ty < kTile; ++ty) {
      const __m256i x = tile[ty];
      tile[ty] =
          _mm256_set_m128i(half_of_bf16(_mm256_extracti128_si256(x, 1)), half_of_bf16(_mm256_castsi256_si128(x)));
    }
  }
  omb::avx2::transpose16x16_words(tile);
  for (int c = 0; c < kTile; ++c) {
    auto* line = reinterpret_cast<std::uint16_t*>(texture + (gy * kTile + c) * pitch) + gx * kTile;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(line), tile[c]);
  }
}

void unpack_tile_avx2(const std::uint8_t* texture, std::size_t pitch, std::uint16_t* dst, std::int64_t channels,
                      std::uint64_t gx, std::uint64_t gy) {
  __m256i tile[kTile];
  Magnitudes magnitudes;
  for (int c = 0; c < kTile; ++c) {
    const auto* line = reinterpret_cast<const std::uint16_t*>(texture + (gy * kTile + c) * pitch) + gx * kTile;
    tile[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line));
    magnitudes.add(tile[c]);
  }
  omb::avx2::transpose16x16_words(tile);
  if (magnitudes.plain(kHalfSmallest, kHalfLargest)) {
    for (int ty = 0; ty < kTile; ++ty) {
      std::uint16_t* row = dst + (gx * kTile + ty) * channels + gy * kTile;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), bf16_of_plain_half(tile[ty]));
    }
    return;
  }
  for (int ty = 0; ty < kTile; ++ty) {
    const __m256i lo = bf16_of_half(_mm256_castsi256_si128(tile[ty]));
    const __m256i hi = bf16_of_half(_mm256_extracti128_si256(tile[ty], 1));
    // Pack in lanes (values fit 16 bits), then put the 64-bit quarters in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
    std::uint16_t* row = dst + (gx * kTile + ty) * channels + gy * kTile;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), packed);
  }
}

}  // namespace bx::surface_bridge_forms
