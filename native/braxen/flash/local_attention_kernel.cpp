// CPU body of local_attention_block32: the threadgroup driver shared by every form, the key tile's
// staging and the per-row work in portable C++ (the AVX2 staging and the AVX2 and AVX-512 row
// kernels live in files of their own), and the plain reference. Compiled without fused
// multiply-adds (fixed roundings): the only fused products are of two half values, which float
// holds exactly, so fusing them changes nothing.
#include "native/braxen/flash/local_attention_kernel.h"

#include "native/common/float16.h"
#include "native/braxen/flash/kernel_exp.h"
#include "native/braxen/flash/local_attention_forms.h"
#include "native/platform/cpu_form.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>


namespace bx::detail::local_attention {
namespace {

using forms::kInactive;
using forms::kScale;
using forms::maxf;
using forms::RowTask;
using forms::Scratch;
namespace cpu = omb::platform::cpu;

// BF16 magnitudes from this pattern on (65536, infinity, NaN) are not finite once staged as half;
// the largest below it, 65280, is a half.
constexpr std::uint32_t kHalfOverflow = 0x4780;

using namespace kernel_exp;  // constants of the exponential

// Writes n + 127 straight into the exponent field, so it gives a normal power of two for n from
// -126 to 127 only; n = 128 would read as infinity. exp stays in range by splitting its exponent
// in two.
inline float pow2(int n) { return float_from_bits(static_cast<std::uint32_t>(n + 127) << 23); }

// Bits of a BF16 value -> the float value of its half staging, for all 65536 patterns.
const float* staging_table() {
  // Built once, on the first call from any thread, and read-only afterwards, so workers share it
  // without a lock. The index is the raw BF16 pattern, sign bit included.
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (std::uint32_t i = 0; i < 65536; ++i) t[i] = round_to_half(bf16_widen(static_cast<std::uint16_t>(i)));
    return t;
  }();
  return table.data();
}

// The GPU's SIMD sum over 32 lanes: lanes j and j + 16, then j + 8, j + 4, j + 2, j + 1.
inline float tree_sum32(const float* e) {
  // Float addition is not associative, so this pairing is part of the result: e[0] meets e[16]
  // first, then the sum of e[8] and e[24]. A plain running sum could differ in the last bits.
  // Folding in place works because each round writes only below the half it reads from.
  float t[16];
  for (int j = 0; j < 16; ++j) t[j] = e[j] + e[j + 16];
  for (int j = 0; j < 8; ++j) t[j] = t[j] + t[j + 8];
  for (int j = 0; j < 4; ++j) t[j] = t[j] + t[j + 4];
  for (int j = 0; j < 2; ++j) t[j] = t[j] + t[j + 2];
  return t[0] + t[1];
}

// Allocated on a thread's first threadgroup, so that threads which never run one carry no 50 KB.
Scratch& scratch() {
  // The scratch keeps its contents between threadgroups. run_threadgroup therefore resets queries,
  // accumulators, m and l at its start, and refills keys, values and positions for every tile.
  thread_local std::unique_ptr<Scratch> s;
  if (!s) s = std::make_unique<Scratch>();
  return *s;
}

// The window is half open, 2r tokens a side: with r = 4 a query at row 10 sees key rows 6 to 13.
// The test on j drops the repeated keys that fill up a short tile, which would otherwise count
// twice.
inline bool key_active(const Scratch& s, const RowTask& t, int j, int qc) {
  return j < t.valid && s.krow[j] >= t.qr - t.r && s.krow[j] < t.qr + t.r && s.kcol[j] >= qc - t.r &&
         s.kcol[j] < qc + t.r;
}

// ---- portable -----------------------------------------------------------------------------------

// Stages one key tile through the table (see forms::stage_tile_avx2).
bool stage_tile_portable(Scratch& s, const float* table, const std::uint16_t* const* k_rows,
                         const std::uint16_t* const* v_rows) {
  // Only values are checked. A key that is not finite spoils just its own score, which is replaced
  // when the key is inactive, but an infinite value times a zero probability is NaN.
  std::uint32_t overflow = 0;
  for (int j = 0; j < kTileKeys; ++j) {
    for (int ch = 0; ch < kHeadDim; ++ch) {
      // Keys are stored transposed, so that the score loop can take one query channel against 32
      // adjacent floats.
      s.kt[ch][j] = table[k_rows[j][ch]];
      s.v[j][ch] = table[v_rows[j][ch]];
      overflow |= (v_rows[j][ch] & 0x7FFFu) >= kHalfOverflow;
    }
  }
  return overflow != 0;
}

// Adds one tile to a running softmax per query: m is the largest score so far, l the sum of
// exp(score - m), and acc the same weights times the values. When a tile raises m, the older sums
// are scaled down to the new maximum, so no exponential exceeds 1.
void row_portable(Scratch& s, const RowTask& t) {
  for (int c = 0; c < t.cols; ++c) {
    const int slot = t.slot0 + c;
    const int qc = t.left + c;
    bool active[kTileKeys];
    bool any = false;
    for (int j = 0; j < kTileKeys; ++j) any |= active[j] = key_active(s, t, j, qc);
    // With no active key and finite values the tile would change nothing: m stays, alpha is exp(0)
    // = 1 and the products are zero. A dense tile must still run, so that its NaN products reach
    // acc.
    if (!any && !t.dense) continue;
    float raw[kTileKeys] = {};
    // Each raw[j] gathers its channels in the order 0 to 63, as the reference does, so swapping
    // the two loops keeps the bits while regrouping the sum would not.
    for (int ch = 0; ch < kHeadDim; ++ch) {
      const float qv = s.q[slot][ch];
      for (int j = 0; j < kTileKeys; ++j) raw[j] = raw[j] + qv * s.kt[ch][j];
    }
    float score[kTileKeys];
    float tile_max = kInactive;
    for (int j = 0; j < kTileKeys; ++j) {
      score[j] = active[j] ? raw[j] * kScale : kInactive;
      // The argument order matters for NaN: maxf returns its second argument when the comparison
      // fails, so a NaN score replaces the maximum and the next number replaces the NaN.
      tile_max = maxf(tile_max, score[j]);
    }
    const float m_new = maxf(s.m[slot], tile_max);
    // If m rises from 2 to 3, alpha is exp(-1), about 0.368. On a query's first active tile m is
    // still -1e30, so alpha is 0 and the empty sums stay empty.
    const float alpha = local_attention::exp(s.m[slot] - m_new);
    float e[kTileKeys], p[kTileKeys];
    for (int j = 0; j < kTileKeys; ++j) {
      // The denominator takes e in float32, while the values are weighted with p, the same number
      // rounded to half. A weight of 1e-9 thus still counts in l but adds nothing to acc.
      e[j] = active[j] ? local_attention::exp(score[j] - m_new) : 0.0f;
      p[j] = round_to_half(e[j]);
    }
    s.l[slot] = s.l[slot] * alpha + tree_sum32(e);
    s.m[slot] = m_new;
    float* acc = s.acc[slot];
    for (int d = 0; d < kHeadDim; ++d) acc[d] = acc[d] * alpha;
    // Inactive keys are not skipped here: their p is 0, which leaves finite values without effect
    // and turns infinite ones into NaN.
    for (int j = 0; j < kTileKeys; ++j)
      for (int d = 0; d < kHeadDim; ++d) acc[d] = acc[d] + p[j] * s.v[j][d];
  }
}

// The kernel of the active processor form (omb::platform::cpu), or the one named.
Kernel resolve(Kernel kernel) {
  // A named kernel is returned without a check, so the caller must have asked available first. The
  // automatic choice tries the widest form first.
  if (kernel != Kernel::automatic) return kernel;
  if (cpu::use(cpu::Form::avx512)) return Kernel::avx512;
  if (cpu::use(cpu::Form::avx2)) return Kernel::avx2;
  return Kernel::portable;
}

// ---- the threadgroup ----------------------------------------------------------------------------

std::int64_t blocks_of(const Geometry& g) {
  // Partial blocks at the bottom and right count as whole ones: a 20 x 30 grid has 3 x 4 = 12
  // blocks.
  return ((g.h + kBlock - 1) / kBlock) * static_cast<std::int64_t>((g.w + kBlock - 1) / kBlock);
}

// Pointers to the first token of one head in one batch entry. q and y hold one plane of tokens, k
// and v hold g.planes of them in sequence.
struct Heads {
  const std::uint16_t* q;
  const std::uint16_t* k;
  const std::uint16_t* v;
  std::uint16_t* y;
};

Heads heads_of(const Buffers& b, const Geometry& g, std::uint64_t head, std::uint64_t batch) {
  const std::uint64_t tokens = static_cast<std::uint64_t>(g.h) * g.w;
  // Consecutive query heads share a key/value head: with 12 query heads and 4 key/value heads,
  // head 7 reads 7 / 3 = 2. The query head count must be a multiple of the other, or the last
  // heads would index past the end.
  const std::uint64_t kv_head = head / (g.query_heads / g.kv_heads);
  const std::uint64_t q_offset = (batch * g.query_heads + head) * tokens * kHeadDim;
  const std::uint64_t kv_offset = (batch * g.kv_heads + kv_head) * g.planes * tokens * kHeadDim;
  return Heads{b.q + q_offset, b.k + kv_offset, b.v + kv_offset, b.y + q_offset};
}

}  // namespace

float exp(float x) {
  // The negated comparison is also true for NaN, so one test catches both NaN, returned as it
  // came, and inputs too small for a normal result.
  if (!(x >= kLow)) return x != x ? x : 0.0f;
  if (x > kHigh) return std::numeric_limits<float>::infinity();
  // For x = 1, n is 1 and r about 0.30685; the polynomial gives about 1.35914, and doubling it
  // gives 2.71828. nearbyint follows the current rounding mode, which must be the default
  // round-to-nearest to match the vector forms.
  const float n = std::nearbyint(x * kLog2e);
  // ln2 is subtracted in two parts. The high part has so few significant bits that n * kLn2Hi is
  // exact for these n, and the low part then restores the lost digits.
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
  // Near the upper limit n reaches 128, whose power of two is no finite float, so it is applied as
  // 2^64 twice. The shift rounds down: -3 splits into -2 and -1.
  const int n1 = ni >> 1;
  return y * pow2(n1) * pow2(ni - n1);
}

bool available(Kernel kernel) {
  switch (kernel) {
    // Asks what the processor can run, not which form the process has selected; resolve consults
    // the latter.
    case Kernel::avx2: return cpu::processor_runs(cpu::Form::avx2);
    case Kernel::avx512: return cpu::processor_runs(cpu::Form::avx512);
    default: return true;
  }
}

// Computes one 8 x 8 block of queries for one head and batch entry. It writes just that block's
// tokens of y and the thread's own scratch, so different blocks, heads and batch entries can run
// at once.
void run_threadgroup(const Buffers& buffers, const Geometry& g, std::uint64_t block, std::uint64_t head,
                     std::uint64_t batch, Kernel kernel) {
  const Kernel form = resolve(kernel);
  const int h = static_cast<int>(g.h), w = static_cast<int>(g.w);
  const std::int64_t tokens = static_cast<std::int64_t>(h) * w;
  const int block_cols = (w + kBlock - 1) / kBlock;
  // With w = 20 there are 3 block columns, so block 5 starts at row 8, column 16 and has only 4
  // columns inside the grid.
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

  // m, l and acc carry on from plane to plane, so one softmax spans the keys of all planes.
  for (std::uint32_t plane = 0; plane < g.planes; ++plane) {
    const int r = radius(g, plane);
    // The window is asked for the full 8 x 8 block even at the grid's edge. The reference does the
    // same, which makes both cut the keys into the same tiles.
    const Window win = union_window(g, top, left, kBlock, kBlock, r);
    const std::int64_t count = win.count();
    for (std::int64_t start = 0; start < count; start += kTileKeys) {
      // A window of 70 keys gives tiles starting at 0, 32 and 64 with 32, 32 and 6 real keys.
      const int valid = static_cast<int>(std::min<std::int64_t>(kTileKeys, count - start));
      const std::uint16_t* k_rows[kTileKeys];
      const std::uint16_t* v_rows[kTileKeys];
      for (int j = 0; j < kTileKeys; ++j) {
        // Repeating the last key keeps the reads inside the window and the key rows in ascending
        // order.
        const std::int64_t index = start + std::min(j, valid - 1);  // the last key repeats
        const int kr = win.row0 + static_cast<int>(index / win.width());
        const int kc = win.col0 + static_cast<int>(index % win.width());
        s.krow[j] = kr;
        s.kcol[j] = kc;
        const std::int64_t token = plane * tokens + static_cast<std::int64_t>(kr) * w + kc;
        k_rows[j] = x.k + token * kHeadDim;
        v_rows[j] = x.v + token * kHeadDim;
      }
      // A value that is infinite or NaN as half makes every output of the tile's product NaN where
      // its probability is zero, as on the GPU: then no query and no query row may skip the tile.
      const bool dense = form == Kernel::portable ? stage_tile_portable(s, table, k_rows, v_rows)
                                                  : forms::stage_tile_avx2(s, k_rows, v_rows);
      for (int row = 0; row < rows; ++row) {
        const int qr = top + row;
        // Key rows only grow along the tile: skip rows of queries whose window misses it whole.
        if (!dense && (s.krow[valid - 1] < qr - r || s.krow[0] >= qr + r)) continue;
        const RowTask task{row * kBlock, cols, qr, left, r, valid, dense};
        if (form == Kernel::avx512) forms::row_avx512(s, task);
        else if (form == Kernel::avx2) forms::row_avx2(s, task);
        else row_portable(s, task);
      }
    }
  }

  for (int row = 0; row < rows; ++row)
    for (int c = 0; c < cols; ++c) {
      const int slot = row * kBlock + c;
      std::uint16_t* y = x.y + (static_cast<std::int64_t>(top + row) * w + left + c) * kHeadDim;
      // This division normalises the softmax and is followed by the single rounding to BF16. A
      // query that met no active key would divide 0 by 0 and yield NaN.
      for (int d = 0; d < kHeadDim; ++d) y[d] = bf16_from_float(s.acc[slot][d] / s.l[slot]);
    }
}

namespace {

Geometry geometry_of(const at::Tensor& q, const at::Tensor& k, int h, int w, bool condition) {
  const std::int64_t tokens = static_cast<std::int64_t>(h) * w;
  // The plane count comes from the key length: with h = 16 and w = 24, 1536 keys make 4 planes.
  // The division drops a remainder, so the length must be a multiple of h * w.
  return Geometry{static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(w),
                  static_cast<std::uint32_t>(k.size(2) / tokens), static_cast<std::uint32_t>(q.size(1)),
                  static_cast<std::uint32_t>(k.size(1)), condition ? 1u : 0u};
}

// Reinterprets the storage without checking the dtype; callers must pass BF16 tensors.
const std::uint16_t* bits(const at::Tensor& t) { return static_cast<const std::uint16_t*>(t.data_ptr()); }

}  // namespace

at::Tensor run(const at::Tensor& q_in, const at::Tensor& k_in, const at::Tensor& v_in, int h, int w,
               bool condition, Kernel kernel) {
  // The offsets in heads_of assume dense row-major storage. These locals also keep any contiguous
  // copies alive while the workers use the raw pointers.
  const at::Tensor q = q_in.contiguous(), k = k_in.contiguous(), v = v_in.contiguous();
  at::Tensor y = at::empty(q.sizes(), q.options());
  const Geometry g = geometry_of(q, k, h, w, condition);
  const Buffers b{bits(q), bits(k), bits(v), static_cast<std::uint16_t*>(y.data_ptr())};
  const std::int64_t blocks = blocks_of(g);
  const std::int64_t total = blocks * q.size(1) * q.size(0);
  // The block varies fastest, then the head, then the batch: with 6 blocks and 4 heads, i = 33 is
  // block 3, head 1, batch entry 1.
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
  // The whole inputs are staged up front, at unchanged element offsets, so the distances from
  // heads_of also locate a head in these float copies.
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
          // Keys are tiled from the window of the query's block, not its own: row 13 uses top = 8.
          // Other tile borders would change when m is updated, and with it the roundings.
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
                // Same repeat of the last key as in the driver; start + j < count below takes the
                // place of the test against valid.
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
              // No tile is skipped here, so a value that is not finite reaches the queries outside
              // its window as well; the dense flag makes the row kernels match this.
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
