// Pass geometry and the frame conversions of a restore pass. The conversions are fused per-row
// kernels that give the bits of the per-operation chains in PrepareReference and
// OutputPixelsReference: the antialiased resize with libtorch's float32 filter weights, summed tap by
// tap (a rounded product, then a rounded sum), libtorch's float32 bilinear arithmetic (its
// multiply-adds fused, as its vectorised kernel runs them), and BFloat16 roundings after every step.
// Compiled without floating-point contraction, so every fused multiply-add here is written out.
#include "native/braxen/frame_geometry.h"

#include "native/image/image_ops.h"
#include "native/platform/mps.h"
#include "native/image/frame_prep_kernel.h"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace bx {
namespace {

using omb::image::detail::bits_of;
using omb::image::detail::float_of;
using omb::image::round_bfloat16;
using omb::torch_backend::frame_prep::BilinearAxis;
using omb::torch_backend::frame_prep::bilinear_axis;

constexpr const char* kFourKMessage = "Braxen 支持最高 4K 的横屏和竖屏视频。";
constexpr const char* kRasterMessage = "视频尺寸超出支持范围";
constexpr const char* kNonFiniteMessage = "Braxen 修复失败，请在导出队列重试。";

std::atomic<bool> g_simd_allowed{true};

bool use_avx2() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available && g_simd_allowed.load(std::memory_order_relaxed);
}

inline std::int32_t round_half_away(double v) { return static_cast<std::int32_t>(std::round(v)); }

inline float bf16_value(std::uint16_t bits) { return float_of(static_cast<std::uint32_t>(bits) << 16); }
inline std::uint16_t bf16_bits(float rounded) { return static_cast<std::uint16_t>(bits_of(rounded) >> 16); }

// ---------------------------------------------------------------------------------------------
// Antialiased bilinear weights along one axis, with the arithmetic of libtorch's float32 kernel:
// output o reads `size[o]` inputs from `start[o]`, weights normalised to sum 1; `taps` weights per
// output, zero past size[o]. `tap_index[j * outputs + o]` is the input index of tap j (clamped into
// the support so that a zero-weight tap still reads valid memory) and `tap_weight` the weights in the
// same transposed order.
struct AaAxis {
  int taps = 0;
  std::vector<int> start;
  std::vector<int> size;
  std::vector<float> weight;  // [o * taps + j]
  std::vector<int> tap_index;
  std::vector<float> tap_weight;
};

inline float aa_filter(float x) {
  if (x < 0.0f) x = -x;
  if (x < 1.0) return static_cast<float>(1.0 - x);
  return 0.0f;
}

AaAxis aa_axis(int input_size, int output_size) {
  AaAxis axis;
  const float scale = static_cast<float>(input_size) / static_cast<float>(output_size);
  const float support = scale >= 1.0f ? static_cast<float>((2 * 0.5) * scale) : static_cast<float>(2 * 0.5);
  axis.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  const float invscale = scale >= 1.0f ? static_cast<float>(1.0 / scale) : 1.0f;
  axis.start.resize(output_size);
  axis.size.resize(output_size);
  axis.weight.assign(static_cast<std::size_t>(output_size) * axis.taps, 0.0f);
  for (int o = 0; o < output_size; ++o) {
    const float center = static_cast<float>(scale * (o + 0.5));
    const std::int64_t xmin = std::max(static_cast<std::int64_t>(center - support + 0.5), std::int64_t{0});
    const std::int64_t xsize =
        std::min(static_cast<std::int64_t>(center + support + 0.5), std::int64_t{input_size}) - xmin;
    float* w = axis.weight.data() + static_cast<std::size_t>(o) * axis.taps;
    float total = 0.0f;
    for (std::int64_t j = 0; j < xsize && j < axis.taps; ++j) {
      const float offset = static_cast<float>(j + xmin) - center;
      w[j] = aa_filter(static_cast<float>((offset + 0.5) * invscale));
      total += w[j];
    }
    for (std::int64_t j = 0; j < xsize && j < axis.taps; ++j) {
      if (total != 0.0f) w[j] /= total;
    }
    axis.start[o] = static_cast<int>(xmin);
    axis.size[o] = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(xsize, 1), axis.taps));
  }
  axis.tap_index.resize(static_cast<std::size_t>(axis.taps) * output_size);
  axis.tap_weight.resize(static_cast<std::size_t>(axis.taps) * output_size);
  for (int j = 0; j < axis.taps; ++j) {
    for (int o = 0; o < output_size; ++o) {
      const std::size_t t = static_cast<std::size_t>(j) * output_size + o;
      axis.tap_index[t] = axis.start[o] + std::min(j, axis.size[o] - 1);
      axis.tap_weight[t] = j < axis.size[o] ? axis.weight[static_cast<std::size_t>(o) * axis.taps + j] : 0.0f;
    }
  }
  return axis;
}

// ---------------------------------------------------------------------------------------------
// Prepare: horizontal pass from RGB24 rows into float planes [3][height][lr_w], vertical pass into
// the BFloat16 planes [3][pad_h][pad_w] with the normalisation and the replicated margins.

// The model's value of one resized sample: (BF16(v) / 127.5) - 1 with a BF16 rounding per step.
inline std::uint16_t model_value(float v) {
  const float b = round_bfloat16(v);
  const float q = round_bfloat16(b / 127.5f);
  return bf16_bits(round_bfloat16(q - 1.0f));
}

// One input row, horizontal pass: `planes` receives lr_w values for each channel (stride `plane`).
void horizontal_row_portable(const std::uint8_t* row, const AaAxis& cols, float* out, std::size_t plane) {
  const int ow = static_cast<int>(cols.start.size());
  for (int o = 0; o < ow; ++o) {
    const float* w = cols.weight.data() + static_cast<std::size_t>(o) * cols.taps;
    const std::uint8_t* in = row + 3 * static_cast<std::size_t>(cols.start[o]);
    for (int c = 0; c < 3; ++c) {
      float acc = static_cast<float>(in[c]) * w[0];
      for (int j = 1; j < cols.size[o]; ++j) acc = acc + static_cast<float>(in[3 * j + c]) * w[j];
      out[c * plane + o] = acc;
    }
  }
}

// Eight input rows at once, horizontal pass. The rows are first transposed into `columns`: for every
// byte position k of a row (3 x width of them), the eight rows' values as one vector of floats. Each
// output value is then a sum of vector loads times broadcast weights, eight rows per instruction, in
// the same order as the portable loop.
__attribute__((target("avx2,fma"))) void horizontal_rows8_avx2(const std::uint8_t* rows, int width,
                                                                const AaAxis& cols, float* out, std::size_t plane,
                                                                int lr_w, std::vector<float>& columns) {
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(width);
  columns.resize(8 * row_bytes);
  float* t = columns.data();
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

  const int ow = static_cast<int>(cols.start.size());
  alignas(32) float lanes[8];
  for (int o = 0; o < ow; ++o) {
    const float* w = cols.weight.data() + static_cast<std::size_t>(o) * cols.taps;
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

// One output row of one channel from the float planes (vertical pass), normalised, into BF16 bits.
void vertical_row_portable(const float* plane_in, int lr_w, const AaAxis* rows, int oy,
                           std::uint16_t* out) {
  if (rows == nullptr) {
    const float* in = plane_in + static_cast<std::size_t>(oy) * lr_w;
    for (int x = 0; x < lr_w; ++x) out[x] = model_value(in[x]);
    return;
  }
  const float* w = rows->weight.data() + static_cast<std::size_t>(oy) * rows->taps;
  const float* in = plane_in + static_cast<std::size_t>(rows->start[oy]) * lr_w;
  for (int x = 0; x < lr_w; ++x) {
    float acc = in[x] * w[0];
    for (int j = 1; j < rows->size[oy]; ++j) acc = acc + in[static_cast<std::size_t>(j) * lr_w + x] * w[j];
    out[x] = model_value(acc);
  }
}

__attribute__((target("avx2,fma"))) inline __m256 round_bfloat16_8(__m256 v) {
  const __m256i b = _mm256_castps_si256(v);
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(1));
  const __m256i rounded = _mm256_and_si256(_mm256_add_epi32(_mm256_add_epi32(b, lsb), _mm256_set1_epi32(0x7fff)),
                                           _mm256_set1_epi32(static_cast<int>(0xffff0000u)));
  const __m256i magnitude = _mm256_and_si256(b, _mm256_set1_epi32(0x7fffffff));
  const __m256i nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7f800000));
  return _mm256_castsi256_ps(_mm256_blendv_epi8(rounded, b, nan));
}

__attribute__((target("avx2,fma"))) inline void store_model_values8(__m256 v, std::uint16_t* out) {
  const __m256 b = round_bfloat16_8(v);
  const __m256 q = round_bfloat16_8(_mm256_div_ps(b, _mm256_set1_ps(127.5f)));
  const __m256 r = round_bfloat16_8(_mm256_sub_ps(q, _mm256_set1_ps(1.0f)));
  const __m256i bits = _mm256_srli_epi32(_mm256_castps_si256(r), 16);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_packus_epi32(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1)));
}

__attribute__((target("avx2,fma"))) void vertical_row_avx2(const float* plane_in, int lr_w,
                                                            const AaAxis* rows, int oy, std::uint16_t* out) {
  int x = 0;
  if (rows == nullptr) {
    const float* in = plane_in + static_cast<std::size_t>(oy) * lr_w;
    for (; x + 8 <= lr_w; x += 8) store_model_values8(_mm256_loadu_ps(in + x), out + x);
    for (; x < lr_w; ++x) out[x] = model_value(in[x]);
    return;
  }
  const float* w = rows->weight.data() + static_cast<std::size_t>(oy) * rows->taps;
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

// Widths and heights in int64 products: a frame's byte count.
std::size_t rgb_bytes(const omb::MediaFrame& frame) {
  return 3 * static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height);
}

void check_frame(const omb::MediaFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0)
    throw std::invalid_argument("Braxen frame size must be positive");
  if (frame.rgb.size() < rgb_bytes(frame))
    throw std::invalid_argument("Braxen frame holds fewer than 3 x width x height bytes");
}

void check_geometry(const Geometry& g) {
  if (g.lr_w <= 0 || g.lr_h <= 0 || g.pad_w < g.lr_w || g.pad_h < g.lr_h)
    throw std::invalid_argument("Braxen pass geometry is inconsistent");
}

// ---------------------------------------------------------------------------------------------
// Output conversion.

inline std::uint8_t byte_of_bf16(std::uint16_t x) {
  const float a = round_bfloat16(bf16_value(x) + 1.0f);
  const float b = round_bfloat16(a * 127.5f);
  return static_cast<std::uint8_t>(std::min(std::max(b, 0.0f), 255.0f));
}

inline std::uint8_t byte_of_float(float v) {
  const float f = (v + 1.0f) * 127.5f;
  return static_cast<std::uint8_t>(std::min(std::max(f, 0.0f), 255.0f));
}

bool all_finite_bf16(const std::uint16_t* data, std::int64_t count) {
  std::atomic<bool> finite{true};
  at::parallel_for(0, count, 1 << 16, [&](std::int64_t begin, std::int64_t end) {
    std::uint32_t bad = 0;
    for (std::int64_t i = begin; i < end; ++i) bad |= ((data[i] & 0x7f80u) == 0x7f80u);
    if (bad != 0) finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

// The horizontally resized source row `y` of each channel (libtorch's first step: a multiply-add
// per column pair), kept for the next output row, which usually reads it again.
struct RowCache {
  int width = 0;
  int cached[2] = {-1, -1};
  std::vector<float> rows[2];  // 3 x out_w each
  std::vector<float> source;   // one source row as floats
  int next = 0;
};

// `width` is the number of valid floats at `in`. Where the eight outputs of a group read at most eight
// consecutive inputs (enlarging, or shrinking a little), one load and two permutes replace the gathers.
__attribute__((target("avx2,fma"))) void horizontal_bilinear_avx2(const float* in, int width, const BilinearAxis& cols,
                                                                   float* out) {
  const int ow = static_cast<int>(cols.first.size());
  int x = 0;
  for (; x + 8 <= ow; x += 8) {
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.first.data() + x));
    const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.second.data() + x));
    const __m256 w0 = _mm256_loadu_ps(cols.first_weight.data() + x);
    const __m256 w1 = _mm256_loadu_ps(cols.second_weight.data() + x);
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
  for (; x < ow; ++x) out[x] = std::fma(cols.first_weight[x], in[cols.first[x]], cols.second_weight[x] * in[cols.second[x]]);
}

const float* horizontal_source_row(RowCache& cache, const std::uint16_t* planes, std::size_t plane,
                                   int row_width, int y, const BilinearAxis& cols, bool simd) {
  for (int k = 0; k < 2; ++k)
    if (cache.cached[k] == y) return cache.rows[k].data();
  const int ow = static_cast<int>(cols.first.size());
  const int slot = cache.next;
  cache.next ^= 1;
  cache.cached[slot] = y;
  std::vector<float>& out = cache.rows[slot];
  out.resize(3 * static_cast<std::size_t>(ow));
  cache.source.resize(cache.width);
  for (int c = 0; c < 3; ++c) {
    const std::uint16_t* src = planes + c * plane + static_cast<std::size_t>(y) * row_width;
    float* in = cache.source.data();
    for (int x = 0; x < cache.width; ++x) in[x] = bf16_value(src[x]);
    float* dst = out.data() + static_cast<std::size_t>(c) * ow;
    if (simd) {
      horizontal_bilinear_avx2(in, cache.width, cols, dst);
    } else {
      for (int x = 0; x < ow; ++x)
        dst[x] = std::fma(cols.first_weight[x], in[cols.first[x]], cols.second_weight[x] * in[cols.second[x]]);
    }
  }
  return out.data();
}

// Eight pixels from three vectors of byte values (0..255 in 32-bit lanes), interleaved as RGB24.
__attribute__((target("avx2,fma"))) inline __m128i low_bytes(__m256i v) {
  const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_packus_epi16(words, words);
}

__attribute__((target("avx2,fma"))) inline void store_rgb(__m256i r, __m256i g, __m256i b, std::uint8_t* o) {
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

__attribute__((target("avx2,fma"))) void resized_bytes_avx2(const float* top, const float* bottom, float w0,
                                                             float w1, int ow, std::uint8_t* out) {
  __m256i lanes[3];
  const __m256 vw0 = _mm256_set1_ps(w0);
  const __m256 vw1 = _mm256_set1_ps(w1);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 half_range = _mm256_set1_ps(127.5f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 top_value = _mm256_set1_ps(255.0f);
  int x = 0;
  for (; x + 8 <= ow; x += 8) {
    for (int c = 0; c < 3; ++c) {
      const std::size_t at = static_cast<std::size_t>(c) * ow + x;
      const __m256 v = _mm256_fmadd_ps(vw0, _mm256_loadu_ps(top + at), _mm256_mul_ps(vw1, _mm256_loadu_ps(bottom + at)));
      const __m256 f = _mm256_mul_ps(_mm256_add_ps(v, one), half_range);
      const __m256 clamped = _mm256_min_ps(_mm256_max_ps(f, zero), top_value);
      lanes[c] = _mm256_cvttps_epi32(clamped);
    }
    store_rgb(lanes[0], lanes[1], lanes[2], out + 3 * static_cast<std::size_t>(x));
  }
  for (; x < ow; ++x)
    for (int c = 0; c < 3; ++c) {
      const std::size_t at = static_cast<std::size_t>(c) * ow + x;
      out[3 * static_cast<std::size_t>(x) + c] = byte_of_float(std::fma(w0, top[at], w1 * bottom[at]));
    }
}

__attribute__((target("avx2,fma"))) void direct_bytes_avx2(const std::uint16_t* planes, std::size_t plane, int width,
                                                            int ow, std::uint8_t* out) {
  __m256i lanes[3];
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 half_range = _mm256_set1_ps(127.5f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 top_value = _mm256_set1_ps(255.0f);
  (void)width;
  int x = 0;
  for (; x + 8 <= ow; x += 8) {
    for (int c = 0; c < 3; ++c) {
      const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + c * plane + x));
      const __m256 v = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
      const __m256 a = round_bfloat16_8(_mm256_add_ps(v, one));
      const __m256 b = round_bfloat16_8(_mm256_mul_ps(a, half_range));
      const __m256 clamped = _mm256_min_ps(_mm256_max_ps(b, zero), top_value);
      lanes[c] = _mm256_cvttps_epi32(clamped);
    }
    store_rgb(lanes[0], lanes[1], lanes[2], out + 3 * static_cast<std::size_t>(x));
  }
  for (; x < ow; ++x)
    for (int c = 0; c < 3; ++c) out[3 * static_cast<std::size_t>(x) + c] = byte_of_bf16(planes[c * plane + x]);
}

[[noreturn]] void raster_failure() { throw std::runtime_error(kRasterMessage); }

}  // namespace

// ---------------------------------------------------------------------------------------------

Geometry PlanGeometry(int width, int height, int scale) {
  if (scale != 2 && scale != 4) throw std::invalid_argument("Braxen scale must be 2 or 4");
  if (width < 1 || width > 3840 || height < 1 || height > 3840 ||
      static_cast<std::int64_t>(width) * height > 8294400)
    throw std::runtime_error(kFourKMessage);
  const double long_side = scale == 2 ? 640.0 : 320.0;
  const double short_side = scale == 2 ? 512.0 : 240.0;
  const double w = width;
  const double h = height;
  const double k = std::min(short_side / std::min(w, h), std::min(long_side / std::max(w, h), 1.0));
  Geometry g;
  g.lr_w = std::max(round_half_away(k * w), 1);
  g.lr_h = std::max(round_half_away(k * h), 1);
  const int align = 32 / scale;
  g.pad_w = (g.lr_w + align - 1) / align * align;
  g.pad_h = (g.lr_h + align - 1) / align * align;
  const double u = std::max(k * scale, 1.0);
  g.out_w = std::max(2 * round_half_away(u * w * 0.5), 2);
  g.out_h = std::max(2 * round_half_away(u * h * 0.5), 2);
  g.pixel_aspect = {1, 1};
  return g;
}

Geometry WholeFrameGeometry(int width, int height, const omb::VideoPresentation& display, int scale) {
  Geometry g = PlanGeometry(width, height, scale);
  if (display.pixel_aspect.horizontal != display.pixel_aspect.vertical) {
    g = PlanGeometry(static_cast<int>(std::round(display.width)), static_cast<int>(std::round(display.height)),
                     scale);
  }
  const spatial::Raster raster =
      spatial::encoded_raster(width, height, display.pixel_aspect, g.out_w, g.out_h, 32768, 67108864);
  g.out_w = raster.width;
  g.out_h = raster.height;
  g.pixel_aspect = raster.pixel_aspect;
  return g;
}

namespace spatial {

Raster encoded_raster(int source_w, int source_h, omb::PixelAspectRatio source_ratio, int target_w,
                      int target_h, int max_side, std::int64_t max_pixels) {
  if (source_w <= 0 || source_h <= 0 || source_ratio.horizontal <= 0 || source_ratio.vertical <= 0 ||
      target_w <= 0 || target_h <= 0 || max_side <= 0 || max_pixels <= 0)
    raster_failure();
  using Wide = __int128;
  const auto accept = [&](std::int64_t w, std::int64_t h, Raster& out) {
    if (w < 1 || w > max_side || h < 1 || h > max_side || w * h > max_pixels) return false;
    const Wide a = static_cast<Wide>(h) * source_ratio.horizontal * source_w;
    const Wide b = static_cast<Wide>(w) * source_ratio.vertical * source_h;
    Wide x = a;
    Wide y = b;
    while (y != 0) {
      const Wide t = x % y;
      x = y;
      y = t;
    }
    if (a / x >= 65536 || b / x >= 65536) return false;
    out.width = static_cast<std::int32_t>(w);
    out.height = static_cast<std::int32_t>(h);
    out.pixel_aspect = {static_cast<std::int32_t>(a / x), static_cast<std::int32_t>(b / x)};
    return true;
  };
  const std::int64_t tw = target_w;
  const std::int64_t th = target_h;
  Raster found;
  for (std::int64_t r = 0; r <= 8; ++r) {
    for (std::int64_t j = 0; j <= r; ++j)
      if (accept(tw + 2 * (r - j), th + 2 * j, found)) return found;
    for (std::int64_t j = 0; j <= r; ++j)
      if (accept(tw + 2 * (r - j), th - 2 * j, found)) return found;
    for (std::int64_t j = 0; j <= r; ++j)
      if (accept(tw - 2 * (r - j), th + 2 * j, found)) return found;
    for (std::int64_t j = 0; j <= r; ++j)
      if (accept(tw - 2 * (r - j), th - 2 * j, found)) return found;
  }
  const std::int32_t d = std::gcd(source_ratio.horizontal, source_ratio.vertical);
  const omb::PixelAspectRatio reduced{source_ratio.horizontal / d, source_ratio.vertical / d};
  if (source_w % 2 == 0 && source_h % 2 == 0 && source_w <= max_side && source_h <= max_side &&
      static_cast<std::int64_t>(source_w) * source_h <= max_pixels && reduced.horizontal < 65536 &&
      reduced.vertical < 65536)
    return Raster{source_w, source_h, reduced};
  raster_failure();
}

}  // namespace spatial

at::Tensor Prepare(const omb::MediaFrame& frame, const Geometry& g) {
  check_frame(frame);
  check_geometry(g);
  const int w = frame.width;
  const int h = frame.height;
  const int lr_w = g.lr_w;
  const int lr_h = g.lr_h;
  at::Tensor out = at::empty({1, 3, g.pad_h, g.pad_w},
                             at::TensorOptions().dtype(at::kBFloat16).device(omb::platform::mps::device()));
  auto* dst = reinterpret_cast<std::uint16_t*>(out.data_ptr<at::BFloat16>());
  const std::size_t out_plane = static_cast<std::size_t>(g.pad_h) * g.pad_w;
  const bool simd = use_avx2();

  // Float planes [3][h][lr_w] after the horizontal pass (or the plain values when the width stays).
  const std::size_t plane = static_cast<std::size_t>(h) * lr_w;
  std::vector<float> planes(3 * plane);
  const std::uint8_t* rgb = frame.rgb.data();
  if (lr_w != w) {
    const AaAxis cols = aa_axis(w, lr_w);
    // Blocks of eight rows (the vector kernel's unit); a last partial block runs row by row.
    at::parallel_for(0, (h + 7) / 8, 2, [&](std::int64_t begin, std::int64_t end) {
      std::vector<float> columns;
      for (std::int64_t b = begin; b < end; ++b) {
        const int y0 = static_cast<int>(8 * b);
        const std::uint8_t* row = rgb + 3 * static_cast<std::size_t>(y0) * w;
        float* o = planes.data() + static_cast<std::size_t>(y0) * lr_w;
        if (simd && y0 + 8 <= h) {
          horizontal_rows8_avx2(row, w, cols, o, plane, lr_w, columns);
          continue;
        }
        for (int y = y0; y < std::min(y0 + 8, h); ++y)
          horizontal_row_portable(rgb + 3 * static_cast<std::size_t>(y) * w, cols,
                                  planes.data() + static_cast<std::size_t>(y) * lr_w, plane);
      }
    });
  } else {
    at::parallel_for(0, h, 64, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t y = begin; y < end; ++y) {
        const std::uint8_t* row = rgb + 3 * static_cast<std::size_t>(y) * w;
        for (int c = 0; c < 3; ++c) {
          float* o = planes.data() + c * plane + static_cast<std::size_t>(y) * lr_w;
          for (int x = 0; x < w; ++x) o[x] = row[3 * x + c];
        }
      }
    });
  }

  AaAxis rows_axis;
  const AaAxis* rows = nullptr;
  if (lr_h != h) {
    rows_axis = aa_axis(h, lr_h);
    rows = &rows_axis;
  }
  at::parallel_for(0, static_cast<std::int64_t>(3) * lr_h, 8, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const int c = static_cast<int>(r / lr_h);
      const int y = static_cast<int>(r % lr_h);
      std::uint16_t* o = dst + c * out_plane + static_cast<std::size_t>(y) * g.pad_w;
      if (simd)
        vertical_row_avx2(planes.data() + c * plane, lr_w, rows, y, o);
      else
        vertical_row_portable(planes.data() + c * plane, lr_w, rows, y, o);
      std::fill(o + lr_w, o + g.pad_w, o[lr_w - 1]);
    }
  });
  for (int c = 0; c < 3; ++c) {
    const std::uint16_t* last = dst + c * out_plane + static_cast<std::size_t>(lr_h - 1) * g.pad_w;
    for (int y = lr_h; y < g.pad_h; ++y)
      std::memcpy(dst + c * out_plane + static_cast<std::size_t>(y) * g.pad_w, last, sizeof(std::uint16_t) * g.pad_w);
  }
  return out;
}

std::vector<std::uint8_t> OutputPixels(const at::Tensor& y, const Geometry& g, int scale) {
  check_geometry(g);
  if (y.scalar_type() != at::kBFloat16) return detail::OutputPixelsReference(y, g, scale);
  const int crop_h = scale * g.lr_h;
  const int crop_w = scale * g.lr_w;
  if (y.dim() != 4 || y.size(0) < 1 || y.size(1) != 3 || y.size(2) < crop_h || y.size(3) < crop_w)
    throw std::invalid_argument("Braxen decoded frame has the wrong shape");
  const at::Tensor frame = y.select(0, 0).cpu().contiguous();
  const auto* src = reinterpret_cast<const std::uint16_t*>(frame.data_ptr<at::BFloat16>());
  if (!all_finite_bf16(reinterpret_cast<const std::uint16_t*>(y.contiguous().data_ptr<at::BFloat16>()), y.numel()))
    throw std::runtime_error(kNonFiniteMessage);
  const int row_width = static_cast<int>(frame.size(2));
  const std::size_t plane = static_cast<std::size_t>(frame.size(1)) * row_width;
  const int ow = g.out_w;
  const int oh = g.out_h;
  std::vector<std::uint8_t> pixels(3 * static_cast<std::size_t>(ow) * oh);
  const bool simd = use_avx2();

  if (crop_h == oh && crop_w == ow) {
    at::parallel_for(0, oh, 16, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t r = begin; r < end; ++r) {
        const std::uint16_t* in = src + static_cast<std::size_t>(r) * row_width;
        std::uint8_t* o = pixels.data() + 3 * static_cast<std::size_t>(r) * ow;
        if (simd) {
          direct_bytes_avx2(in, plane, row_width, ow, o);
        } else {
          for (int x = 0; x < ow; ++x)
            for (int c = 0; c < 3; ++c) o[3 * x + c] = byte_of_bf16(in[c * plane + x]);
        }
      }
    });
    return pixels;
  }

  const BilinearAxis rows = bilinear_axis(crop_h, oh);
  const BilinearAxis cols = bilinear_axis(crop_w, ow);
  at::parallel_for(0, oh, 16, [&](std::int64_t begin, std::int64_t end) {
    RowCache cache;
    cache.width = crop_w;
    for (std::int64_t r = begin; r < end; ++r) {
      const float* top = horizontal_source_row(cache, src, plane, row_width, rows.first[r], cols, simd);
      const float* bottom = horizontal_source_row(cache, src, plane, row_width, rows.second[r], cols, simd);
      std::uint8_t* o = pixels.data() + 3 * static_cast<std::size_t>(r) * ow;
      const float w0 = rows.first_weight[r];
      const float w1 = rows.second_weight[r];
      if (simd) {
        resized_bytes_avx2(top, bottom, w0, w1, ow, o);
      } else {
        for (int x = 0; x < ow; ++x)
          for (int c = 0; c < 3; ++c) {
            const std::size_t at = static_cast<std::size_t>(c) * ow + x;
            o[3 * x + c] = byte_of_float(std::fma(w0, top[at], w1 * bottom[at]));
          }
      }
    }
  });
  return pixels;
}

namespace detail {

at::Tensor AntialiasedResizeReference(const at::Tensor& image, int height, int width) {
  // Width first, then height; an axis whose size stays is left alone.
  at::Tensor x = image.contiguous();
  for (int dim : {3, 2}) {
    const int in = static_cast<int>(x.size(dim));
    const int out = dim == 3 ? width : height;
    if (in == out) continue;
    const AaAxis axis = aa_axis(in, out);
    std::vector<std::int64_t> shape(x.sizes().begin(), x.sizes().end());
    shape[dim] = out;
    at::Tensor y = at::empty(shape, at::kFloat);
    const at::Tensor src = x.transpose(dim, 3).contiguous();  // resized axis last
    at::Tensor dst = y.transpose(dim, 3).contiguous();
    const std::int64_t lines = src.numel() / in;
    const float* s = src.data_ptr<float>();
    float* d = dst.data_ptr<float>();
    for (std::int64_t l = 0; l < lines; ++l)
      for (int o = 0; o < out; ++o) {
        const float* w = axis.weight.data() + static_cast<std::size_t>(o) * axis.taps;
        const float* t = s + l * in + axis.start[o];
        float acc = t[0] * w[0];
        for (int j = 1; j < axis.size[o]; ++j) acc = acc + t[j] * w[j];
        d[l * out + o] = acc;
      }
    x = dst.transpose(dim, 3).contiguous();
  }
  return x;
}

at::Tensor PrepareReference(const omb::MediaFrame& frame, const Geometry& g) {
  check_frame(frame);
  check_geometry(g);
  at::Tensor x = at::from_blob(const_cast<std::uint8_t*>(frame.rgb.data()), {frame.height, frame.width, 3},
                               at::kByte)
                     .permute({2, 0, 1})
                     .unsqueeze(0);
  if (frame.width != g.lr_w || frame.height != g.lr_h) x = AntialiasedResizeReference(x.to(at::kFloat), g.lr_h, g.lr_w);
  x = x.to(omb::platform::mps::device(), at::kBFloat16);
  x = x.div(127.5).sub(1);
  if (g.pad_w > g.lr_w || g.pad_h > g.lr_h) {
    // Replication padding written as an index gather (libtorch has none for BFloat16).
    const at::Tensor cols = at::arange(g.pad_w, at::kLong).clamp_max(g.lr_w - 1);
    const at::Tensor rows = at::arange(g.pad_h, at::kLong).clamp_max(g.lr_h - 1);
    x = x.index_select(3, cols).index_select(2, rows);
  }
  return x.contiguous();
}

std::vector<std::uint8_t> OutputPixelsReference(const at::Tensor& y, const Geometry& g, int scale) {
  if (!at::isfinite(y).all().item<bool>()) throw std::runtime_error(kNonFiniteMessage);
  at::Tensor x = y.narrow(2, 0, scale * g.lr_h).narrow(3, 0, scale * g.lr_w);
  if (x.size(2) != g.out_h || x.size(3) != g.out_w) {
    x = at::upsample_bilinear2d(x.to(at::kFloat), {g.out_h, g.out_w}, /*align_corners=*/false);
  }
  x = x.select(0, 0).add(1).mul(127.5).clamp(0, 255).to(at::kByte).permute({1, 2, 0}).contiguous().cpu();
  const auto* p = x.data_ptr<std::uint8_t>();
  return std::vector<std::uint8_t>(p, p + x.numel());
}

void set_geometry_simd_for_testing(bool allowed) { g_simd_allowed.store(allowed); }

}  // namespace detail
}  // namespace bx
