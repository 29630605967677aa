// The AVX2 forms of the INT8 ConvRot kernel bodies: the row quantisation, and the W8A8 tile.
// Compiled for AVX2, FMA and F16C without multiply-add contraction; entered only on processors that
// run them.
//
// The tile multiplies with vpmaddwd on codes widened to 16 bits: each 32-bit lane takes the sum of
// two products of signed 16-bit values, which is exact (at most 2 x 128 x 128), and adds it to an
// int32 sum, so the sums are exactly the portable form's. (vpmaddubsw would take twice the products
// an instruction, but it multiplies unsigned by signed bytes and saturates its 16-bit pair sums, so
// it cannot give exact sums for every pair of INT8 codes.)
//
// Per K block of 512 the tile's weights are packed, widened, as [8 groups of 16 columns][256 pairs
// of K][16 columns][2 x int16] (16 KB a group: one group stays in L1 while every row passes over it)
// and the activation rows as [rows][512 x int16]. A micro tile keeps 4 rows by 16 columns of int32
// sums in 8 registers over the block: per pair of K it loads the group's two vectors and, for each
// row, broadcasts the row's pair and adds two vpmaddwd products. (With 6 rows the sums, the two
// weight vectors, the broadcast and the products need all 16 registers; the compiler then spills
// sums inside the loop and the tile ran at two thirds of the 4-row rate.) The sums of the whole tile
// (rows x 128) live in the thread's scratch between blocks.
#include "native/braxen/layers/convrot_kernels_forms.h"

#if defined(__x86_64__)
#include "native/common/avx2.h"
#include "native/common/float16.h"
#include "native/common/thread_scratch.h"

#include <cmath>
#include <cstring>

namespace bx::detail::convrot::forms {
namespace {

namespace simd = omb::simd::avx2;

constexpr std::int64_t kPairs = kBlockK / 2;           // pairs of K per block
constexpr std::int64_t kGroupColumns = 16;             // columns per packed group
constexpr std::int64_t kGroups = kTileColumns / kGroupColumns;
constexpr int kMicroRows = 4;

// Packs W[col0 .. col0 + 128, k0 .. k0 + 512) widened to int16: group g, pair q holds, in 32-bit
// lane c of its two vectors, (w[col0 + 16g + c][k0 + 2q], w[...][k0 + 2q + 1]).
void pack_weights(const GemmArguments& g, std::int64_t col0, std::int64_t k0, __m256i* packed) {
  const std::int64_t k = g.k;
  for (std::int64_t group = 0; group < kGroups; ++group) {
    __m256i* out = packed + group * kPairs * 2;
    for (int half = 0; half < 2; ++half) {
      const std::int8_t* w = g.w + (col0 + group * kGroupColumns + half * 8) * k + k0;
      for (std::int64_t q0 = 0; q0 < kPairs; q0 += 8) {
        __m256i r[8];
        for (int c = 0; c < 8; ++c) {
          r[c] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + c * k + 2 * q0)));
        }
        simd::transpose8(r);  // r[j]: pair q0 + j of the 8 columns
        for (int j = 0; j < 8; ++j) _mm256_store_si256(out + (q0 + j) * 2 + half, r[j]);
      }
    }
  }
}

// Widens `rows` rows of codes a[r * k + k0 .. + 512) to int16 rows of 512.
void widen_rows(const std::int8_t* a, std::int64_t rows, std::int64_t k, std::int64_t k0, std::int16_t* out) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int8_t* source = a + r * k + k0;
    std::int16_t* target = out + r * kBlockK;
    for (std::int64_t c = 0; c < kBlockK; c += 16) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(target + c),
                         _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + c))));
    }
  }
}

// acc + p, summed in acc's own register. Written as the instruction because GCC sums the intrinsic
// into the product's register and copies the result back, a register move per product: with them
// the loop below issued 34 instructions for 8 products and ran at the front end's width (about 0.71
// cycles a product on Zen 3) instead of at the vector pipes' (about 0.63).
OMB_AVX2_INLINE __m256i add_in_place(__m256i acc, __m256i p) {
  asm("vpaddd %1, %0, %0" : "+x"(acc) : "x"(p));
  return acc;
}

// kRows rows by 16 columns over one K block: the int32 sums at `sums` (row stride 128) plus the
// products of the packed group `w` and the widened rows `a[0..kRows)`.
template <int kRows>
OMB_AVX2_INLINE void micro_tile(const __m256i* w, const std::int16_t* const* a, std::int32_t* sums) {
  __m256i acc[kRows][2];
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i) {
    acc[i][0] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i * kTileColumns));
    acc[i][1] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i * kTileColumns + 8));
  }
  const std::int32_t* rows[kRows];
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i) rows[i] = reinterpret_cast<const std::int32_t*>(a[i]);
  for (std::int64_t q = 0; q < kPairs; ++q) {
    const __m256i w0 = _mm256_load_si256(w + 2 * q);
    const __m256i w1 = _mm256_load_si256(w + 2 * q + 1);
#pragma GCC unroll 8
    for (int i = 0; i < kRows; ++i) {
      std::int32_t pair;
      std::memcpy(&pair, rows[i] + q, sizeof pair);
      const __m256i av = _mm256_set1_epi32(pair);
      acc[i][0] = add_in_place(acc[i][0], _mm256_madd_epi16(w0, av));
      acc[i][1] = add_in_place(acc[i][1], _mm256_madd_epi16(w1, av));
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i * kTileColumns), acc[i][0]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i * kTileColumns + 8), acc[i][1]);
  }
}

// The epilogue of 8 sums of one row: acc * a_scale * w_scale rounded to BF16, plus the bias, then
// (with a GELU table) the table's GELU, as BF16 bits in 32-bit lanes; the portable epilogue's steps.
OMB_AVX2_INLINE __m256i epilogue8(__m256i acc, __m256 a_scale, const float* w_scales, const std::uint16_t* bias,
                                  const std::uint16_t* gelu) {
  __m256 v = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(acc), a_scale), _mm256_loadu_ps(w_scales));
  v = _mm256_add_ps(simd::bf16_rounded(v), simd::bf16_load(bias));
  __m256i bits = simd::bf16_bits(v);
  if (gelu != nullptr) {
    bits = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(gelu), bits, 2),
                            _mm256_set1_epi32(0xFFFF));
  }
  return bits;
}

}  // namespace

float quantize_avx2(const std::uint16_t* values, std::int8_t* codes, std::int64_t k) {
  __m256i magnitude = _mm256_setzero_si256();  // BF16 magnitudes order like their bits
  __m256i not_finite = _mm256_setzero_si256();
  const __m256i abs_mask = _mm256_set1_epi32(0x7FFF);
  const __m256i exponent = _mm256_set1_epi32(0x7F80);
  for (std::int64_t i = 0; i < k; i += 8) {
    const __m256i bits = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i)));
    magnitude = _mm256_max_epu32(magnitude, _mm256_and_si256(bits, abs_mask));
    not_finite = _mm256_or_si256(not_finite, _mm256_cmpeq_epi32(_mm256_and_si256(bits, exponent), exponent));
  }
  if (!_mm256_testz_si256(not_finite, not_finite)) {
    std::memset(codes, 0, static_cast<std::size_t>(k));
    return std::nanf("");
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), magnitude);
  std::uint32_t largest = 0;
  for (const std::uint32_t lane : lanes) largest = lane > largest ? lane : largest;
  const float maximum = bf16_widen(static_cast<std::uint16_t>(largest));
  const float scale = maximum == 0.0f ? 1.0f : maximum / 127.0f;
  const __m256 s = _mm256_set1_ps(scale);
  const __m256 hi = _mm256_set1_ps(127.0f), lo = _mm256_set1_ps(-127.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (std::int64_t i = 0; i < k; i += 32) {
    __m256i q[4];
    for (int j = 0; j < 4; ++j) {
      const __m256 v = simd::bf16_load(values + i + 8 * j);
      __m256 r = _mm256_round_ps(_mm256_div_ps(v, s), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      r = _mm256_min_ps(hi, _mm256_max_ps(lo, r));
      q[j] = _mm256_cvtps_epi32(r);
    }
    // Within [-127, 127] the saturating packs are exact; they interleave 128-bit halves, which the
    // final permutation puts back in order.
    const __m256i words = _mm256_packs_epi32(q[0], q[1]);
    const __m256i words2 = _mm256_packs_epi32(q[2], q[3]);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(words, words2), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + i), bytes);
  }
  return scale;
}

void gemm_tile_avx2(const GemmArguments& g, std::int64_t row0, std::int64_t rows, std::int64_t col0) {
  const std::int64_t k = g.k;
  // The calling thread's scratch: the packed block, the widened rows, then the rows x 128 sums.
  const std::size_t packed_bytes = static_cast<std::size_t>(kTileColumns * kBlockK) * sizeof(std::int16_t);
  const std::size_t rows_bytes = static_cast<std::size_t>(rows * kBlockK) * sizeof(std::int16_t);
  const std::size_t sums_bytes = static_cast<std::size_t>(rows * kTileColumns) * sizeof(std::int32_t);
  auto* scratch = static_cast<std::uint8_t*>(omb::thread_scratch(packed_bytes + rows_bytes + sums_bytes));
  auto* packed = reinterpret_cast<__m256i*>(scratch);
  auto* widened = reinterpret_cast<std::int16_t*>(scratch + packed_bytes);
  auto* sums = reinterpret_cast<std::int32_t*>(scratch + packed_bytes + rows_bytes);
  std::memset(sums, 0, sums_bytes);
  const std::int8_t* a0 = g.a + row0 * k;

  for (std::int64_t k0 = 0; k0 < k; k0 += kBlockK) {
    pack_weights(g, col0, k0, packed);
    widen_rows(a0, rows, k, k0, widened);
    for (std::int64_t group = 0; group < kGroups; ++group) {
      const __m256i* w = packed + group * kPairs * 2;
      for (std::int64_t r = 0; r < rows; r += kMicroRows) {
        const std::int64_t count = rows - r < kMicroRows ? rows - r : kMicroRows;
        const std::int16_t* a[kMicroRows];
        for (std::int64_t i = 0; i < kMicroRows; ++i) a[i] = widened + (r + (i < count ? i : count - 1)) * kBlockK;
        std::int32_t* out = sums + r * kTileColumns + group * kGroupColumns;
        switch (count) {
          case 4: micro_tile<4>(w, a, out); break;
          case 3: micro_tile<3>(w, a, out); break;
          case 2: micro_tile<2>(w, a, out); break;
          default: micro_tile<1>(w, a, out); break;
        }
      }
    }
  }

  const std::uint16_t* gelu = g.gelu ? gelu_table() : nullptr;
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int64_t i = row0 + r;
    const __m256 a_scale = _mm256_set1_ps(g.a_scales[i]);
    std::uint16_t* out = g.out + i * static_cast<std::int64_t>(g.n) + col0;
    for (std::int64_t c = 0; c < kTileColumns; c += 8) {
      const __m256i acc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + r * kTileColumns + c));
      const __m256i bits = epilogue8(acc, a_scale, g.w_scales + col0 + c, g.bias + col0 + c, gelu);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), simd::pack_low_halves(bits));
    }
  }
}

}  // namespace bx::detail::convrot::forms
#endif
