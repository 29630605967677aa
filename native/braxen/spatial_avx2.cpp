// The spatial blend's AVX2 form (see spatial_forms.h), compiled for AVX2, FMA and F16C without
// contraction: the only fused multiply-adds are the written-out ones. Entered only when the
// processor runs AVX2 and FMA. 16 values a step in two vectors; the segment's last values through
// a 16-byte copy of each term's bytes and masked loads of its weights, so none is left to a scalar
// loop and nothing past the segment is read or written.
#include "native/braxen/spatial_forms.h"

#include <immintrin.h>

namespace bx::spatial::forms {
namespace {

// Adds one term's part to the sums of 16 values: its bytes `raw` times its row weight `wy`, times
// its column weights w[0], w[1] unless w is null (weight 1).
inline void add_term(__m128i raw, __m256 wy, const __m256* w, __m256& lo, __m256& hi) {
  const __m256 b0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(raw));
  const __m256 b1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(raw, 8)));
  if (w == nullptr) {
    lo = _mm256_fmadd_ps(wy, b0, lo);
    hi = _mm256_fmadd_ps(wy, b1, hi);
  } else {
    lo = _mm256_fmadd_ps(_mm256_mul_ps(wy, w[0]), b0, lo);
    hi = _mm256_fmadd_ps(_mm256_mul_ps(wy, w[1]), b1, hi);
  }
}

// The sums of values k .. k + 15 (bytes per term from `load`), two vectors.
template <typename LoadBytes, typename LoadWeights>
inline void sums16(const RowTerm* terms, int n, LoadBytes load, LoadWeights weights, __m256& lo, __m256& hi) {
  lo = _mm256_setzero_ps();
  hi = _mm256_setzero_ps();
  for (int j = 0; j < n; ++j) {
    const RowTerm& t = terms[j];
    __m256 w[2];
    if (t.weights != nullptr) weights(t, w[0], w[1]);
    add_term(load(t), _mm256_set1_ps(t.row_weight), t.weights != nullptr ? w : nullptr, lo, hi);
  }
}

// 16 sums rounded to bytes.
inline __m128i rounded16(__m256 lo, __m256 hi) {
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 top = _mm256_set1_ps(255.0f);
  const __m256i i0 = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_add_ps(lo, half), zero), top));
  const __m256i i1 = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_add_ps(hi, half), zero), top));
  const __m128i w0 = _mm_packus_epi32(_mm256_castsi256_si128(i0), _mm256_extracti128_si256(i0, 1));
  const __m128i w1 = _mm_packus_epi32(_mm256_castsi256_si128(i1), _mm256_extracti128_si256(i1, 1));
  return _mm_packus_epi16(w0, w1);
}

// Lane mask of the first `count` of eight lanes.
inline __m256i first_lanes(int count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Bytes 0 .. 16 m - 1 of a segment of N terms (m the whole steps): the terms' pointers and row
// weights held in registers across the steps, the same operations in the same order as sums16.
template <int N>
int blend_bytes(const RowTerm* terms, int count, std::uint8_t* out) {
  const std::uint8_t* bytes[N];
  const float* weights[N];
  __m256 wy[N];
  for (int j = 0; j < N; ++j) {
    bytes[j] = terms[j].bytes;
    weights[j] = terms[j].weights;
    wy[j] = _mm256_set1_ps(terms[j].row_weight);
  }
  int k = 0;
  for (; k + 16 <= count; k += 16) {
    __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
    for (int j = 0; j < N; ++j) {
      __m256 w[2];
      if (weights[j] != nullptr) w[0] = _mm256_loadu_ps(weights[j] + k), w[1] = _mm256_loadu_ps(weights[j] + k + 8);
      add_term(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes[j] + k)), wy[j],
               weights[j] != nullptr ? w : nullptr, lo, hi);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), rounded16(lo, hi));
  }
  return k;
}

}  // namespace

void blend_segment_avx2(const RowTerm* terms, int n, int count, std::uint8_t* out, float* canvas) {
  int k = 0;
  // Rounded bytes of the usual segments (two tiles across a seam, four at a corner) run with their
  // terms unrolled; the rest, and the canvas values, through the loop over the terms.
  if (canvas == nullptr && n == 2) k = blend_bytes<2>(terms, count, out);
  if (canvas == nullptr && n == 4) k = blend_bytes<4>(terms, count, out);
  for (; k + 16 <= count; k += 16) {
    __m256 lo, hi;
    sums16(
        terms, n, [k](const RowTerm& t) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.bytes + k)); },
        [k](const RowTerm& t, __m256& w0, __m256& w1) {
          w0 = _mm256_loadu_ps(t.weights + k);
          w1 = _mm256_loadu_ps(t.weights + k + 8);
        },
        lo, hi);
    if (canvas != nullptr) {
      _mm256_storeu_ps(canvas + k, lo);
      _mm256_storeu_ps(canvas + k + 8, hi);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), rounded16(lo, hi));
    }
  }
  const int rest = count - k;
  if (rest == 0) return;
  const __m256i mask0 = first_lanes(rest), mask1 = first_lanes(rest - 8);
  __m256 lo, hi;
  sums16(
      terms, n,
      [k, rest](const RowTerm& t) {
        alignas(16) std::uint8_t bytes[16] = {};
        for (int i = 0; i < rest; ++i) bytes[i] = t.bytes[k + i];
        return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
      },
      [k, mask0, mask1](const RowTerm& t, __m256& w0, __m256& w1) {
        w0 = _mm256_maskload_ps(t.weights + k, mask0);
        w1 = _mm256_maskload_ps(t.weights + k + 8, mask1);
      },
      lo, hi);
  if (canvas != nullptr) {
    _mm256_maskstore_ps(canvas + k, mask0, lo);
    _mm256_maskstore_ps(canvas + k + 8, mask1, hi);
  } else {
    alignas(16) std::uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), rounded16(lo, hi));
    for (int i = 0; i < rest; ++i) out[k + i] = bytes[i];
  }
}

}  // namespace bx::spatial::forms
