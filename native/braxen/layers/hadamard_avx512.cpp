// The AVX-512 form of the Hadamard rotation: the 256 values of a group in 16 vectors; the stride-1
// and stride-4 stages permute inside the vectors, the others combine whole vectors. Compiled for
// AVX-512 (F, BW, VL, DQ) and without multiply-add contraction; entered only on processors that run
// it. Stateless; any thread.
#include "native/braxen/layers/hadamard_forms.h"

#if defined(__x86_64__)
#include <type_traits>

#include "native/common/avx512.h"

namespace bx::detail::hadamard_forms {
namespace {

constexpr std::int64_t kGroup = 256;
constexpr float kScale = 0.0625f;

template <typename T>
inline __m512 load16(const T* p) {
  if constexpr (std::is_same_v<T, float>) {
    return _mm512_loadu_ps(p);
  } else if constexpr (std::is_same_v<T, c10::BFloat16>) {
    return omb::simd::bf16_load(p, 0xFFFF);
  } else {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
}

template <typename T>
inline void store16(T* p, __m512 v) {
  if constexpr (std::is_same_v<T, float>) {
    _mm512_storeu_ps(p, v);
  } else if constexpr (std::is_same_v<T, c10::BFloat16>) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), omb::simd::bf16_round(v));
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
}

// The butterfly of four vectors, lane by lane.
inline void butterfly4(__m512& a0, __m512& a1, __m512& a2, __m512& a3) {
  const __m512 s01 = _mm512_add_ps(a0, a1), d01 = _mm512_sub_ps(a0, a1);
  const __m512 s23 = _mm512_add_ps(a2, a3), d23 = _mm512_sub_ps(a2, a3);
  a0 = _mm512_add_ps(s01, d23);
  a1 = _mm512_sub_ps(s01, d23);
  a2 = _mm512_add_ps(s23, d01);
  a3 = _mm512_sub_ps(s23, d01);
}

// The butterfly inside each group of four lanes (stride 1) or of four 128-bit quarters (stride 4).
// With y the pairs swapped, sum = v + y holds (s01, s01, s23, s23) and diff = v - y holds
// (d01, -d01, d23, -d23); sum plus diff with its halves swapped is (s01 + d23, s01 - d23,
// s23 + d01, s23 - d01): the same operations as the portable butterfly.
inline __m512 butterfly_lanes(__m512 v) {
  const __m512 y = _mm512_permute_ps(v, 0xB1);
  const __m512 sum = _mm512_add_ps(v, y), diff = _mm512_sub_ps(v, y);
  return _mm512_add_ps(sum, _mm512_permute_ps(diff, 0x4E));
}
inline __m512 butterfly_quarters(__m512 v) {
  const __m512 y = _mm512_shuffle_f32x4(v, v, 0xB1);
  const __m512 sum = _mm512_add_ps(v, y), diff = _mm512_sub_ps(v, y);
  return _mm512_add_ps(sum, _mm512_shuffle_f32x4(diff, diff, 0x4E));
}

template <typename T>
void rotate_groups(const T* in, T* out, std::int64_t groups) {
  const __m512 scale = _mm512_set1_ps(kScale);
  for (std::int64_t g = 0; g < groups; ++g) {
    __m512 v[16];
    for (int i = 0; i < 16; ++i) {
      v[i] = butterfly_quarters(butterfly_lanes(load16(in + g * kGroup + 16 * i)));
    }
    for (int base = 0; base < 16; base += 4)
      butterfly4(v[base], v[base + 1], v[base + 2], v[base + 3]);
    for (int j = 0; j < 4; ++j) butterfly4(v[j], v[j + 4], v[j + 8], v[j + 12]);
    for (int i = 0; i < 16; ++i) store16(out + g * kGroup + 16 * i, _mm512_mul_ps(v[i], scale));
  }
}

}  // namespace

void rotate_avx512(const float* in, float* out, std::int64_t groups) { rotate_groups(in, out, groups); }
void rotate_avx512(const c10::BFloat16* in, c10::BFloat16* out, std::int64_t groups) {
  rotate_groups(in, out, groups);
}
void rotate_avx512(const c10::Half* in, c10::Half* out, std::int64_t groups) {
  rotate_groups(in, out, groups);
}

}  // namespace bx::detail::hadamard_forms
#endif
