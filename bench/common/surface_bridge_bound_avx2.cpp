// The benchmark bound's plain transpose in AVX2 (see surface_bridge_bound.h), compiled for AVX2.
#include "bench/common/surface_bridge_bound.h"

#include "native/common/avx2_transpose.h"

#include <immintrin.h>

namespace omb::bench {

// Loads each 16 x 16 tile as sixteen rows, transposes it in registers and stores it as sixteen
// lines; the loads and stores need no alignment.
void transpose_block_avx2(const std::uint16_t* from, std::size_t width, std::uint8_t* to, std::size_t pitch,
                          std::size_t rows, std::size_t channels) {
  for (std::size_t c0 = 0; c0 < channels; c0 += 16) {
    for (std::size_t r0 = 0; r0 < rows; r0 += 16) {
      __m256i tile[16];
      for (int r = 0; r < 16; ++r)
        tile[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + (r0 + r) * width + c0));
      omb::avx2::transpose16x16_words(tile);
      for (int c = 0; c < 16; ++c)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + (c0 + c) * pitch + r0 * 2), tile[c]);
    }
  }
}

}  // namespace omb::bench
