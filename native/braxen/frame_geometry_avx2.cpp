// The frame conversions' AVX2 form (see frame_geometry_forms.h): eight rows (Prepare's horizontal
// pass) or eight values a step, each lane running the plain loop's operations in the same order.
// Compiled for AVX2, FMA and F16C without contraction: the only fused multiply-adds are the
// written-out ones. Entered only when the processor runs the AVX2 form. Stateless; any thread.
#include "native/braxen/frame_geometry_forms.h"

#include "native/common/avx2.h"

namespace bx::frame_forms {

// Eight input rows at once, horizontal pass. The rows are first transposed into `columns`: for every
// byte position k of a row (3 x width of them), the eight rows' values as one vector of floats. Each
// output value is then a sum of vector loads times broadcast weights, eight rows per instruction, in
// the same order as the portable loop.

void horizontal_rows8_avx2(const std::uint8_t* rows, int width, const AxisView& cols, float* out,
                           std::size_t plane, int lr_w, float* columns) {
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(width);
  float* t = columns;
  std::size_t k = 0;
  for (; k + 8 <= row_bytes; k += 8) {
    __m128i a[8];
    for (int r = 0; r < 8; ++r) a[r] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows + r * row_bytes + k));
    const __m128i t0 = _mm_unpacklo_epi8(a[0], a[1]);
    const __m128i t1 = _mm_unpacklo_epi8(a[2], a[3]);
    const __m128i t2 = _mm_unpacklo_epi8(a[4], a[5]);
    const __m128i t3 = _mm_unpacklo_epi8(a[6], a[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1);
    const __m128i u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3);
    const __m128i u3 = _mm_unpackhi_epi16(t2, t3);
    const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2), _mm_unpacklo_epi32(u1, u3),
                          _mm_unpackhi_epi32(u1, u3)};
    for (int q = 0; q < 4; ++q) {
      _mm256_storeu_ps(t + 8 * (k + 2 * q), _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v[q])));
      _mm256_storeu_ps(t + 8 * (k + 2 * q + 1), _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(v[q], 8))));
    }
  }
  for (; k < row_bytes; ++k)
    for (int r = 0; r < 8; ++r) t[8 * k + r] = rows[r * row_bytes + k];

  const int ow = cols.outputs;
  alignas(32) float lanes[8];
  for (int o = 0; o < ow; ++o) {
    const float* w = cols.weight + static_cast<std::size_t>(o) * cols.taps;
    const int n = cols.size[o];
    const float* base = t + 8 * 3 * static_cast<std::size_t>(cols.start[o]);
    for (int c = 0; c < 3; ++c) {
      const float* in = base + 8 * c;
      __m256 acc = _mm256_mul_ps(_mm256_loadu_ps(in), _mm256_set1_ps(w[0]));
      for (int j = 1; j < n; ++j)
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(in + 24 * j), _mm256_set1_ps(w[j])));
      _mm256_store_ps(lanes, acc);
      float* dst = out + c * plane + o;
      for (int r = 0; r < 8; ++r) dst[static_cast<std::size_t>(r) * lr_w] = lanes[r];
    }
  }
}

namespace {

// Eight floats rounded to BFloat16 (nearest, ties to even), NaN kept.
OMB_AVX2_INLINE __m256 round_bfloat16_8(__m256 v) {
  const __m256i b = _mm256_castps_si256(v);
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(1));
  const __m256i rounded = _mm256_and_si256(_mm256_add_epi32(_mm256_add_epi32(b, lsb), _mm256_set1_epi32(0x7fff)),
                                           _mm256_set1_epi32(static_cast<int>(0xffff0000u)));
  const __m256i magnitude = _mm256_and_si256(b, _mm256_set1_epi32(0x7fffffff));
  const __m256i nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7f800000));
  return _mm256_castsi256_ps(_mm256_blendv_epi8(rounded, b, nan));
}

// The model's values (see model_value) of eight samples, stored as BF16 bits.
OMB_AVX2_INLINE void store_model_values8(__m256 v, std::uint16_t* out) {
  const __m256 b = round_bfloat16_8(v);
  const __m256 q = round_bfloat16_8(_mm256_div_ps(b, _mm256_set1_ps(127.5f)));
  const __m256 r = round_bfloat16_8(_mm256_sub_ps(q, _mm256_set1_ps(1.0f)));
  const __m256i bits = _mm256_srli_epi32(_mm256_castps_si256(r), 16);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_packus_epi32(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1)));
}

}  // namespace

void vertical_row_avx2(const float* plane_in, int lr_w, const AxisView* rows, int oy, std::uint16_t* out) {
  int x = 0;
  if (rows == nullptr) {
    const float* in = plane_in + static_cast<std::size_t>(oy) * lr_w;
    for (; x + 8 <= lr_w; x += 8) store_model_values8(_mm256_loadu_ps(in + x), out + x);
    for (; x < lr_w; ++x) out[x] = model_value(in[x]);
    return;
  }
  const float* w = rows->weight + static_cast<std::size_t>(oy) * rows->taps;
  const int n = rows->size[oy];
  const float* in = plane_in + static_cast<std::size_t>(rows->start[oy]) * lr_w;
  for (; x + 8 <= lr_w; x += 8) {
    __m256 acc = _mm256_mul_ps(_mm256_loadu_ps(in + x), _mm256_set1_ps(w[0]));
    for (int j = 1; j < n; ++j)
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(in + static_cast<std::size_t>(j) * lr_w + x), _mm256_set1_ps(w[j])));
    store_model_values8(acc, out + x);
  }
  for (; x < lr_w; ++x) {
    float acc = in[x] * w[0];
    for (int j = 1; j < n; ++j) acc = acc + in[static_cast<std::size_t>(j) * lr_w + x] * w[j];
    out[x] = model_value(acc);
  }
}

// `width` is the number of valid floats at `in`. Where the eight outputs of a group read at most eight
// consecutive inputs (enlarging, or shrinking a little), one load and two permutes replace the gathers.
void horizontal_bilinear_avx2(const float* in, int width, const BilinearView& cols, float* out) {
  const int ow = cols.outputs;
  int x = 0;
  for (; x + 8 <= ow; x += 8) {
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.first + x));
    const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.second + x));
    const __m256 w0 = _mm256_loadu_ps(cols.first_weight + x);
    const __m256 w1 = _mm256_loadu_ps(cols.second_weight + x);
    const int base = cols.first[x];
    __m256 a;
    __m256 b;
    if (base + 8 <= width && cols.second[x + 7] - base < 8) {
      const __m256 window = _mm256_loadu_ps(in + base);
      const __m256i shift = _mm256_set1_epi32(base);
      a = _mm256_permutevar8x32_ps(window, _mm256_sub_epi32(c0, shift));
      b = _mm256_permutevar8x32_ps(window, _mm256_sub_epi32(c1, shift));
    } else {
      a = _mm256_i32gather_ps(in, c0, 4);
      b = _mm256_i32gather_ps(in, c1, 4);
    }
    const __m256 v = _mm256_fmadd_ps(w0, a, _mm256_mul_ps(w1, b));
    _mm256_storeu_ps(out + x, v);
  }
  for (; x < ow; ++x) out[x] = bilinear(cols.first_weight[x], in[cols.first[x]], cols.second_weight[x], in[cols.second[x]]);
}

namespace {

// Eight pixels from three vectors of byte values (0..255 in 32-bit lanes), interleaved as RGB24.
OMB_AVX2_INLINE __m128i low_bytes(__m256i v) {
  const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_packus_epi16(words, words);
}

// Eight values clamped to [0, 255] and truncated (as clamped_byte), in 32-bit lanes.
OMB_AVX2_INLINE __m256i clamped_bytes8(__m256 v) {
  return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

OMB_AVX2_INLINE void store_rgb(__m256i r, __m256i g, __m256i b, std::uint8_t* o) {
  const __m128i rg = _mm_unpacklo_epi64(low_bytes(r), low_bytes(g));  // r0..r7 g0..g7
  const __m128i bb = low_bytes(b);
  const __m128i first = _mm_or_si128(
      _mm_shuffle_epi8(rg, _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5)),
      _mm_shuffle_epi8(bb, _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1)));
  const __m128i second = _mm_or_si128(
      _mm_shuffle_epi8(rg, _mm_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
      _mm_shuffle_epi8(bb, _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), first);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), second);
}

}  // namespace

void resized_bytes_avx2(const float* top, const float* bottom, float w0, float w1, int ow, std::uint8_t* out) {
  __m256i lanes[3];
  const __m256 vw0 = _mm256_set1_ps(w0);
  const __m256 vw1 = _mm256_set1_ps(w1);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 half_range = _mm256_set1_ps(127.5f);
  int x = 0;
  for (; x + 8 <= ow; x += 8) {
    for (int c = 0; c < 3; ++c) {
      const std::size_t at = static_cast<std::size_t>(c) * ow + x;
      const __m256 v = _mm256_fmadd_ps(vw0, _mm256_loadu_ps(top + at), _mm256_mul_ps(vw1, _mm256_loadu_ps(bottom + at)));
      lanes[c] = clamped_bytes8(_mm256_mul_ps(_mm256_add_ps(v, one), half_range));
    }
    store_rgb(lanes[0], lanes[1], lanes[2], out + 3 * static_cast<std::size_t>(x));
  }
  for (; x < ow; ++x)
    for (int c = 0; c < 3; ++c) {
      const std::size_t at = static_cast<std::size_t>(c) * ow + x;
      out[3 * static_cast<std::size_t>(x) + c] = byte_of_float(bilinear(w0, top[at], w1, bottom[at]));
    }
}

void direct_bytes_avx2(const std::uint16_t* planes, std::size_t plane, int ow, std::uint8_t* out) {
  __m256i lanes[3];
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 half_range = _mm256_set1_ps(127.5f);
  int x = 0;
  for (; x + 8 <= ow; x += 8) {
    for (int c = 0; c < 3; ++c) {
      const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + c * plane + x));
      const __m256 v = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
      const __m256 a = round_bfloat16_8(_mm256_add_ps(v, one));
      lanes[c] = clamped_bytes8(round_bfloat16_8(_mm256_mul_ps(a, half_range)));
    }
    store_rgb(lanes[0], lanes[1], lanes[2], out + 3 * static_cast<std::size_t>(x));
  }
  for (; x < ow; ++x)
    for (int c = 0; c < 3; ++c) out[3 * static_cast<std::size_t>(x) + c] = byte_of_bf16(planes[c * plane + x]);
}

}  // namespace bx::frame_forms
