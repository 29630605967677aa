// The FFN probe pack in AVX2 and F16C (see ane_ffn_forms.h). Rows go in blocks of 16: each row of a
// block is read front to back and converted to half by the processor (nearest even, subnormals
// included, as the written-out rounding gives them) into a staging buffer the call owns, then the
// block is transposed from there, eight channels at a time, into the channels' lines. A value too
// large for a half becomes infinity and a NaN stays a NaN, so the halves' largest magnitude tells
// whether any value must be refused. Reading whole rows keeps the loads one stream the prefetcher
// follows; reading a cache line from each of many rows 10 KB apart left the pack waiting on memory.
// Loads past a row's last channel are masked, so nothing past the activation is read. Entered only
// when the processor runs AVX2 and F16C; any thread.
#include "native/torch/ane_ffn_forms.h"

#include "native/common/avx2_transpose.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <memory>

namespace omb::torch_backend::ffn_probe_forms {
namespace {

constexpr int kTile = 16;  // rows per block: the lanes of one transposed store
// Channels staged at a time: 16 rows of them (80 KB of halves) stay in the level-2 cache.
constexpr int kChunk = 2560;

// Lane mask of the first `count` of eight lanes.
inline __m256i first_lanes(int count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace

bool pack_rows_avx2(const float* x, int hidden, int offset, int n, int bucket, std::uint16_t* r) {
  // The largest magnitude of the halves so far. A float rounds to infinity exactly when it is too
  // large for a half, and a NaN stays a NaN, so a magnitude of 0x7C00 or more marks a refused value.
  const __m256i magnitude = _mm256_set1_epi16(0x7FFF);
  __m256i top = _mm256_setzero_si256();
  // Sixteen halves from row[0 .. 15]; lanes masked off read nothing and hold zero.
  const auto halves = [&](const float* row, __m256i mask0, __m256i mask1, bool whole) {
    const __m256 v0 = whole ? _mm256_loadu_ps(row) : _mm256_maskload_ps(row, mask0);
    const __m256 v1 = whole ? _mm256_loadu_ps(row + 8) : _mm256_maskload_ps(row + 8, mask1);
    const __m256i h = _mm256_set_m128i(_mm256_cvtps_ph(v1, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
                                       _mm256_cvtps_ph(v0, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    top = _mm256_max_epu16(top, _mm256_and_si256(h, magnitude));
    return h;
  };

  // Staged rows lie kChunk halves apart whatever the width, so that the transpose's sixteen loads
  // address them by constant offsets rather than spending registers on a stride.
  constexpr int stride = kChunk;
  const std::unique_ptr<std::uint16_t[]> buffer(new std::uint16_t[static_cast<std::size_t>(kTile) * stride]);
  std::uint16_t* const staged = buffer.get();
  for (int i0 = 0; i0 < n; i0 += kTile) {
    const int m = std::min(kTile, n - i0);
    for (int k0 = 0; k0 < hidden; k0 += kChunk) {
      const int kw = std::min(kChunk, hidden - k0);
      const int tail = kw % 16, whole = kw - tail;
      const __m256i mask0 = first_lanes(tail), mask1 = first_lanes(tail - 8);
      for (int j = 0; j < kTile; ++j) {
        std::uint16_t* s = staged + static_cast<std::size_t>(j) * stride;
        if (j >= m) {  // rows past the activation's last: zeros, transposed into lanes never stored
          std::fill_n(s, stride, std::uint16_t{0});
          continue;
        }
        const float* row = x + static_cast<std::size_t>(offset + i0 + j) * hidden + k0;
        for (int c = 0; c < whole; c += 16)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(s + c), halves(row + c, mask0, mask1, true));
        if (tail)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(s + whole), halves(row + whole, mask0, mask1, false));
      }
      // Eight channels of rows 0..7 and 8..15 in the two lanes of t[0..7]; transposed, t[c] holds
      // channel c0 + c of all sixteen rows.
      for (int c0 = 0; c0 < kw; c0 += 8) {
        __m256i t[8];
        for (int j = 0; j < 8; ++j) {
          const std::uint16_t* lo = staged + static_cast<std::size_t>(j) * stride + c0;
          const std::uint16_t* hi = lo + static_cast<std::size_t>(8) * stride;
          t[j] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
        }
        omb::avx2::transpose8x8_lanes(t);
        std::uint16_t* out = r + static_cast<std::size_t>(k0 + c0) * bucket + i0;
        if (m == kTile && kw - c0 >= 8) {
          for (int c = 0; c < 8; ++c)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + static_cast<std::size_t>(c) * bucket), t[c]);
          continue;
        }
        // The last rows or channels: only the lanes that hold them.
        alignas(32) std::uint16_t lanes[8][kTile];
        for (int c = 0; c < 8; ++c) _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[c]), t[c]);
        for (int c = 0; c < std::min(8, kw - c0); ++c)
          std::copy_n(lanes[c], m, out + static_cast<std::size_t>(c) * bucket);
      }
    }
  }
  return _mm256_movemask_epi8(_mm256_cmpgt_epi16(top, _mm256_set1_epi16(0x7BFF))) == 0;
}

}  // namespace omb::torch_backend::ffn_probe_forms
