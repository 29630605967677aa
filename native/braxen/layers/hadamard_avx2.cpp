// The AVX2 form of the Hadamard rotation: the 256 values of a group in 32 vectors of 8. The stride-1
// stage permutes inside each group of four lanes, the stride-4 stage combines the two 128-bit halves
// of a pair of vectors, the stride-16 and stride-64 stages combine whole vectors; every stage makes
// the additions and subtractions of the portable butterfly (up to the order of a sum's operands and
// the sign of a difference, both exact), so the bits are the portable form's. Compiled for AVX2, FMA
// and F16C without multiply-add contraction; entered only on processors that run it. Stateless; any
// thread.
#include "native/braxen/layers/hadamard_forms.h"

#if defined(__x86_64__)
#include <type_traits>

#include "native/common/avx2.h"

namespace bx::detail::hadamard_forms {
namespace {

namespace simd = omb::simd::avx2;

constexpr std::int64_t kGroup = 256;
constexpr int kVectors = 32;
constexpr float kScale = 0.0625f;

template <typename T>
OMB_AVX2_INLINE __m256 load8(const T* p) {
  if constexpr (std::is_same_v<T, float>) {
    return _mm256_loadu_ps(p);
  } else if constexpr (std::is_same_v<T, c10::BFloat16>) {
    return simd::bf16_load(p);
  } else {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
}

template <typename T>
OMB_AVX2_INLINE void store8(T* p, __m256 v) {
  if constexpr (std::is_same_v<T, float>) {
    _mm256_storeu_ps(p, v);
  } else if constexpr (std::is_same_v<T, c10::BFloat16>) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), simd::pack_low_halves(simd::bf16_bits(v)));
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
}

// The butterfly of four vectors, lane by lane.
OMB_AVX2_INLINE void butterfly4(__m256& a0, __m256& a1, __m256& a2, __m256& a3) {
  const __m256 s01 = _mm256_add_ps(a0, a1), d01 = _mm256_sub_ps(a0, a1);
  const __m256 s23 = _mm256_add_ps(a2, a3), d23 = _mm256_sub_ps(a2, a3);
  a0 = _mm256_add_ps(s01, d23);
  a1 = _mm256_sub_ps(s01, d23);
  a2 = _mm256_add_ps(s23, d01);
  a3 = _mm256_sub_ps(s23, d01);
}

// Stride 1, inside each group of four lanes: with y the pairs swapped, sum = v + y holds
// (s01, s01, s23, s23) and diff = v - y holds (d01, -d01, d23, -d23); sum plus diff with its halves
// swapped is (s01 + d23, s01 - d23, s23 + d01, s23 - d01).
OMB_AVX2_INLINE __m256 butterfly_lanes(__m256 v) {
  const __m256 y = _mm256_permute_ps(v, 0xB1);
  const __m256 sum = _mm256_add_ps(v, y), diff = _mm256_sub_ps(v, y);
  return _mm256_add_ps(sum, _mm256_permute_ps(diff, 0x4E));
}

// Stride 4 over 16 values held as lo = (a0 | a1) and hi = (a2 | a3), four values a half: with the
// halves swapped, s = (s01 | s01), d = (d01 | -d01), t = (s23 | s23), e = (d23 | -d23); then
// s + e = (y0 | y1) and t + d = (y2 | y3).
OMB_AVX2_INLINE void butterfly_halves(__m256& lo, __m256& hi) {
  const __m256 lo_swapped = _mm256_permute2f128_ps(lo, lo, 0x01);
  const __m256 hi_swapped = _mm256_permute2f128_ps(hi, hi, 0x01);
  const __m256 s = _mm256_add_ps(lo, lo_swapped), d = _mm256_sub_ps(lo, lo_swapped);
  const __m256 t = _mm256_add_ps(hi, hi_swapped), e = _mm256_sub_ps(hi, hi_swapped);
  lo = _mm256_add_ps(s, e);
  hi = _mm256_add_ps(t, d);
}

template <typename T>
void rotate_groups(const T* in, T* out, std::int64_t groups) {
  const __m256 scale = _mm256_set1_ps(kScale);
  for (std::int64_t g = 0; g < groups; ++g) {
    __m256 v[kVectors];
    for (int i = 0; i < kVectors; ++i) v[i] = butterfly_lanes(load8(in + g * kGroup + 8 * i));
    for (int i = 0; i < kVectors; i += 2) butterfly_halves(v[i], v[i + 1]);
    for (int base = 0; base < kVectors; base += 8) {
      for (int j = 0; j < 2; ++j) butterfly4(v[base + j], v[base + j + 2], v[base + j + 4], v[base + j + 6]);
    }
    for (int j = 0; j < 8; ++j) butterfly4(v[j], v[j + 8], v[j + 16], v[j + 24]);
    for (int i = 0; i < kVectors; ++i) store8(out + g * kGroup + 8 * i, _mm256_mul_ps(v[i], scale));
  }
}

}  // namespace

void rotate_avx2(const float* in, float* out, std::int64_t groups) { rotate_groups(in, out, groups); }
void rotate_avx2(const c10::BFloat16* in, c10::BFloat16* out, std::int64_t groups) {
  rotate_groups(in, out, groups);
}
void rotate_avx2(const c10::Half* in, c10::Half* out, std::int64_t groups) { rotate_groups(in, out, groups); }

}  // namespace bx::detail::hadamard_forms
#endif
