// The INT8 ConvRot kernel bodies: row rotation and quantisation, and the W8A8 output tile with its
// dequantise / bias / GELU epilogue. This file holds the portable form, the epilogue and GELU table
// every form shares, and the dispatch to the form the processor choice names (AVX2 in
// convrot_kernels_avx2.cpp, AVX-512 in convrot_kernels_avx512.cpp). Compiled without multiply-add
// contraction: the epilogue's roundings are fixed.
#include "native/braxen/layers/convrot_kernels.h"

#include "native/braxen/layers/convrot_kernels_forms.h"
#include "native/braxen/layers/hadamard.h"
#include "native/common/float16.h"
#include "native/platform/cpu_form.h"

#include <c10/util/BFloat16.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace bx::detail::convrot {
namespace {

constexpr std::int64_t kGroup = 256;

namespace cpu = omb::platform::cpu;

// The VNNI tile needs AVX-512 VNNI besides the AVX-512 form.
bool vnni_runs() {
  static const bool supported = cpu::processor_has(cpu::Extension::avx512_vnni);
  return supported && cpu::use(cpu::Form::avx512);
}

bool bf16_not_finite(std::uint16_t bits) { return (bits & 0x7F80u) == 0x7F80u; }

// ---- quantisation -------------------------------------------------------------------------------

float quantize_portable(const std::uint16_t* values, std::int8_t* codes, std::int64_t k) {
  float maximum = 0.0f;
  bool finite = true;
  for (std::int64_t i = 0; i < k; ++i) {
    if (bf16_not_finite(values[i])) finite = false;
    maximum = std::max(maximum, std::fabs(bf16_widen(values[i])));
  }
  if (!finite) {
    std::memset(codes, 0, static_cast<std::size_t>(k));
    return std::nanf("");
  }
  const float scale = maximum == 0.0f ? 1.0f : maximum / 127.0f;
  for (std::int64_t i = 0; i < k; ++i) {
    const float q = std::rint(bf16_widen(values[i]) / scale);
    codes[i] = static_cast<std::int8_t>(std::min(127.0f, std::max(-127.0f, q)));
  }
  return scale;
}

// ---- GEMM ---------------------------------------------------------------------------------------

std::uint16_t round_bf16(float v) { return bf16_from_float(v); }

// The tanh GELU of the BF16 value `x_bits`, before the output's rounding.
float gelu_of_bf16(std::uint16_t x_bits) {
  const float x = bf16_widen(x_bits);
  const float inner = 0.7978845608028654f * (x + 0.044715f * (x * x * x));
  return 0.5f * x * (1.0f + std::tanh(std::min(10.0f, std::max(-10.0f, inner))));
}

void gemm_tile_portable(const GemmArguments& g, std::int64_t row0, std::int64_t rows, std::int64_t col0) {
  for (std::int64_t i = row0; i < row0 + rows; ++i) {
    const std::int8_t* a = g.a + i * g.k;
    for (std::int64_t j = col0; j < col0 + kTileColumns; ++j) {
      const std::int8_t* w = g.w + j * g.k;
      std::int32_t acc = 0;
      for (std::int64_t c = 0; c < g.k; ++c) acc += static_cast<std::int32_t>(a[c]) * w[c];
      g.out[i * g.n + j] = round_bf16(epilogue(acc, g.a_scales[i], g.w_scales[j], g.bias[j], g.gelu));
    }
  }
}

}  // namespace

namespace forms {

// The epilogue's GELU depends only on the 16 bits of its BF16 input: the vector tiles look its
// output up in this table, built once with the scalar formula (so the bits are the same).
const std::uint16_t* gelu_table() {
  static const std::vector<std::uint16_t> table = [] {
    std::vector<std::uint16_t> t(65536 + 2, 0);
    for (std::uint32_t x = 0; x < 65536; ++x) t[x] = round_bf16(gelu_of_bf16(static_cast<std::uint16_t>(x)));
    return t;
  }();
  return table.data();
}

}  // namespace forms

float epilogue(std::int32_t acc, float a_scale, float w_scale, std::uint16_t bias, bool gelu) {
  float v = static_cast<float>(acc) * a_scale * w_scale;
  v = bf16_widen(bf16_from_float(v));
  v += bf16_widen(bias);
  if (gelu) v = gelu_of_bf16(bf16_from_float(v));
  return v;
}

float rotate_quantize_row(const std::uint16_t* input, std::int8_t* codes, std::uint16_t* scratch,
                          std::int64_t k) {
  hadamard_rotate_bf16(reinterpret_cast<const c10::BFloat16*>(input), reinterpret_cast<c10::BFloat16*>(scratch),
                       k / kGroup);
#if defined(__x86_64__)
  if (cpu::use(cpu::Form::avx512)) return forms::quantize_avx512(scratch, codes, k);
  if (cpu::use(cpu::Form::avx2)) return forms::quantize_avx2(scratch, codes, k);
#endif
  return quantize_portable(scratch, codes, k);
}

void gemm_tile(const GemmArguments& args, std::int64_t row0, std::int64_t tile_rows, std::int64_t col0) {
  const std::int64_t rows = std::min<std::int64_t>(tile_rows, static_cast<std::int64_t>(args.m) - row0);
  if (rows <= 0) return;
#if defined(__x86_64__)
  if (vnni_runs()) return forms::gemm_tile_avx512_vnni(args, row0, rows, col0);
  if (cpu::use(cpu::Form::avx2)) return forms::gemm_tile_avx2(args, row0, rows, col0);
#endif
  gemm_tile_portable(args, row0, rows, col0);
}

}  // namespace bx::detail::convrot
