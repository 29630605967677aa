// The AVX-512 forms of the INT8 ConvRot kernel bodies: the row quantisation, and the W8A8 tile with
// AVX-512 VNNI. Compiled for AVX-512 (F, BW, VL, DQ) and its VNNI extension without
// multiply-add contraction; entered only on processors that run them.
//
// The VNNI tile multiplies with vpdpbusd, which takes one unsigned operand: the weights are flipped
// to unsigned (w ^ 0x80 = w + 128) as they are packed and 128 times each activation row's sum is
// taken off again, so the int32 sums are exactly those of the signed products. Per 512-column block
// the tile's 128 weight rows are packed as [8 column groups][128 column quads][16 columns][4 bytes],
// so one vector holds four consecutive columns of K for 16 output columns; the activation codes are
// read in place, four at a time broadcast to all 16 lanes. A micro tile keeps 6 rows by 64 columns of
// sums in registers over a K block.
#include "native/braxen/layers/convrot_kernels_forms.h"

#if defined(__x86_64__)
#include "native/common/avx512.h"
#include "native/common/float16.h"
#include "native/common/thread_scratch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bx::detail::convrot::forms {

float quantize_avx512(const std::uint16_t* values, std::int8_t* codes, std::int64_t k) {
  __m512i magnitude = _mm512_setzero_si512();  // BF16 magnitudes order like their bits
  __mmask16 not_finite = 0;
  const __m512i abs_mask = _mm512_set1_epi32(0x7FFF);
  const __m512i exponent = _mm512_set1_epi32(0x7F80);
  for (std::int64_t i = 0; i < k; i += 16) {
    const __m512i bits = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i)));
    const __m512i m = _mm512_and_si512(bits, abs_mask);
    magnitude = _mm512_max_epu32(magnitude, m);
    not_finite |= _mm512_cmpeq_epi32_mask(_mm512_and_si512(bits, exponent), exponent);
  }
  if (not_finite != 0) {
    std::memset(codes, 0, static_cast<std::size_t>(k));
    return std::nanf("");
  }
  const float maximum = bf16_widen(static_cast<std::uint16_t>(_mm512_reduce_max_epu32(magnitude)));
  const float scale = maximum == 0.0f ? 1.0f : maximum / 127.0f;
  const __m512 s = _mm512_set1_ps(scale);
  const __m512 hi = _mm512_set1_ps(127.0f), lo = _mm512_set1_ps(-127.0f);
  for (std::int64_t i = 0; i < k; i += 16) {
    const __m512 v = omb::simd::float_from_bf16_bits(
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i))));
    __m512 q = _mm512_roundscale_ps(_mm512_div_ps(v, s), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    q = _mm512_min_ps(hi, _mm512_max_ps(lo, q));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(q)));
  }
  return scale;
}

namespace {

// Packs W[col0 .. col0 + 128, k0 .. k0 + 512) flipped to unsigned (w ^ 0x80 = w + 128).
void pack_block(const GemmArguments& g, std::int64_t col0, std::int64_t k0, std::int32_t* packed) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int group = 0; group < 8; ++group) {
    std::int32_t* out = packed + group * (kBlockK / 4) * 16;
    for (int quad0 = 0; quad0 < kBlockK / 4; quad0 += 16) {
      __m512i r[16];
      for (int c = 0; c < 16; ++c) {
        r[c] = _mm512_loadu_si512(g.w + (col0 + group * 16 + c) * static_cast<std::int64_t>(g.k) + k0 + quad0 * 4);
      }
      omb::simd::transpose16(r);  // r[q] now holds quad quad0 + q of the 16 columns
      for (int q = 0; q < 16; ++q) _mm512_storeu_si512(out + (quad0 + q) * 16, _mm512_xor_si512(r[q], flip));
    }
  }
}

// The sum of each of `rows` rows of `k` codes (row stride k), times 128: what the flipped weights add.
void row_offsets(const std::int8_t* a, std::int64_t rows, std::int64_t k, std::int32_t* offsets) {
  const __m512i ones = _mm512_set1_epi8(1);
  for (std::int64_t r = 0; r < rows; ++r) {
    __m512i sum = _mm512_setzero_si512();
    for (std::int64_t c = 0; c < k; c += 64) sum = _mm512_dpbusd_epi32(sum, ones, _mm512_loadu_si512(a + r * k + c));
    offsets[r] = _mm512_reduce_add_epi32(sum) * 128;
  }
}

// acc += unsigned bytes of u times signed bytes of s, four at a time. Written as one instruction so
// that the compiler keeps every accumulator in its register.
OMB_ALWAYS_INLINE __m512i dpbusd(__m512i acc, __m512i u, __m512i s) {
  asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u), "v"(s));
  return acc;
}

constexpr int kMicroRows = 6;
constexpr int kMicroVectors = 4;  // 64 output columns

// kRows rows by 64 columns over one K block: the int32 sums in `tile` (row stride 128) plus the
// products of the packed unsigned weights `w` (four column groups of 16) and the signed codes of the
// rows `a[0..kRows)` (512 bytes each).
template <int kRows>
OMB_ALWAYS_INLINE void micro_tile(const std::int32_t* w, const std::int8_t* const* a,
                                  std::int32_t* tile) {
  constexpr std::int64_t kQuads = kBlockK / 4;
  __m512i acc[kRows][kMicroVectors];
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i) {
#pragma GCC unroll 4
    for (int v = 0; v < kMicroVectors; ++v) acc[i][v] = _mm512_loadu_si512(tile + i * kTileColumns + v * 16);
  }
  const std::int32_t* rows[kRows];
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i) rows[i] = reinterpret_cast<const std::int32_t*>(a[i]);
  for (std::int64_t q = 0; q < kQuads; ++q) {
    __m512i wv[kMicroVectors];
#pragma GCC unroll 4
    for (int v = 0; v < kMicroVectors; ++v) wv[v] = _mm512_loadu_si512(w + (v * kQuads + q) * 16);
#pragma GCC unroll 8
    for (int i = 0; i < kRows; ++i) {
      std::int32_t quad;
      std::memcpy(&quad, rows[i] + q, sizeof quad);
      const __m512i av = _mm512_set1_epi32(quad);
#pragma GCC unroll 4
      for (int v = 0; v < kMicroVectors; ++v) acc[i][v] = dpbusd(acc[i][v], wv[v], av);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i) {
#pragma GCC unroll 4
    for (int v = 0; v < kMicroVectors; ++v) _mm512_storeu_si512(tile + i * kTileColumns + v * 16, acc[i][v]);
  }
}

__m512 epilogue16(__m512i acc, float a_scale, const float* w_scales, const std::uint16_t* bias) {
  __m512 v = _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(acc), _mm512_set1_ps(a_scale)),
                           _mm512_loadu_ps(w_scales));
  v = omb::simd::float_from_bf16_bits(omb::simd::bf16_bits(v));
  const __m512 b = omb::simd::float_from_bf16_bits(
      _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bias))));
  return _mm512_add_ps(v, b);
}

}  // namespace

void gemm_tile_avx512_vnni(const GemmArguments& g, std::int64_t row0, std::int64_t rows,
                           std::int64_t col0) {
  const std::int64_t k = g.k;
  // The calling thread's scratch: 128 x 512 bytes of packed, unsigned weights, then rows x 128 sums.
  const std::size_t packed_bytes = static_cast<std::size_t>(kTileColumns * kBlockK);
  const std::size_t tile_bytes = static_cast<std::size_t>(rows * kTileColumns) * sizeof(std::int32_t);
  auto* scratch = static_cast<std::uint8_t*>(omb::thread_scratch(packed_bytes + tile_bytes));
  std::int32_t* packed = reinterpret_cast<std::int32_t*>(scratch);
  std::int32_t* tile = reinterpret_cast<std::int32_t*>(scratch + packed_bytes);
  std::memset(tile, 0, tile_bytes);
  const std::int8_t* a0 = g.a + row0 * k;

  for (std::int64_t k0 = 0; k0 < k; k0 += kBlockK) {
    pack_block(g, col0, k0, packed);
    // Each half of the packed block (32 KB) is reused by every row group while it is in L1.
    for (std::int64_t half = 0; half < 2; ++half) {
      const std::int32_t* w = packed + half * kMicroVectors * (kBlockK / 4) * 16;
      for (std::int64_t r = 0; r < rows; r += kMicroRows) {
        const std::int64_t count = std::min<std::int64_t>(kMicroRows, rows - r);
        const std::int8_t* a[kMicroRows];
        for (std::int64_t i = 0; i < kMicroRows; ++i) a[i] = a0 + (r + std::min(i, count - 1)) * k + k0;
        std::int32_t* out = tile + r * kTileColumns + half * 64;
        switch (count) {
          case 6: micro_tile<6>(w, a, out); break;
          case 5: micro_tile<5>(w, a, out); break;
          case 4: micro_tile<4>(w, a, out); break;
          case 3: micro_tile<3>(w, a, out); break;
          case 2: micro_tile<2>(w, a, out); break;
          default: micro_tile<1>(w, a, out); break;
        }
      }
    }
  }

  alignas(64) std::int32_t offsets[128];
  row_offsets(a0, rows, k, offsets);
  const std::uint16_t* gelu = g.gelu ? gelu_table() : nullptr;
  const __m512i low16 = _mm512_set1_epi32(0xFFFF);
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int64_t i = row0 + r;
    const float a_scale = g.a_scales[i];
    const __m512i offset = _mm512_set1_epi32(offsets[r]);
    std::uint16_t* out = g.out + i * static_cast<std::int64_t>(g.n) + col0;
    for (int group = 0; group < 8; ++group) {
      const __m512i acc = _mm512_sub_epi32(_mm512_loadu_si512(tile + r * kTileColumns + group * 16), offset);
      const __m512 v = epilogue16(acc, a_scale, g.w_scales + col0 + group * 16, g.bias + col0 + group * 16);
      __m512i bits = omb::simd::bf16_bits(v);
      if (gelu != nullptr) bits = _mm512_and_si512(_mm512_i32gather_epi32(bits, gelu, 2), low16);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + group * 16), _mm512_cvtepi32_epi16(bits));
    }
  }
}

}  // namespace bx::detail::convrot::forms
#endif
