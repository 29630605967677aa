// CPU body of flash_tensorops_window: the threadgroup driver shared by every form (query staging,
// key tiles, selection masks), the per-tile work in portable C++, the dispatch on the process-wide
// kernel form, and the plain reference. The AVX2 and AVX-512 forms live in
// flash_tensorops_kernel_avx2.cpp and flash_tensorops_kernel_avx512.cpp (see
// flash_tensorops_forms.h). Compiled without fused multiply-adds (fixed roundings): the only fused
// products are of two half values, which float holds exactly, so fusing them changes nothing.
//
// The vector forms hold the 32 queries of a threadgroup in the lanes, so the scores of one key, its
// selection, the running maxima, the corrections and the lane sums of the 32 queries are each a
// few vector operations; the product with the values runs per query row over the keys whose token
// rows lie in that row's window.
#include "native/braxen/flash/flash_tensorops_kernel.h"

#include "native/common/float16.h"
#include "native/braxen/flash/kernel_exp.h"
#include "native/braxen/flash/flash_tensorops_forms.h"
#include "native/braxen/flash/local_attention_kernel.h"
#include "native/platform/cpu_form.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace bx::detail::flash_tensorops {
namespace {

namespace cpu = omb::platform::cpu;
using forms::kScale;
using forms::Scratch;
using forms::Tile;
static_assert(forms::kQueryRows == kQueryRows && forms::kQueryColumns == kQueryColumns &&
              forms::kTileKeys == kTileKeys && forms::kHeadDim == kHeadDim);

constexpr int kMaxSpan = 64;      // rows or columns of a union window: at most 7 + 2 x 24
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

inline float maxf(float a, float b) { return a > b ? a : b; }

// BF16 bits as staged in half precision, read back as float.
inline float staged(std::uint16_t bits) { return round_to_half(bf16_widen(bits)); }

// The correction of a query's output and sum for one tile: `tile_max` is the largest selected
// logit of the tile (minus infinity when none), `old_max` the running maximum before it.
inline float correction(float old_max, float tile_max, float new_max) {
  if (tile_max == kMinusInfinity) return 1.0f;
  if (old_max == kMinusInfinity) return 0.0f;
  return local_attention::exp(old_max - new_max);
}

// The GPU's sum over 32 lanes of the values in `lanes` (destroyed): j + 16, then 8, 4, 2, 1.
inline float lane_tree(float* lanes) {
  for (int width = 16; width >= 1; width /= 2)
    for (int j = 0; j < width; ++j) lanes[j] = lanes[j] + lanes[j + width];
  return lanes[0];
}

using local_attention::union_window;
using local_attention::Window;

// The tensors of one query head, and the first staged row of its key/value head.
struct Heads {
  const std::uint16_t* q;
  std::uint16_t* y;
  std::uint64_t kv_row;
};

Heads heads_of(const Buffers& b, const FlashGeometry& g, std::uint64_t head, std::uint64_t batch) {
  const std::uint64_t tokens = static_cast<std::uint64_t>(g.h) * g.w;
  const std::uint64_t kv_head = head / (g.query_heads / g.kv_heads);
  const std::uint64_t q_offset = (batch * g.query_heads + head) * tokens * kHeadDim;
  return Heads{b.q + q_offset, b.y + q_offset, (batch * g.kv_heads + kv_head) * tokens};
}


Scratch& scratch() {
  thread_local std::unique_ptr<Scratch> s;
  if (!s) s = std::make_unique<Scratch>();  // value-initialised: zeros
  return *s;
}


// Asks the caches for the staged keys and values of `n` window positions from (row, col) on.
void prefetch_tile(const Window& win, int row, int col, std::int64_t n, int w, const StagedPlanes& staged,
                   std::uint32_t plane, std::uint64_t kv_row) {
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint64_t token = kv_row + static_cast<std::uint64_t>(row) * w + col;
    const std::uint16_t* key = staged.key(plane, token);
    const std::uint16_t* value = staged.value(plane, token);
    for (int line = 0; line < kHeadDim; line += 32) {
      __builtin_prefetch(key + line, 0, 3);
      __builtin_prefetch(value + line, 0, 3);
    }
    if (++col == win.col1) col = win.col0, ++row;
  }
}

// ---- portable -----------------------------------------------------------------------------------

// Stages one row of 64 values; false when one of them is not finite as half (NaN, or beyond 65504).
bool stage_row_portable(float* out, const std::uint16_t* in) {
  bool finite = true;
  for (int c = 0; c < kHeadDim; ++c) {
    out[c] = staged(in[c]);
    finite = finite && out[c] - out[c] == 0.0f;
  }
  return finite;
}

bool stage_half_row_portable(std::uint16_t* out, const std::uint16_t* in) {
  bool finite = true;
  for (int c = 0; c < kHeadDim; ++c) {
    out[c] = half_from_float(bf16_widen(in[c]));
    finite = finite && (out[c] & 0x7C00u) != 0x7C00u;
  }
  return finite;
}

void widen_rows_portable(float (*out)[kHeadDim], const std::uint16_t* const* rows, int n) {
  for (int j = 0; j < n; ++j)
    for (int c = 0; c < kHeadDim; ++c) out[j][c] = float_from_half(rows[j][c]);
}

void tile_portable(Scratch& s, const Tile& t) {
  for (int j = 0; j < t.valid; ++j) {
    float score[kSlots] = {};
    for (int c = 0; c < kHeadDim; ++c) {
      const float key = s.k[j][c];
      for (int slot = 0; slot < kSlots; ++slot) score[slot] = score[slot] + s.qt[c][slot] * key;
    }
    for (int slot = 0; slot < kSlots; ++slot) s.p[j][slot] = score[slot] * kScale;
  }
  float tile_max[kSlots], new_max[kSlots];
  std::fill(tile_max, tile_max + kSlots, kMinusInfinity);
  for (int j = 0; j < t.valid; ++j)
    for (int slot = 0; slot < kSlots; ++slot)
      if ((s.selected[j] >> slot) & 1u) tile_max[slot] = maxf(tile_max[slot], s.p[j][slot]);
  for (int slot = 0; slot < kSlots; ++slot) {
    new_max[slot] = maxf(s.m[slot], tile_max[slot]);
    s.alpha[slot] = correction(s.m[slot], tile_max[slot], new_max[slot]);
  }
  for (int j = 0; j < kTileKeys; ++j)
    for (int slot = 0; slot < kSlots; ++slot) {
      const bool on = j < t.valid && ((s.selected[j] >> slot) & 1u);
      s.p[j][slot] = on ? local_attention::exp(s.p[j][slot] - new_max[slot]) : 0.0f;
    }
  for (int slot = 0; slot < kSlots; ++slot) {
    float lanes[kTileKeys / 2];
    for (int j = 0; j < kTileKeys / 2; ++j) lanes[j] = s.p[j][slot] + s.p[j + kTileKeys / 2][slot];
    s.l[slot] = s.l[slot] * s.alpha[slot] + lane_tree(lanes);
    s.m[slot] = new_max[slot];
  }
  for (int j = 0; j < t.valid; ++j)
    for (int slot = 0; slot < kSlots; ++slot) s.p[j][slot] = round_to_half(s.p[j][slot]);
  for (int i = 0; i < t.rows; ++i) {
    if (t.first[i] >= t.end[i]) continue;  // nothing selected: the correction is 1
    for (int c = 0; c < t.cols; ++c) {
      const int slot = i * kQueryColumns + c;
      float* acc = s.acc[slot];
      for (int d = 0; d < kHeadDim; ++d) acc[d] = acc[d] * s.alpha[slot];
      for (int j = t.first[i]; j < t.end[i]; ++j)
        for (int d = 0; d < kHeadDim; ++d) acc[d] = acc[d] + s.p[j][slot] * s.v[j][d];
    }
  }
}

// The kernel of the active processor form (omb::platform::cpu), or the one named.
Kernel resolve(Kernel kernel) {
  if (kernel != Kernel::automatic) return kernel;
  if (cpu::use(cpu::Form::avx512)) return Kernel::avx512;
  if (cpu::use(cpu::Form::avx2)) return Kernel::avx2;
  return Kernel::portable;
}

// The per-row staging, the half staging of the planes and its widening (none for a form whose tile
// reads the staged half rows itself), and the per-tile work of a (resolved) kernel.
struct FormKernels {
  bool (*stage_row)(float*, const std::uint16_t*);
  bool (*stage_half_row)(std::uint16_t*, const std::uint16_t*);
  void (*widen_rows)(float (*)[kHeadDim], const std::uint16_t* const*, int);
  void (*tile)(Scratch&, const Tile&);
};

FormKernels kernels_of(Kernel kernel) {
  switch (resolve(kernel)) {
    case Kernel::avx2:
      return {forms::stage_row_avx2, forms::stage_half_row_avx2, nullptr, forms::tile_avx2};
    case Kernel::avx512:
      return {forms::stage_row_avx512, forms::stage_half_row_avx2, forms::widen_rows_avx2, forms::tile_avx512};
    default: return {stage_row_portable, stage_half_row_portable, widen_rows_portable, tile_portable};
  }
}

FlashGeometry geometry_of(const at::Tensor& q, c10::ArrayRef<FlashKV> planes, int h, int w, bool condition) {
  return FlashGeometry{static_cast<std::uint32_t>(h),           static_cast<std::uint32_t>(w),
                       static_cast<std::uint32_t>(planes.size()), static_cast<std::uint32_t>(q.size(1)),
                       static_cast<std::uint32_t>(planes[0].k.size(1)), condition ? 1u : 0u};
}

const std::uint16_t* bits(const at::Tensor& t) { return static_cast<const std::uint16_t*>(t.data_ptr()); }

}  // namespace

bool available(Kernel kernel) {
  switch (kernel) {
    case Kernel::avx2: return cpu::processor_runs(cpu::Form::avx2);
    case Kernel::avx512: return cpu::processor_runs(cpu::Form::avx512);
    default: return true;
  }
}

void StagedPlanes::stage(const Buffers& buffers, const FlashGeometry& g, std::uint64_t batches, Kernel kernel) {
  const FormKernels form = kernels_of(kernel);
  rows_ = batches * g.kv_heads * g.h * g.w;
  const std::uint64_t planes = std::min<std::uint32_t>(g.planes, kMaxPlanes);
  const std::size_t values = 2 * planes * rows_ * kHeadDim;
  if (storage_.size() < values + 32) storage_.resize(values + 32);
  const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
  data_ = storage_.data() + ((64 - address % 64) % 64) / sizeof(std::uint16_t);
  special_.resize(planes * rows_);
  // One task per plane and row (keys and values of a plane side by side in the index).
  const auto total = static_cast<std::int64_t>(planes * rows_);
  at::parallel_for(0, total, 2048, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const auto p = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) / rows_);
      const std::uint64_t row = static_cast<std::uint64_t>(i) % rows_;
      std::uint16_t* key = data_ + (2 * p * rows_ + row) * kHeadDim;
      std::uint16_t* value = data_ + ((2 * p + 1) * rows_ + row) * kHeadDim;
      const std::uint16_t* k = buffers.k[p] + row * kHeadDim;
      const std::uint16_t* v = buffers.v[p] + row * kHeadDim;
      form.stage_half_row(key, k);
      special_[i] = form.stage_half_row(value, v) ? 0 : 1;
    }
  });
}

void run_threadgroup(const Buffers& buffers, const StagedPlanes& staged, const FlashGeometry& g, std::uint64_t tile,
                     std::uint64_t head, std::uint64_t batch, Kernel kernel) {
  const FormKernels form = kernels_of(kernel);
  const int h = static_cast<int>(g.h), w = static_cast<int>(g.w);
  const int tile_cols = (w + kQueryColumns - 1) / kQueryColumns;
  const int top = static_cast<int>(tile / tile_cols) * kQueryRows;
  const int left = static_cast<int>(tile % tile_cols) * kQueryColumns;
  const Heads x = heads_of(buffers, g, head, batch);
  Scratch& s = scratch();

  // Query positions, clamped to the grid for slots beyond it (computed, never stored).
  int qrow[kQueryRows], qcol[kQueryColumns];
  for (int i = 0; i < kQueryRows; ++i) qrow[i] = std::min(top + i, h - 1);
  for (int c = 0; c < kQueryColumns; ++c) qcol[c] = std::min(left + c, w - 1);

  alignas(64) float row[kHeadDim];
  for (int slot = 0; slot < kSlots; ++slot) {
    const std::uint16_t* q = x.q + (static_cast<std::int64_t>(qrow[slot / kQueryColumns]) * w +
                                    qcol[slot % kQueryColumns]) * kHeadDim;
    form.stage_row(row, q);
    for (int c = 0; c < kHeadDim; ++c) s.qt[c][slot] = row[c];
    std::fill(s.acc[slot], s.acc[slot] + kHeadDim, 0.0f);
    s.m[slot] = kMinusInfinity;
    s.l[slot] = 0.0f;
  }

  Tile t{};
  t.rows = std::min(kQueryRows, h - top);
  t.cols = std::min(kQueryColumns, w - left);
  for (std::uint32_t plane = 0; plane < g.planes; ++plane) {
    const int r = radius(g, plane);
    const Window win = union_window(g, top, left, kQueryRows, kQueryColumns, r);
    const std::int64_t count = win.count();
    // A key's selection bits are its column's bits (which of the 8 query columns it serves, one
    // byte) times its row's spread (a 1 in the byte of each query row it serves).
    std::uint32_t row_spread[kMaxSpan], column_bits[kMaxSpan];
    for (int kr = win.row0; kr < win.row1; ++kr) {
      std::uint32_t spread = 0;
      for (int i = 0; i < kQueryRows; ++i)
        if (kr >= qrow[i] - r && kr < qrow[i] + r) spread |= 1u << (kQueryColumns * i);
      row_spread[kr - win.row0] = spread;
    }
    for (int kc = win.col0; kc < win.col1; ++kc) {
      std::uint32_t bits = 0;
      for (int c = 0; c < kQueryColumns; ++c)
        if (kc >= qcol[c] - r && kc < qcol[c] + r) bits |= 1u << c;
      column_bits[kc - win.col0] = bits;
    }
    int kr = win.row0, kc = win.col0;  // the window position of the next key
    for (std::int64_t start = 0; start < count; start += kTileKeys) {
      t.valid = static_cast<int>(std::min<std::int64_t>(kTileKeys, count - start));
      bool finite_values = true;
      for (int j = 0; j < t.valid; ++j) {
        s.krow[j] = kr;
        s.kcol[j] = kc;
        const std::uint64_t token = x.kv_row + static_cast<std::uint64_t>(kr) * w + kc;
        s.kh[j] = staged.key(plane, token);
        s.vh[j] = staged.value(plane, token);
        s.k[j] = s.kf[j];
        s.v[j] = s.vf[j];
        finite_values &= !staged.value_special(plane, token);
        s.selected[j] = column_bits[kc - win.col0] * row_spread[kr - win.row0];
        if (++kc == win.col1) kc = win.col0, ++kr;
      }
      if (form.widen_rows != nullptr) {
        form.widen_rows(s.kf, s.kh, t.valid);
        form.widen_rows(s.vf, s.vh, t.valid);
      }
      std::fill(s.k + t.valid, s.k + kTileKeys, s.k[t.valid - 1]);
      std::fill(s.kh + t.valid, s.kh + kTileKeys, s.kh[t.valid - 1]);
      for (int i = 0; i < t.rows; ++i) {
        t.first[i] = static_cast<int>(std::lower_bound(s.krow, s.krow + t.valid, qrow[i] - r) - s.krow);
        t.end[i] = static_cast<int>(std::lower_bound(s.krow, s.krow + t.valid, qrow[i] + r) - s.krow);
      }
      if (!finite_values) {
        // A zero probability times an infinite or NaN value is NaN, as in the full tile product:
        // every query runs over all 64 keys, the last one repeated past the real keys.
        std::fill(s.v + t.valid, s.v + kTileKeys, s.v[t.valid - 1]);
        std::fill(s.vh + t.valid, s.vh + kTileKeys, s.vh[t.valid - 1]);
        std::fill(t.first, t.first + kQueryRows, 0);
        std::fill(t.end, t.end + kQueryRows, kTileKeys);
      }
      // The next tile's keys and values (128 bytes each) come from memory while this one computes.
      if (start + kTileKeys < count) {
        prefetch_tile(win, kr, kc, std::min<std::int64_t>(kTileKeys, count - start - kTileKeys), w, staged, plane,
                      x.kv_row);
      } else if (plane + 1 < g.planes) {
        const Window next = union_window(g, top, left, kQueryRows, kQueryColumns, radius(g, plane + 1));
        prefetch_tile(next, next.row0, next.col0, std::min<std::int64_t>(kTileKeys, next.count()), w, staged,
                      plane + 1, x.kv_row);
      }
      form.tile(s, t);
    }
  }

  for (int i = 0; i < t.rows; ++i)
    for (int c = 0; c < t.cols; ++c) {
      const int slot = i * kQueryColumns + c;
      std::uint16_t* y = x.y + (static_cast<std::int64_t>(top + i) * w + left + c) * kHeadDim;
      for (int d = 0; d < kHeadDim; ++d) y[d] = bf16_from_float(s.acc[slot][d] / s.l[slot]);
    }
}

at::Tensor run(const at::Tensor& q_in, c10::ArrayRef<FlashKV> planes, int h, int w, bool condition, Kernel kernel) {
  const at::Tensor q = q_in.contiguous();
  std::vector<at::Tensor> keep;  // contiguous planes, alive for the call
  Buffers b;
  b.q = bits(q);
  for (std::size_t p = 0; p < planes.size(); ++p) {
    keep.push_back(planes[p].k.contiguous());
    keep.push_back(planes[p].v.contiguous());
    b.k[p] = bits(keep[keep.size() - 2]);
    b.v[p] = bits(keep.back());
  }
  at::Tensor y = at::empty(q.sizes(), q.options());
  b.y = static_cast<std::uint16_t*>(y.data_ptr());
  const FlashGeometry g = geometry_of(q, planes, h, w, condition);
  const auto tiles = static_cast<std::int64_t>(tiles_of(g.h, g.w));
  const std::int64_t heads = q.size(1);
  StagedPlanes staged;
  staged.stage(b, g, static_cast<std::uint64_t>(q.size(0)), kernel);
  at::parallel_for(0, tiles * heads * q.size(0), 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i)
      run_threadgroup(b, staged, g, static_cast<std::uint64_t>(i % tiles),
                      static_cast<std::uint64_t>((i / tiles) % heads), static_cast<std::uint64_t>(i / (tiles * heads)),
                      kernel);
  });
  return y;
}

at::Tensor reference(const at::Tensor& q_in, c10::ArrayRef<FlashKV> planes, int h, int w, bool condition) {
  const at::Tensor q = q_in.contiguous();
  auto staged_all = [](const at::Tensor& t_in) {
    const at::Tensor t = t_in.contiguous();
    std::vector<float> out(static_cast<std::size_t>(t.numel()));
    const std::uint16_t* in = bits(t);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = staged(in[i]);
    return out;
  };
  const std::vector<float> qh = staged_all(q);
  std::vector<std::vector<float>> kh, vh;
  for (const FlashKV& plane : planes) {
    kh.push_back(staged_all(plane.k));
    vh.push_back(staged_all(plane.v));
  }
  at::Tensor y = at::empty(q.sizes(), q.options());
  auto* out_bits = static_cast<std::uint16_t*>(y.data_ptr());
  const FlashGeometry g = geometry_of(q, planes, h, w, condition);
  const std::int64_t tokens = static_cast<std::int64_t>(h) * w;
  const std::int64_t heads = q.size(1);
  at::parallel_for(0, q.size(0) * heads, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t bh = begin; bh < end; ++bh) {
      const std::int64_t batch = bh / heads, head = bh % heads;
      const std::int64_t kv = batch * g.kv_heads + head / (g.query_heads / g.kv_heads);
      for (int qr = 0; qr < h; ++qr)
        for (int qc = 0; qc < w; ++qc) {
          const float* query = qh.data() + (bh * tokens + static_cast<std::int64_t>(qr) * w + qc) * kHeadDim;
          const int top = qr / kQueryRows * kQueryRows, left = qc / kQueryColumns * kQueryColumns;
          float m = kMinusInfinity, l = 0.0f, acc[kHeadDim] = {};
          for (std::uint32_t plane = 0; plane < g.planes; ++plane) {
            const int r = radius(g, plane);
            const Window win = union_window(g, top, left, kQueryRows, kQueryColumns, r);
            const std::int64_t count = win.count();
            const float* keys = kh[plane].data() + kv * tokens * kHeadDim;
            const float* values = vh[plane].data() + kv * tokens * kHeadDim;
            for (std::int64_t start = 0; start < count; start += kTileKeys) {
              float logit[kTileKeys], e[kTileKeys];
              bool on[kTileKeys];
              std::int64_t token[kTileKeys];
              for (int j = 0; j < kTileKeys; ++j) {
                const std::int64_t index = std::min(start + j, count - 1);  // the last token repeats
                const int kr = win.row0 + static_cast<int>(index / win.width());
                const int kc = win.col0 + static_cast<int>(index % win.width());
                token[j] = static_cast<std::int64_t>(kr) * w + kc;
                on[j] = start + j < count && kr >= qr - r && kr < qr + r && kc >= qc - r && kc < qc + r;
                float raw = 0.0f;
                for (int c = 0; c < kHeadDim; ++c) raw = raw + query[c] * keys[token[j] * kHeadDim + c];
                logit[j] = raw * kScale;
              }
              float tile_max = kMinusInfinity;
              for (int j = 0; j < kTileKeys; ++j)
                if (on[j]) tile_max = maxf(tile_max, logit[j]);
              const float new_max = maxf(m, tile_max);
              const float alpha = correction(m, tile_max, new_max);
              for (int j = 0; j < kTileKeys; ++j) e[j] = on[j] ? local_attention::exp(logit[j] - new_max) : 0.0f;
              float lanes[kTileKeys / 2];
              for (int j = 0; j < kTileKeys / 2; ++j) lanes[j] = e[j] + e[j + kTileKeys / 2];
              l = l * alpha + lane_tree(lanes);
              m = new_max;
              for (int d = 0; d < kHeadDim; ++d) acc[d] = acc[d] * alpha;
              for (int j = 0; j < kTileKeys; ++j) {
                const float pj = round_to_half(e[j]);
                for (int d = 0; d < kHeadDim; ++d) acc[d] = acc[d] + pj * values[token[j] * kHeadDim + d];
              }
            }
          }
          std::uint16_t* o = out_bits + (bh * tokens + static_cast<std::int64_t>(qr) * w + qc) * kHeadDim;
          for (int d = 0; d < kHeadDim; ++d) o[d] = bf16_from_float(acc[d] / l);
        }
    }
  });
  return y;
}

}  // namespace bx::detail::flash_tensorops
