// The Hadamard matrix and the fast rotation.
//
// With the index i of a group written in base 4 as digits (d3 d2 d1 d0), H[i][j] is the product of
// H4[di][dj] over the four digits, so the rotation is H4 applied along each digit in turn: the
// butterflies of stride 1, 4, 16 and 64, always in that order (each stage rounds, so every kernel
// keeps the order and the formulas and gives the same bits). One butterfly of a0..a3 is
//   s01 = a0 + a1, d01 = a0 - a1, s23 = a2 + a3, d23 = a2 - a3,
//   y0 = s01 + d23, y1 = s01 - d23, y2 = s23 + d01, y3 = s23 - d01,
// which is (a0, a1, a2, a3) times H4. The final scaling by 1/16 is exact.
//
// Kernels: portable (plain loops) and avx512 (the 256 values of a group in 16 vectors; the stride-1
// and stride-4 stages permute inside the vectors, the others combine whole vectors). Rows are
// spread over libtorch's intra-op threads.
#include "native/braxen/layers/hadamard.h"

#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <type_traits>

#include "native/common/avx512.h"

namespace bx::detail {
namespace {

constexpr std::int64_t kGroup = kHadamardSize;
constexpr float kScale = 0.0625f;

at::Tensor build_matrix() {
  const float h4[4][4] = {{1, 1, 1, -1}, {1, 1, -1, 1}, {1, -1, 1, 1}, {-1, 1, 1, 1}};
  const at::Tensor four = at::from_blob(const_cast<float*>(&h4[0][0]), {4, 4}, at::kFloat).clone();
  at::Tensor h = at::kron(at::kron(at::kron(four, four), four), four) * kScale;
  return h.contiguous();
}

// ---- portable kernel ----------------------------------------------------------------------------

void butterflies_portable(float* v) {
  for (std::int64_t stride = 1; stride < kGroup; stride *= 4) {
    for (std::int64_t base = 0; base < kGroup; base += 4 * stride) {
      for (std::int64_t j = 0; j < stride; ++j) {
        float* p = v + base + j;
        const float a0 = p[0], a1 = p[stride], a2 = p[2 * stride], a3 = p[3 * stride];
        const float s01 = a0 + a1, d01 = a0 - a1, s23 = a2 + a3, d23 = a2 - a3;
        p[0] = s01 + d23;
        p[stride] = s01 - d23;
        p[2 * stride] = s23 + d01;
        p[3 * stride] = s23 - d01;
      }
    }
  }
  for (std::int64_t i = 0; i < kGroup; ++i) v[i] *= kScale;
}

template <typename T>
void rotate_groups_portable(const T* in, T* out, std::int64_t groups) {
  float v[kGroup];
  for (std::int64_t g = 0; g < groups; ++g) {
    for (std::int64_t i = 0; i < kGroup; ++i) v[i] = static_cast<float>(in[g * kGroup + i]);
    butterflies_portable(v);
    for (std::int64_t i = 0; i < kGroup; ++i) out[g * kGroup + i] = T(v[i]);
  }
}

// ---- AVX-512 kernel -----------------------------------------------------------------------------

#if defined(__x86_64__)
using omb::simd::avx512_supported;

template <typename T>
OMB_AVX512 inline __m512 load16(const T* p) {
  if constexpr (std::is_same_v<T, float>) {
    return _mm512_loadu_ps(p);
  } else if constexpr (std::is_same_v<T, c10::BFloat16>) {
    return omb::simd::bf16_load(p, 0xFFFF);
  } else {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
}

template <typename T>
OMB_AVX512 inline void store16(T* p, __m512 v) {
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
OMB_AVX512 inline void butterfly4(__m512& a0, __m512& a1, __m512& a2, __m512& a3) {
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
OMB_AVX512 inline __m512 butterfly_lanes(__m512 v) {
  const __m512 y = _mm512_permute_ps(v, 0xB1);
  const __m512 sum = _mm512_add_ps(v, y), diff = _mm512_sub_ps(v, y);
  return _mm512_add_ps(sum, _mm512_permute_ps(diff, 0x4E));
}
OMB_AVX512 inline __m512 butterfly_quarters(__m512 v) {
  const __m512 y = _mm512_shuffle_f32x4(v, v, 0xB1);
  const __m512 sum = _mm512_add_ps(v, y), diff = _mm512_sub_ps(v, y);
  return _mm512_add_ps(sum, _mm512_shuffle_f32x4(diff, diff, 0x4E));
}

template <typename T>
OMB_AVX512 void rotate_groups_avx512(const T* in, T* out, std::int64_t groups) {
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
#else
bool avx512_supported() { return false; }
template <typename T>
void rotate_groups_avx512(const T* in, T* out, std::int64_t groups) {
  rotate_groups_portable(in, out, groups);
}
#endif

HadamardKernel resolve(HadamardKernel kernel) {
  if (kernel != HadamardKernel::automatic) return kernel;
  static const HadamardKernel best =
      avx512_supported() ? HadamardKernel::avx512 : HadamardKernel::portable;
  return best;
}

template <typename T>
void rotate_typed(const at::Tensor& in, at::Tensor& out, HadamardKernel kernel) {
  const T* source = static_cast<const T*>(in.data_ptr());
  T* target = static_cast<T*>(out.data_ptr());
  const std::int64_t groups = in.numel() / kGroup;
  at::parallel_for(0, groups, 16, [&](std::int64_t begin, std::int64_t end) {
    if (kernel == HadamardKernel::avx512) {
      rotate_groups_avx512(source + begin * kGroup, target + begin * kGroup, end - begin);
    } else {
      rotate_groups_portable(source + begin * kGroup, target + begin * kGroup, end - begin);
    }
  });
}

}  // namespace

const at::Tensor& hadamard_matrix() {
  static const at::Tensor matrix = build_matrix();
  return matrix;
}

bool hadamard_kernel_available(HadamardKernel kernel) {
  return kernel != HadamardKernel::avx512 || avx512_supported();
}

at::Tensor hadamard_rotate(const at::Tensor& x, HadamardKernel kernel) {
  TORCH_CHECK(x.dim() >= 1 && x.size(-1) % kGroup == 0,
              "Hadamard rotation needs a last size that is a multiple of 256");
  kernel = resolve(kernel);
  TORCH_CHECK(hadamard_kernel_available(kernel), "Hadamard kernel not available on this processor");
  const at::ScalarType type = x.scalar_type();
  if (type != at::kBFloat16 && type != at::kHalf && type != at::kFloat) {
    return hadamard_rotate_reference(x);
  }
  const at::Tensor in = x.contiguous();
  at::Tensor out = at::empty(x.sizes(), x.options().memory_format(at::MemoryFormat::Contiguous));
  if (type == at::kBFloat16) {
    rotate_typed<c10::BFloat16>(in, out, kernel);
  } else if (type == at::kHalf) {
    rotate_typed<c10::Half>(in, out, kernel);
  } else {
    rotate_typed<float>(in, out, kernel);
  }
  return out;
}

void hadamard_rotate_bf16(const c10::BFloat16* in, c10::BFloat16* out, std::int64_t groups,
                          HadamardKernel kernel) {
  if (resolve(kernel) == HadamardKernel::avx512) {
    rotate_groups_avx512(in, out, groups);
  } else {
    rotate_groups_portable(in, out, groups);
  }
}

at::Tensor hadamard_rotate_reference(const at::Tensor& x) {
  const at::Tensor h = hadamard_matrix().to(x.device());
  return at::matmul(x.reshape({-1, kGroup}).to(at::kFloat), h)
      .reshape(x.sizes())
      .to(x.scalar_type());
}

}  // namespace bx::detail
