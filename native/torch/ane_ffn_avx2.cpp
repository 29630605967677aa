// The FFN probe pack in AVX2 and F16C (see ane_ffn_forms.h): tiles of 16 rows x 16 channels, each
// row converted to half by the processor (nearest even; subnormals and the edge of overflow as the
// written-out rounding gives them, every value that could differ is refused first), then a 16 x 16
// transpose of the halves. Loads past a row's last channel are masked, so nothing past the
// activation is read. Entered only when the processor runs AVX2 and F16C.
#include "native/torch/ane_ffn_forms.h"

#include "native/common/avx2_transpose.h"

#include <immintrin.h>

#include <cstddef>

namespace omb::torch_backend::ffn_probe_forms {
namespace {

constexpr int kTile = 16;
// Rows go in blocks of kBlockRows, whose tiles of one 16-channel column follow each other: every
// output line is written kBlockRows x 2 bytes at a time, every row read a cache line at a time.
constexpr int kBlockRows = 64;

// Lane mask of the first `count` of eight lanes.
inline __m256i first_lanes(int count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace

bool pack_rows_avx2(const float* x, int hidden, int offset, int n, int bucket, std::uint16_t* r) {
  const __m256 limit = _mm256_set1_ps(65520.0f);  // the smallest magnitude that rounds to infinity
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 bad = _mm256_setzero_ps();
  for (int b0 = 0; b0 < n; b0 += kBlockRows) {
    const int b1 = n - b0 < kBlockRows ? n : b0 + kBlockRows;
    for (int c0 = 0; c0 < hidden; c0 += kTile) {
      const int w = hidden - c0 < kTile ? hidden - c0 : kTile;
      const __m256i mask0 = first_lanes(w), mask1 = first_lanes(w - 8);
      for (int i0 = b0; i0 < b1; i0 += kTile) {
        const int m = b1 - i0 < kTile ? b1 - i0 : kTile;
        __m256i tile[kTile];
        for (int j = 0; j < kTile; ++j) {
          if (j >= m) {
            tile[j] = _mm256_setzero_si256();
            continue;
          }
          const float* row = x + static_cast<std::size_t>(offset + i0 + j) * hidden + c0;
          __m256 v0, v1;
          if (w == kTile) {
            v0 = _mm256_loadu_ps(row);
            v1 = _mm256_loadu_ps(row + 8);
          } else {
            v0 = _mm256_maskload_ps(row, mask0);
            v1 = _mm256_maskload_ps(row + 8, mask1);
          }
          // Not below the limit: too large, infinite or NaN.
          bad = _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_and_ps(v0, magnitude), limit, _CMP_NLT_UQ));
          bad = _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_and_ps(v1, magnitude), limit, _CMP_NLT_UQ));
          tile[j] = _mm256_set_m128i(_mm256_cvtps_ph(v1, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
                                     _mm256_cvtps_ph(v0, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        }
        omb::avx2::transpose16x16_words(tile);
        for (int c = 0; c < w; ++c) {
          std::uint16_t* out = r + static_cast<std::size_t>(c0 + c) * bucket + i0;
          if (m == kTile) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), tile[c]);
          } else {
            alignas(32) std::uint16_t halves[kTile];
            _mm256_store_si256(reinterpret_cast<__m256i*>(halves), tile[c]);
            for (int j = 0; j < m; ++j) out[j] = halves[j];
          }
        }
      }
    }
  }
  return _mm256_movemask_ps(bad) == 0;
}

}  // namespace omb::torch_backend::ffn_probe_forms
