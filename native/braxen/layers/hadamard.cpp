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
// Forms: portable (plain loops, here), AVX2 (hadamard_avx2.cpp) and AVX-512 (hadamard_avx512.cpp),
// chosen by the process-wide kernel form (native/platform/cpu_form.h). Rows are spread over
// libtorch's intra-op threads.
#include "native/braxen/layers/hadamard.h"

#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <type_traits>

#include "native/braxen/layers/hadamard_forms.h"
#include "native/platform/cpu_form.h"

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

// The form the processor choice names (the portable one where no other runs).
template <typename T>
void rotate_groups(const T* in, T* out, std::int64_t groups) {
#if defined(__x86_64__)
  namespace cpu = omb::platform::cpu;
  if (cpu::use(cpu::Form::avx512)) return hadamard_forms::rotate_avx512(in, out, groups);
  if (cpu::use(cpu::Form::avx2)) return hadamard_forms::rotate_avx2(in, out, groups);
#endif
  rotate_groups_portable(in, out, groups);
}

template <typename T>
void rotate_typed(const at::Tensor& in, at::Tensor& out) {
  const T* source = static_cast<const T*>(in.data_ptr());
  T* target = static_cast<T*>(out.data_ptr());
  const std::int64_t groups = in.numel() / kGroup;
  at::parallel_for(0, groups, 16, [&](std::int64_t begin, std::int64_t end) {
    rotate_groups(source + begin * kGroup, target + begin * kGroup, end - begin);
  });
}

}  // namespace

const at::Tensor& hadamard_matrix() {
  static const at::Tensor matrix = build_matrix();
  return matrix;
}

at::Tensor hadamard_rotate(const at::Tensor& x) {
  TORCH_CHECK(x.dim() >= 1 && x.size(-1) % kGroup == 0,
              "Hadamard rotation needs a last size that is a multiple of 256");
  const at::ScalarType type = x.scalar_type();
  if (type != at::kBFloat16 && type != at::kHalf && type != at::kFloat) {
    return hadamard_rotate_reference(x);
  }
  const at::Tensor in = x.contiguous();
  at::Tensor out = at::empty(x.sizes(), x.options().memory_format(at::MemoryFormat::Contiguous));
  if (type == at::kBFloat16) {
    rotate_typed<c10::BFloat16>(in, out);
  } else if (type == at::kHalf) {
    rotate_typed<c10::Half>(in, out);
  } else {
    rotate_typed<float>(in, out);
  }
  return out;
}

void hadamard_rotate_bf16(const c10::BFloat16* in, c10::BFloat16* out, std::int64_t groups) {
  rotate_groups(in, out, groups);
}

at::Tensor hadamard_rotate_reference(const at::Tensor& x) {
  const at::Tensor h = hadamard_matrix().to(x.device());
  return at::matmul(x.reshape({-1, kGroup}).to(at::kFloat), h)
      .reshape(x.sizes())
      .to(x.scalar_type());
}

}  // namespace bx::detail
