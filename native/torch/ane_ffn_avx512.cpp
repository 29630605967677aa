// The FFN probe pack in AVX-512 (see ane_ffn_forms.h): tiles of 16 rows x 16 channels, masked loads
// of the rows (nothing past a row's last channel is read), a transpose, and the processor's
// float-to-half conversion rounding to nearest even (the written-out rounding's result for every
// finite value that fits; every value that could differ is refused first). Compiled for AVX-512 F,
// BW, VL and DQ; entered only on processors that run them.
#include "native/torch/ane_ffn_forms.h"

#include "native/common/avx512.h"

#include <immintrin.h>

#include <cstddef>

namespace omb::torch_backend::ffn_probe_forms {

bool pack_rows_avx512(const float* x, int hidden, int offset, int n, int bucket, std::uint16_t* r) {
  const __m512 limit = _mm512_set1_ps(65520.0f);  // the smallest magnitude that rounds to infinity
  __mmask16 bad = 0;
  for (int i0 = 0; i0 < n; i0 += 16) {
    const int m = n - i0 < 16 ? n - i0 : 16;
    const __mmask16 row_mask = simd::low_mask16(m);
    for (int c0 = 0; c0 < hidden; c0 += 16) {
      const int w = hidden - c0 < 16 ? hidden - c0 : 16;
      const __mmask16 channel_mask = simd::low_mask16(w);
      __m512i tile[16];
      for (int j = 0; j < 16; ++j) {
        if (j >= m) {
          tile[j] = _mm512_setzero_si512();
          continue;
        }
        const float* row = x + static_cast<std::size_t>(offset + i0 + j) * hidden + c0;
        const __m512 v = _mm512_maskz_loadu_ps(channel_mask, row);
        bad |= _mm512_cmp_ps_mask(_mm512_abs_ps(v), limit, _CMP_NLT_UQ);  // also NaN
        tile[j] = _mm512_castps_si512(v);
      }
      __m256i halves[16];
      simd::transpose_to_half16(tile, halves);
      for (int c = 0; c < w; ++c)
        _mm256_mask_storeu_epi16(r + static_cast<std::size_t>(c0 + c) * bucket + i0, row_mask, halves[c]);
    }
  }
  return bad == 0;
}

}  // namespace omb::torch_backend::ffn_probe_forms
