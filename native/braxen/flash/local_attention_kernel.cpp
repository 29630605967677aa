// CPU body of local_attention_block32: the threadgroup driver shared by both vectorisations, the
// per-row work in portable C++ and in AVX-512, and the plain reference. Compiled without fused
// multiply-adds (fixed roundings): the only fused products are of two half values, which float
// holds exactly, so fusing them changes nothing.
#include "native/braxen/flash/local_attention_kernel.h"

#include "native/common/float16.h"
#include "native/braxen/flash/kernel_exp.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bx::detail::local_attention {
namespace {

constexpr float kInactive = -1e30f;
// BF16 magnitudes from this pattern on (65536, infinity, NaN) are not finite once staged as half;
// the largest below it, 65280, is a half.
constexpr std::uint32_t kHalfOverflow = 0x4780;
constexpr float kScale = 0.125f;  // 1 / sqrt(64)

using namespace kernel_exp;  // constants of the exponential

inline float pow2(int n) { return float_from_bits(static_cast<std::uint32_t>(n + 127) << 23); }

inline float maxf(float a, float b) { return a > b ? a : b; }

// Bits of a BF16 value -> the float value of its half staging, for all 65536 patterns.
const float* staging_table() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (std::uint32_t i = 0; i < 65536; ++i) t[i] = round_to_half(bf16_widen(static_cast<std::uint16_t>(i)));
    return t;
  }();
  return table.data();
}

// The GPU's SIMD sum over 32 lanes: lanes j and j + 16, then j + 8, j + 4, j + 2, j + 1.
inline float tree_sum32(const float* e) {
  float t[16];
  for (int j = 0; j < 16; ++j) t[j] = e[j] + e[j + 16];
  for (int j = 0; j < 8; ++j) t[j] = t[j] + t[j + 8];
  for (int j = 0; j < 4; ++j) t[j] = t[j] + t[j + 4];
  for (int j = 0; j < 2; ++j) t[j] = t[j] + t[j + 2];
  return t[0] + t[1];
}

// What one worker thread keeps while it runs a threadgroup.
struct alignas(64) Scratch {
  float q[kBlock * kBlock][kHeadDim];    // staged queries, slot = row * 8 + column
  float acc[kBlock * kBlock][kHeadDim];  // output accumulators
  float kt[kHeadDim][kTileKeys];         // staged keys, channel-major
  float v[kTileKeys][kHeadDim];          // staged values
  std::int32_t krow[kTileKeys];
  std::int32_t kcol[kTileKeys];
  float m[kBlock * kBlock];
  float l[kBlock * kBlock];
};

// Allocated on a thread's first threadgroup, so that threads which never run one carry no 50 KB.
Scratch& scratch() {
  thread_local std::unique_ptr<Scratch> s;
  if (!s) s = std::make_unique<Scratch>();
  return *s;
}

// The tile position of one query row as the row kernels see it.
struct RowTask {
  int slot0;  // slot of the row's first query
  int cols;   // queries of the row inside the grid
  int qr;     // the row's token row
  int left;   // token column of the row's first query
  int r;      // window radius
  int valid;  // real keys in the tile
  bool dense; // every query runs over the whole tile (a staged value is not finite)
};

inline bool key_active(const Scratch& s, const RowTask& t, int j, int qc) {
  return j < t.valid && s.krow[j] >= t.qr - t.r && s.krow[j] < t.qr + t.r && s.kcol[j] >= qc - t.r &&
         s.kcol[j] < qc + t.r;
}

// ---- portable -----------------------------------------------------------------------------------

void row_portable(Scratch& s, const RowTask& t) {
  for (int c = 0; c < t.cols; ++c) {
    const int slot = t.slot0 + c;
    const int qc = t.left + c;
    bool active[kTileKeys];
    bool any = false;
    for (int j = 0; j < kTileKeys; ++j) any |= active[j] = key_active(s, t, j, qc);
    if (!any && !t.dense) continue;
    float raw[kTileKeys] = {};
    for (int ch = 0; ch < kHeadDim; ++ch) {
      const float qv = s.q[slot][ch];
      for (int j = 0; j < kTileKeys; ++j) raw[j] = raw[j] + qv * s.kt[ch][j];
    }
    float score[kTileKeys];
    float tile_max = kInactive;
    for (int j = 0; j < kTileKeys; ++j) {
      score[j] = active[j] ? raw[j] * kScale : kInactive;
      tile_max = maxf(tile_max, score[j]);
    }
    const float m_new = maxf(s.m[slot], tile_max);
    const float alpha = local_attention::exp(s.m[slot] - m_new);
    float e[kTileKeys], p[kTileKeys];
    for (int j = 0; j < kTileKeys; ++j) {
      e[j] = active[j] ? local_attention::exp(score[j] - m_new) : 0.0f;
      p[j] = round_to_half(e[j]);
    }
    s.l[slot] = s.l[slot] * alpha + tree_sum32(e);
    s.m[slot] = m_new;
    float* acc = s.acc[slot];
    for (int d = 0; d < kHeadDim; ++d) acc[d] = acc[d] * alpha;
    for (int j = 0; j < kTileKeys; ++j)
      for (int d = 0; d < kHeadDim; ++d) acc[d] = acc[d] + p[j] * s.v[j][d];
  }
}

// ---- AVX-512 ------------------------------------------------------------------------------------

#if defined(__x86_64__)
#define BX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,f16c")))

bool avx512_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
}

BX_AVX512 inline float tree_sum32_vec(__m512 a, __m512 b) {
  const __m512 v = _mm512_add_ps(a, b);
  const __m256 s8 = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
}

BX_AVX512 inline float max16(__m512 v) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, v);
  float m = lanes[0];
  for (int j = 1; j < 16; ++j) m = maxf(m, lanes[j]);
  return m;
}

// Probabilities times values for N queries: acc[slot] = acc[slot] * alpha + sum over j of p[j] v[j].
template <int N>
BX_AVX512 inline void accumulate_values(Scratch& s, const int* slots, const float* alpha,
                                        const float (*p)[kTileKeys]) {
  __m512 acc[N][4];
  for (int i = 0; i < N; ++i) {
    const __m512 a = _mm512_set1_ps(alpha[i]);
    for (int d = 0; d < 4; ++d) acc[i][d] = _mm512_mul_ps(_mm512_load_ps(s.acc[slots[i]] + 16 * d), a);
  }
  for (int j = 0; j < kTileKeys; ++j) {
    const __m512 v0 = _mm512_load_ps(s.v[j]);
    const __m512 v1 = _mm512_load_ps(s.v[j] + 16);
    const __m512 v2 = _mm512_load_ps(s.v[j] + 32);
    const __m512 v3 = _mm512_load_ps(s.v[j] + 48);
    for (int i = 0; i < N; ++i) {
      const __m512 pj = _mm512_set1_ps(p[i][j]);
      acc[i][0] = _mm512_fmadd_ps(pj, v0, acc[i][0]);
      acc[i][1] = _mm512_fmadd_ps(pj, v1, acc[i][1]);
      acc[i][2] = _mm512_fmadd_ps(pj, v2, acc[i][2]);
      acc[i][3] = _mm512_fmadd_ps(pj, v3, acc[i][3]);
    }
  }
  for (int i = 0; i < N; ++i)
    for (int d = 0; d < 4; ++d) _mm512_store_ps(s.acc[slots[i]] + 16 * d, acc[i][d]);
}

BX_AVX512 void row_avx512(Scratch& s, const RowTask& t) {
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i row0 = _mm512_load_si512(s.krow), row1 = _mm512_load_si512(s.krow + 16);
  const __m512i col0 = _mm512_load_si512(s.kcol), col1 = _mm512_load_si512(s.kcol + 16);
  const __m512i lo_r = _mm512_set1_epi32(t.qr - t.r), hi_r = _mm512_set1_epi32(t.qr + t.r);
  const __m512i valid = _mm512_set1_epi32(t.valid);
  const __mmask16 rows0 = _mm512_cmplt_epi32_mask(lane, valid) & _mm512_cmpge_epi32_mask(row0, lo_r) &
                          _mm512_cmplt_epi32_mask(row0, hi_r);
  const __mmask16 rows1 = _mm512_cmplt_epi32_mask(_mm512_add_epi32(lane, _mm512_set1_epi32(16)), valid) &
                          _mm512_cmpge_epi32_mask(row1, lo_r) & _mm512_cmplt_epi32_mask(row1, hi_r);

  __mmask16 active[kBlock][2];
  int live = 0;
  for (int c = 0; c < t.cols; ++c) {
    const __m512i lo_c = _mm512_set1_epi32(t.left + c - t.r), hi_c = _mm512_set1_epi32(t.left + c + t.r);
    active[c][0] = rows0 & _mm512_cmpge_epi32_mask(col0, lo_c) & _mm512_cmplt_epi32_mask(col0, hi_c);
    active[c][1] = rows1 & _mm512_cmpge_epi32_mask(col1, lo_c) & _mm512_cmplt_epi32_mask(col1, hi_c);
    if (active[c][0] | active[c][1]) ++live;
  }
  if (live == 0 && !t.dense) return;

  // Scores of all 8 query slots of the row (slots past the grid hold zeros and are not used).
  __m512 raw[kBlock][2];
  for (int c = 0; c < kBlock; ++c) raw[c][0] = raw[c][1] = _mm512_setzero_ps();
  for (int ch = 0; ch < kHeadDim; ++ch) {
    const __m512 k0 = _mm512_load_ps(s.kt[ch]);
    const __m512 k1 = _mm512_load_ps(s.kt[ch] + 16);
    for (int c = 0; c < kBlock; ++c) {
      const __m512 qv = _mm512_set1_ps(s.q[t.slot0 + c][ch]);
      raw[c][0] = _mm512_fmadd_ps(qv, k0, raw[c][0]);
      raw[c][1] = _mm512_fmadd_ps(qv, k1, raw[c][1]);
    }
  }

  int slots[kBlock];
  float alpha[kBlock];
  alignas(64) float p[kBlock][kTileKeys];
  int n = 0;
  const __m512 inactive = _mm512_set1_ps(kInactive);
  const __m512 scale = _mm512_set1_ps(kScale);
  for (int c = 0; c < t.cols; ++c) {
    const __mmask16 a0 = active[c][0], a1 = active[c][1];
    if ((a0 | a1) == 0 && !t.dense) continue;
    const int slot = t.slot0 + c;
    const __m512 s0 = _mm512_mask_mul_ps(inactive, a0, raw[c][0], scale);
    const __m512 s1 = _mm512_mask_mul_ps(inactive, a1, raw[c][1], scale);
    const float tile_max = maxf(max16(s0), max16(s1));
    const float m_new = maxf(s.m[slot], tile_max);
    const __m512 m_vec = _mm512_set1_ps(m_new);
    const __m512 e0 = _mm512_maskz_mov_ps(a0, exp16(_mm512_sub_ps(s0, m_vec)));
    const __m512 e1 = _mm512_maskz_mov_ps(a1, exp16(_mm512_sub_ps(s1, m_vec)));
    alpha[n] = local_attention::exp(s.m[slot] - m_new);
    s.l[slot] = s.l[slot] * alpha[n] + tree_sum32_vec(e0, e1);
    s.m[slot] = m_new;
    _mm512_store_ps(p[n], _mm512_cvtph_ps(_mm512_cvtps_ph(e0, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
    _mm512_store_ps(p[n] + 16,
                    _mm512_cvtph_ps(_mm512_cvtps_ph(e1, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
    slots[n++] = slot;
  }
  int i = 0;
  for (; i + 4 <= n; i += 4) accumulate_values<4>(s, slots + i, alpha + i, p + i);
  switch (n - i) {
    case 3: accumulate_values<3>(s, slots + i, alpha + i, p + i); break;
    case 2: accumulate_values<2>(s, slots + i, alpha + i, p + i); break;
    case 1: accumulate_values<1>(s, slots + i, alpha + i, p + i); break;
    default: break;
  }
}
#else
bool avx512_supported() { return false; }
void row_avx512(Scratch& s, const RowTask& t) { row_portable(s, t); }
#endif

Kernel resolve(Kernel kernel) {
  static const bool avx512 = avx512_supported();
  if (kernel == Kernel::automatic) return avx512 ? Kernel::avx512 : Kernel::portable;
  return kernel;
}

// ---- the threadgroup ----------------------------------------------------------------------------

std::int64_t blocks_of(const Geometry& g) {
  return ((g.h + kBlock - 1) / kBlock) * static_cast<std::int64_t>((g.w + kBlock - 1) / kBlock);
}

struct Heads {
  const std::uint16_t* q;
  const std::uint16_t* k;
  const std::uint16_t* v;
  std::uint16_t* y;
};

Heads heads_of(const Buffers& b, const Geometry& g, std::uint64_t head, std::uint64_t batch) {
  const std::uint64_t tokens = static_cast<std::uint64_t>(g.h) * g.w;
  const std::uint64_t kv_head = head / (g.query_heads / g.kv_heads);
  const std::uint64_t q_offset = (batch * g.query_heads + head) * tokens * kHeadDim;
  const std::uint64_t kv_offset = (batch * g.kv_heads + kv_head) * g.planes * tokens * kHeadDim;
  return Heads{b.q + q_offset, b.k + kv_offset, b.v + kv_offset, b.y + q_offset};
}

}  // namespace

float exp(float x) {
  if (!(x >= kLow)) return x != x ? x : 0.0f;
  if (x > kHigh) return std::numeric_limits<float>::infinity();
  const float n = std::nearbyint(x * kLog2e);
  float r = x - n * kLn2Hi;
  r = r - n * kLn2Lo;
  float p = kP0;
  p = p * r + kP1;
  p = p * r + kP2;
  p = p * r + kP3;
  p = p * r + kP4;
  p = p * r + kP5;
  const float z = r * r;
  float y = p * z;
  y = y + r;
  y = y + 1.0f;
  const int ni = static_cast<int>(n);
  const int n1 = ni >> 1;
  return y * pow2(n1) * pow2(ni - n1);
}

bool available(Kernel kernel) {
  return kernel != Kernel::avx512 || resolve(Kernel::automatic) == Kernel::avx512;
}

void run_threadgroup(const Buffers& buffers, const Geometry& g, std::uint64_t block, std::uint64_t head,
                     std::uint64_t batch, Kernel kernel) {
  const bool vectorised = resolve(kernel) == Kernel::avx512;
  const int h = static_cast<int>(g.h), w = static_cast<int>(g.w);
  const std::int64_t tokens = static_cast<std::int64_t>(h) * w;
  const int block_cols = (w + kBlock - 1) / kBlock;
  const int top = static_cast<int>(block / block_cols) * kBlock;
  const int left = static_cast<int>(block % block_cols) * kBlock;
  const int rows = std::min(kBlock, h - top), cols = std::min(kBlock, w - left);
  const float* table = staging_table();
  const Heads x = heads_of(buffers, g, head, batch);
  Scratch& s = scratch();

  for (int slot = 0; slot < kBlock * kBlock; ++slot) {
    const int r = slot / kBlock, c = slot % kBlock;
    const bool inside = r < rows && c < cols;
    const std::uint16_t* q = x.q + (static_cast<std::int64_t>(top + r) * w + left + c) * kHeadDim;
    for (int ch = 0; ch < kHeadDim; ++ch) s.q[slot][ch] = inside ? table[q[ch]] : 0.0f;
    std::fill(s.acc[slot], s.acc[slot] + kHeadDim, 0.0f);
    s.m[slot] = kInactive;
    s.l[slot] = 0.0f;
  }

  for (std::uint32_t plane = 0; plane < g.planes; ++plane) {
    const int r = radius(g, plane);
    const Window win = union_window(g, top, left, kBlock, kBlock, r);
    const std::int64_t count = win.count();
    for (std::int64_t start = 0; start < count; start += kTileKeys) {
      const int valid = static_cast<int>(std::min<std::int64_t>(kTileKeys, count - start));
      std::uint32_t overflow = 0;  // set by a value that is not finite as half
      for (int j = 0; j < kTileKeys; ++j) {
        const std::int64_t index = start + std::min(j, valid - 1);  // the last key repeats
        const int kr = win.row0 + static_cast<int>(index / win.width());
        const int kc = win.col0 + static_cast<int>(index % win.width());
        s.krow[j] = kr;
        s.kcol[j] = kc;
        const std::int64_t token = plane * tokens + static_cast<std::int64_t>(kr) * w + kc;
        const std::uint16_t* k = x.k + token * kHeadDim;
        const std::uint16_t* v = x.v + token * kHeadDim;
        for (int ch = 0; ch < kHeadDim; ++ch) {
          s.kt[ch][j] = table[k[ch]];
          s.v[j][ch] = table[v[ch]];
          overflow |= (v[ch] & 0x7FFFu) >= kHalfOverflow;
        }
      }
      // A value that is infinite or NaN as half makes every output of the tile's product NaN where
      // its probability is zero, as on the GPU: then no query and no query row may skip the tile.
      const bool dense = overflow != 0;
      for (int row = 0; row < rows; ++row) {
        const int qr = top + row;
        // Key rows only grow along the tile: skip rows of queries whose window misses it whole.
        if (!dense && (s.krow[valid - 1] < qr - r || s.krow[0] >= qr + r)) continue;
        const RowTask task{row * kBlock, cols, qr, left, r, valid, dense};
        if (vectorised) row_avx512(s, task);
        else row_portable(s, task);
      }
    }
  }

  for (int row = 0; row < rows; ++row)
    for (int c = 0; c < cols; ++c) {
      const int slot = row * kBlock + c;
      std::uint16_t* y = x.y + (static_cast<std::int64_t>(top + row) * w + left + c) * kHeadDim;
      for (int d = 0; d < kHeadDim; ++d) y[d] = bf16_from_float(s.acc[slot][d] / s.l[slot]);
    }
}

namespace {

Geometry geometry_of(const at::Tensor& q, const at::Tensor& k, int h, int w, bool condition) {
  const std::int64_t tokens = static_cast<std::int64_t>(h) * w;
  return Geometry{static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(w),
                  static_cast<std::uint32_t>(k.size(2) / tokens), static_cast<std::uint32_t>(q.size(1)),
                  static_cast<std::uint32_t>(k.size(1)), condition ? 1u : 0u};
}

const std::uint16_t* bits(const at::Tensor& t) { return static_cast<const std::uint16_t*>(t.data_ptr()); }

}  // namespace

at::Tensor run(const at::Tensor& q_in, const at::Tensor& k_in, const at::Tensor& v_in, int h, int w,
               bool condition, Kernel kernel) {
  const at::Tensor q = q_in.contiguous(), k = k_in.contiguous(), v = v_in.contiguous();
  at::Tensor y = at::empty(q.sizes(), q.options());
  const Geometry g = geometry_of(q, k, h, w, condition);
  const Buffers b{bits(q), bits(k), bits(v), static_cast<std::uint16_t*>(y.data_ptr())};
  const std::int64_t blocks = blocks_of(g);
  const std::int64_t total = blocks * q.size(1) * q.size(0);
  at::parallel_for(0, total, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i)
      run_threadgroup(b, g, static_cast<std::uint64_t>(i % blocks),
                      static_cast<std::uint64_t>((i / blocks) % q.size(1)),
                      static_cast<std::uint64_t>(i / (blocks * q.size(1))), kernel);
  });
  return y;
}

at::Tensor reference(const at::Tensor& q_in, const at::Tensor& k_in, const at::Tensor& v_in, int h, int w,
                     bool condition) {
  const at::Tensor q = q_in.contiguous(), k = k_in.contiguous(), v = v_in.contiguous();
  at::Tensor y = at::empty(q.sizes(), q.options());
  const Geometry g = geometry_of(q, k, h, w, condition);
  const Buffers b{bits(q), bits(k), bits(v), static_cast<std::uint16_t*>(y.data_ptr())};
  const std::int64_t tokens = static_cast<std::int64_t>(h) * w;
  // Every input as staged in half precision, read back as float.
  auto staged = [](const at::Tensor& t) {
    std::vector<float> out(static_cast<std::size_t>(t.numel()));
    const std::uint16_t* in = bits(t);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = round_to_half(bf16_widen(in[i]));
    return out;
  };
  const std::vector<float> qh = staged(q), kh = staged(k), vh = staged(v);
  at::parallel_for(0, q.size(0) * q.size(1), 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t bh = begin; bh < end; ++bh) {
      const Heads x = heads_of(b, g, static_cast<std::uint64_t>(bh % q.size(1)),
                               static_cast<std::uint64_t>(bh / q.size(1)));
      const float* qx = qh.data() + (x.q - b.q);
      const float* kx = kh.data() + (x.k - b.k);
      const float* vx = vh.data() + (x.v - b.v);
      for (int qr = 0; qr < h; ++qr)
        for (int qc = 0; qc < w; ++qc) {
          const float* query = qx + (static_cast<std::int64_t>(qr) * w + qc) * kHeadDim;
          const int top = qr / kBlock * kBlock, left = qc / kBlock * kBlock;
          float m = kInactive, l = 0.0f, acc[kHeadDim] = {};
          for (std::uint32_t plane = 0; plane < g.planes; ++plane) {
            const int r = radius(g, plane);
            const Window win = union_window(g, top, left, kBlock, kBlock, r);
            const std::int64_t count = win.count();
            for (std::int64_t start = 0; start < count; start += kTileKeys) {
              float score[kTileKeys], e[kTileKeys], p[kTileKeys];
              bool active[kTileKeys];
              std::int64_t token[kTileKeys];
              for (int j = 0; j < kTileKeys; ++j) {
                const std::int64_t index = std::min(start + j, count - 1);
                const int kr = win.row0 + static_cast<int>(index / win.width());
                const int kc = win.col0 + static_cast<int>(index % win.width());
                token[j] = plane * tokens + static_cast<std::int64_t>(kr) * w + kc;
                active[j] = start + j < count && kr >= qr - r && kr < qr + r && kc >= qc - r && kc < qc + r;
                float raw = 0.0f;
                for (int ch = 0; ch < kHeadDim; ++ch)
                  raw = raw + query[ch] * kx[token[j] * kHeadDim + ch];
                score[j] = active[j] ? raw * kScale : kInactive;
              }
              float tile_max = kInactive;
              for (int j = 0; j < kTileKeys; ++j) tile_max = maxf(tile_max, score[j]);
              const float m_new = maxf(m, tile_max);
              const float alpha = local_attention::exp(m - m_new);
              for (int j = 0; j < kTileKeys; ++j) {
                e[j] = active[j] ? local_attention::exp(score[j] - m_new) : 0.0f;
                p[j] = round_to_half(e[j]);
              }
              l = l * alpha + tree_sum32(e);
              m = m_new;
              for (int d = 0; d < kHeadDim; ++d) acc[d] = acc[d] * alpha;
              for (int j = 0; j < kTileKeys; ++j)
                for (int d = 0; d < kHeadDim; ++d) acc[d] = acc[d] + p[j] * vx[token[j] * kHeadDim + d];
            }
          }
          std::uint16_t* out = x.y + (static_cast<std::int64_t>(qr) * w + qc) * kHeadDim;
          for (int d = 0; d < kHeadDim; ++d) out[d] = bf16_from_float(acc[d] / l);
        }
    }
  });
  return y;
}

}  // namespace bx::detail::local_attention
