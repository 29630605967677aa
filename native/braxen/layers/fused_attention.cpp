// The fused attention kernels, their argument checks and the plain reference.
//
// Work is split into items of (batch entry, query head, up to eight consecutive tiles of up to 12
// query rows), handed out one at a time to libtorch's intra-op threads; an item takes each key block
// in turn for all its tiles while the block is in the cache. Each tile walks the keys in blocks of 64
// with an online softmax:
// per row a running maximum m, a running sum l of the BF16-rounded probabilities and float32 output
// sums O; a block that raises m first rescales l and O by exp(m_old - m_new). A boolean mask is
// read per tile and block: a block with no true entry in any row of the tile is skipped. On the
// AVX-512 path a mask shared by every batch entry and head is first packed to one bit per key, and
// each group of rows computes only the 16-key quarters of a block that hold a key one of its rows
// may see and, in each run of such quarters, weights only the key pairs from its first such key to
// its last: the others have masked scores and zero probabilities, so leaving them out changes no
// sum but the sign of a zero (a zero product, +0 or -0, leaves a nonzero sum as it is, but turns a
// -0 sum, say an output sum that a rescale by exp(m_old - m_new) took below the smallest float, into
// +0). Both kernels therefore write every zero result as +0 (adding +0 before rounding), so that
// skipping gives the bits of walking every key. A block holding a value that is infinite or NaN keeps
// every pair, since a zero probability still turns such a value into NaN.
//
// avx512_bf16: the keys of each (batch, head) are packed once into panels of 16 keys x one pair of
// channels (a 64-byte vector per pair), so that q k^T runs as VDPBF16PS with query pairs
// broadcast; values are packed as pairs of keys x 16 channels for the product with the rounded
// probabilities. Scores, softmax and the output sums stay in float32.
// portable: the same blocks and roundings in plain loops over the unpacked tensors.
#include "native/braxen/layers/fused_attention.h"

#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "native/common/avx512.h"

namespace bx::detail {
namespace {

constexpr std::int64_t kKeyBlock = 64;  // keys per softmax block (the mask's skipping unit)
constexpr std::int64_t kTileRows = 12;  // query rows per tile
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// ---- arguments ----------------------------------------------------------------------------------

void check_keys(const at::Tensor& k, const at::Tensor& v) {
  TORCH_CHECK(k.defined() && v.defined() && k.dim() == 4 && v.dim() == 4,
              "attention: keys and values must be 4-D [B, H, L, D]");
  TORCH_CHECK(k.size(0) == v.size(0) && k.size(1) == v.size(1) && k.size(2) == v.size(2),
              "attention: keys ", k.sizes(), " and values ", v.sizes(), " do not match");
  TORCH_CHECK(k.size(1) >= 1, "attention: no key heads");
  TORCH_CHECK(at::isFloatingType(k.scalar_type()) && v.scalar_type() == k.scalar_type(),
              "attention: keys and values must share one floating type");
  TORCH_CHECK(v.device() == k.device(), "attention: keys and values must share one device");
}

void check_query(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  TORCH_CHECK(q.defined() && q.dim() == 4, "attention: the query must be 4-D [B, H, L, D]");
  TORCH_CHECK(q.size(3) == k.size(3), "attention: query width ", q.size(3),
              " differs from key width ", k.size(3));
  TORCH_CHECK(k.size(0) == q.size(0) || k.size(0) == 1, "attention: key batch ", k.size(0),
              " neither matches the query batch ", q.size(0), " nor is 1");
  TORCH_CHECK(q.size(1) % k.size(1) == 0, "attention: ", q.size(1), " query heads cannot share ",
              k.size(1), " key heads");
  TORCH_CHECK(q.scalar_type() == k.scalar_type() && q.device() == k.device(),
              "attention: query, keys and values must share one type and device");
  (void)v;
}

enum class MaskKind { none, boolean, additive };

// The mask broadcast to [B, Hq, L, Lk] with a dense last dimension.
struct MaskView {
  MaskKind kind = MaskKind::none;
  at::Tensor data;  // bool or float32, expanded
  std::int64_t sb = 0, sh = 0, si = 0;
};

MaskView prepare_mask(const at::Tensor& mask, const at::Tensor& q, std::int64_t keys) {
  MaskView view;
  if (!mask.defined()) return view;
  const bool boolean = mask.scalar_type() == at::kBool;
  TORCH_CHECK(boolean || at::isFloatingType(mask.scalar_type()),
              "attention: the mask must be boolean or floating, got ", mask.scalar_type());
  TORCH_CHECK(mask.dim() <= 4, "attention: the mask has more than 4 dimensions");
  at::Tensor m = mask.to(q.device());
  if (!boolean) m = m.to(at::kFloat);
  while (m.dim() < 4) m = m.unsqueeze(0);
  const std::vector<std::int64_t> full = {q.size(0), q.size(1), q.size(2), keys};
  at::Tensor expanded = m.expand(full);
  if (expanded.size(3) > 1 && expanded.stride(3) != 1) {
    expanded = m.expand({m.size(0), m.size(1), m.size(2), keys}).contiguous().expand(full);
  }
  view.kind = boolean ? MaskKind::boolean : MaskKind::additive;
  view.data = expanded;
  view.sb = expanded.stride(0);
  view.sh = expanded.stride(1);
  view.si = expanded.stride(2);
  return view;
}

void check_output(const at::Tensor& out, const at::Tensor& q, const at::Tensor& v) {
  TORCH_CHECK(out.defined() && out.dim() == 4 && out.size(0) == q.size(0) &&
                  out.size(1) == q.size(1) && out.size(2) == q.size(2) && out.size(3) == v.size(3),
              "attention: the output must be [B, Hq, L, Dv]");
  TORCH_CHECK(out.scalar_type() == q.scalar_type() && out.device() == q.device(),
              "attention: the output must have the query's type and device");
  TORCH_CHECK(out.size(3) <= 1 || out.stride(3) == 1, "attention: the output rows must be dense");
}

// Everything a kernel reads, as raw pointers and element strides.
struct Problem {
  const c10::BFloat16* q;
  std::int64_t q_sb, q_sh, q_si;
  const c10::BFloat16* k;
  std::int64_t k_sb, k_sh, k_si;
  const c10::BFloat16* v;
  std::int64_t v_sb, v_sh, v_si;
  c10::BFloat16* out;
  std::int64_t o_sb, o_sh, o_si;
  MaskKind mask_kind;
  const void* mask;  // bool or float
  // A boolean mask shared by every batch entry and head, as one bit per key: row i's keys of block
  // j are the bits of mask_bits[i * key_blocks + j] (key 64 j + t at bit t). Null otherwise.
  const std::uint64_t* mask_bits = nullptr;
  std::int64_t key_blocks = 0;
  std::int64_t m_sb, m_sh, m_si;
  std::int64_t B, Hq, L, D, Bk, Hk, Lk, Dv;
  float scale;

  std::int64_t group() const { return Hq / Hk; }
  std::int64_t key_batch(std::int64_t b) const { return Bk == 1 ? 0 : b; }
};

Problem make_problem(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                     const MaskView& m, double scale, const at::Tensor& out) {
  Problem p{};
  p.q = static_cast<const c10::BFloat16*>(q.data_ptr());
  p.q_sb = q.stride(0), p.q_sh = q.stride(1), p.q_si = q.stride(2);
  p.k = static_cast<const c10::BFloat16*>(k.data_ptr());
  p.k_sb = k.stride(0), p.k_sh = k.stride(1), p.k_si = k.stride(2);
  p.v = static_cast<const c10::BFloat16*>(v.data_ptr());
  p.v_sb = v.stride(0), p.v_sh = v.stride(1), p.v_si = v.stride(2);
  p.out = static_cast<c10::BFloat16*>(out.data_ptr());
  p.o_sb = out.stride(0), p.o_sh = out.stride(1), p.o_si = out.stride(2);
  p.mask_kind = m.kind;
  p.mask = m.data.defined() ? m.data.data_ptr() : nullptr;
  p.m_sb = m.sb, p.m_sh = m.sh, p.m_si = m.si;
  p.B = q.size(0), p.Hq = q.size(1), p.L = q.size(2), p.D = q.size(3);
  p.Bk = k.size(0), p.Hk = k.size(1), p.Lk = k.size(2), p.Dv = v.size(3);
  p.scale = static_cast<float>(scale);
  return p;
}

// A tensor whose last dimension is dense (a copy only when it is not).
at::Tensor dense_rows(const at::Tensor& t) {
  return t.size(-1) <= 1 || t.stride(-1) == 1 ? t : t.contiguous();
}

// Runs work(state, i) for every i in [0, n) on libtorch's intra-op threads. Items are handed out
// one at a time from a shared counter, so a thread slowed by other work on the machine takes fewer
// instead of holding up the rest; each thread first builds its own state with make_state().
template <typename MakeState, typename Work>
void for_each_item(std::int64_t n, MakeState&& make_state, Work&& work) {
  std::atomic<std::int64_t> next{0};
  const std::int64_t threads = std::min<std::int64_t>(at::get_num_threads(), n);
  at::parallel_for(0, std::max<std::int64_t>(threads, 1), 1, [&](std::int64_t, std::int64_t) {
    auto state = make_state();
    for (std::int64_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      work(state, i);
    }
  });
}

// Calls item(b, h, row_begin, row_end) for every work item, in parallel.
template <typename F>
void for_each_tile(const Problem& p, F&& item) {
  const std::int64_t tiles = (p.L + kTileRows - 1) / kTileRows;
  for_each_item(
      p.B * p.Hq * tiles, [] { return 0; },
      [&](int, std::int64_t i) {
        const std::int64_t t = i % tiles, bh = i / tiles;
        const std::int64_t row0 = t * kTileRows;
        item(bh / p.Hq, bh % p.Hq, row0, std::min(p.L, row0 + kTileRows));
      });
}

// ---- portable kernel ----------------------------------------------------------------------------

inline float bf16_value(float x) { return static_cast<float>(c10::BFloat16(x)); }

void run_portable(const Problem& p) {
  for_each_tile(p, [&](std::int64_t b, std::int64_t h, std::int64_t row0, std::int64_t row1) {
    const std::int64_t hk = h / p.group(), bk = p.key_batch(b);
    const c10::BFloat16* k = p.k + bk * p.k_sb + hk * p.k_sh;
    const c10::BFloat16* v = p.v + bk * p.v_sb + hk * p.v_sh;
    std::vector<float> q(static_cast<std::size_t>(p.D)), o(static_cast<std::size_t>(p.Dv));
    float s[kKeyBlock];
    for (std::int64_t i = row0; i < row1; ++i) {
      const c10::BFloat16* qrow = p.q + b * p.q_sb + h * p.q_sh + i * p.q_si;
      for (std::int64_t d = 0; d < p.D; ++d) q[d] = static_cast<float>(qrow[d]);
      std::fill(o.begin(), o.end(), 0.0f);
      float m = kNegInf, l = 0;
      const char* mrow = nullptr;
      if (p.mask_kind == MaskKind::boolean) {
        mrow = static_cast<const char*>(p.mask) + b * p.m_sb + h * p.m_sh + i * p.m_si;
      }
      const float* arow = nullptr;
      if (p.mask_kind == MaskKind::additive) {
        arow = static_cast<const float*>(p.mask) + b * p.m_sb + h * p.m_sh + i * p.m_si;
      }
      for (std::int64_t j0 = 0; j0 < p.Lk; j0 += kKeyBlock) {
        const std::int64_t n = std::min(kKeyBlock, p.Lk - j0);
        float block_max = kNegInf;
        for (std::int64_t j = 0; j < n; ++j) {
          if (mrow != nullptr && !mrow[j0 + j]) {
            s[j] = kNegInf;
            continue;
          }
          const c10::BFloat16* krow = k + (j0 + j) * p.k_si;
          float dot = 0;
          for (std::int64_t d = 0; d < p.D; ++d) dot += q[d] * static_cast<float>(krow[d]);
          s[j] = dot * p.scale;
          if (arow != nullptr) s[j] += arow[j0 + j];
          block_max = std::max(block_max, s[j]);
        }
        if (block_max == kNegInf) continue;
        const float m_new = std::max(m, block_max);
        const float alpha = std::exp(m - m_new);
        if (alpha != 1.0f) {
          l *= alpha;
          for (float& x : o) x *= alpha;
        }
        m = m_new;
        for (std::int64_t j = 0; j < n; ++j) {
          if (s[j] == kNegInf) continue;
          const float prob = bf16_value(std::exp(s[j] - m));
          l += prob;
          const c10::BFloat16* vrow = v + (j0 + j) * p.v_si;
          for (std::int64_t d = 0; d < p.Dv; ++d) o[d] += prob * static_cast<float>(vrow[d]);
        }
      }
      c10::BFloat16* orow = p.out + b * p.o_sb + h * p.o_sh + i * p.o_si;
      const float inverse = l > 0 ? 1.0f / l : 0.0f;
      for (std::int64_t d = 0; d < p.Dv; ++d) orow[d] = c10::BFloat16(o[d] * inverse + 0.0f);  // a zero as +0
    }
  });
}

// ---- AVX-512 BF16 kernel ------------------------------------------------------------------------

#if defined(__x86_64__)
using omb::simd::avx512_bf16_supported;
using omb::simd::bf16_bits;
using omb::simd::low_mask16;
using omb::simd::low_mask32;
using omb::simd::low_mask64;
using omb::simd::transpose16;

constexpr std::int64_t kRowGroup = 6;  // query rows per register tile
constexpr int kTilesPerItem = 8;       // tiles of one work item, sharing each key block

// Panel geometry of one (key batch, key head).
struct Panels {
  std::int64_t blocks;         // key blocks of 64
  std::int64_t pairs;          // channel pairs of a key, ceil(D / 2)
  std::int64_t value_vectors;  // 16-channel vectors of a value, ceil(Dv / 16)
  std::int64_t key_vectors_per_head() const { return blocks * pairs * 4; }
  std::int64_t value_vectors_per_head() const { return blocks * 32 * value_vectors; }
};

Panels panels_of(std::int64_t Lk, std::int64_t D, std::int64_t Dv) {
  return {(Lk + kKeyBlock - 1) / kKeyBlock, (D + 1) / 2, (Dv + 15) / 16};
}

// Key panels of one head: vector (block * pairs + pair) * 4 + quarter holds, in lane c, the channel
// pair `pair` of key 64 * block + 16 * quarter + c (zero past the keys or the channels).
OMB_AVX512_BF16 void pack_keys(const c10::BFloat16* k, std::int64_t row_stride, std::int64_t Lk,
                               std::int64_t D, const Panels& g, std::int64_t block, __m512i* out) {
  for (std::int64_t quarter = 0; quarter < 4; ++quarter) {
    const std::int64_t key0 = block * kKeyBlock + quarter * 16;
    for (std::int64_t p0 = 0; p0 < g.pairs; p0 += 16) {
      const __mmask32 channels = low_mask32(D - 2 * p0);
      __m512i r[16];
      for (int c = 0; c < 16; ++c) {
        r[c] = key0 + c < Lk
                   ? _mm512_maskz_loadu_epi16(channels, k + (key0 + c) * row_stride + 2 * p0)
                   : _mm512_setzero_si512();
      }
      transpose16(r);
      for (std::int64_t j = 0; j < 16 && p0 + j < g.pairs; ++j) {
        _mm512_store_si512(out + ((block * g.pairs) + p0 + j) * 4 + quarter, r[j]);
      }
    }
  }
}

// Value panels of one head: vector (block * 32 + pair) * value_vectors + w holds, in 32-bit lane c,
// (v[2 * key pair][16 w + c], v[2 * key pair + 1][16 w + c]) for key pair 32 * block + pair (zero
// past the keys or the channels). Returns whether the block holds a value that is infinite or NaN.
OMB_AVX512_BF16 bool pack_values(const c10::BFloat16* v, std::int64_t row_stride, std::int64_t Lk,
                                 std::int64_t Dv, const Panels& g, std::int64_t block,
                                 __m512i* out) {
  const __m512i exponent = _mm512_set1_epi16(0x7F80);
  __mmask32 special = 0;
  alignas(64) static constexpr std::uint16_t kInterleave[32] = {
      0, 32, 1, 33, 2,  34, 3,  35, 4,  36, 5,  37, 6,  38, 7,  39,
      8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
  const __m512i index = _mm512_load_si512(kInterleave);
  for (std::int64_t pair = 0; pair < 32; ++pair) {
    const std::int64_t key = block * kKeyBlock + 2 * pair;
    for (std::int64_t w = 0; w < g.value_vectors; ++w) {
      const __mmask32 channels = low_mask32(Dv - 16 * w) & 0xFFFF;
      const __m512i a = key < Lk ? _mm512_maskz_loadu_epi16(channels, v + key * row_stride + 16 * w)
                                 : _mm512_setzero_si512();
      const __m512i b =
          key + 1 < Lk ? _mm512_maskz_loadu_epi16(channels, v + (key + 1) * row_stride + 16 * w)
                       : _mm512_setzero_si512();
      _mm512_store_si512(out + (block * 32 + pair) * g.value_vectors + w,
                         _mm512_permutex2var_epi16(a, index, b));
      special |= _mm512_cmpeq_epi16_mask(_mm512_and_si512(a, exponent), exponent) |
                 _mm512_cmpeq_epi16_mask(_mm512_and_si512(b, exponent), exponent);
    }
  }
  return special != 0;
}

// e^x for 16 floats (about one ulp; lanes at or below -87 give 0 or a tiny value).
OMB_AVX512_BF16 OMB_ALWAYS_INLINE __m512 exp16(__m512 x) {
  x = _mm512_max_ps(x, _mm512_set1_ps(-104.0f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 y = _mm512_set1_ps(1.9875691500e-4f);
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.3981999507e-3f));
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(8.3334519073e-3f));
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(4.1665795894e-2f));
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.6666665459e-1f));
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(5.0000001201e-1f));
  const __m512 r2 = _mm512_mul_ps(r, r);
  y = _mm512_fmadd_ps(y, r2, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_scalef_ps(y, n);
}

// Per-thread state of one tile.
struct TileState {
  std::int64_t out_width;  // floats per output row (value vectors x 16)
  float* o;                // [rows][out_width], 64-byte aligned
  std::int64_t b, h, row0, rows;
  const c10::BFloat16* q[kTileRows];
  float m[kTileRows];
  __m512 l[kTileRows];
  alignas(64) float s[kTileRows][kKeyBlock];
  alignas(64) std::uint16_t prob[kTileRows][kKeyBlock];  // BF16 probabilities of the block
};

// Scores of MR query rows against the NQ 16-key quarters of one block from quarter q0, scaled, into
// s (the other quarters of s are left as they were).
template <int MR, int NQ>
OMB_AVX512_BF16 void scores(const c10::BFloat16* const* q, const __m512i* keys, std::int64_t D,
                            std::int64_t pairs, float scale, float (*s)[kKeyBlock], int q0) {
  __m512 acc[MR][NQ];
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NQ; ++j) acc[i][j] = _mm512_setzero_ps();
  const std::int64_t full = D / 2;  // pairs with both channels present
  for (std::int64_t p = 0; p < full; ++p) {
    __m512bh k[NQ];
    for (int j = 0; j < NQ; ++j) k[j] = (__m512bh)_mm512_load_si512(keys + 4 * p + q0 + j);
#pragma GCC unroll 6
    for (int i = 0; i < MR; ++i) {
      std::int32_t pair;
      std::memcpy(&pair, q[i] + 2 * p, sizeof pair);
      const __m512bh b = (__m512bh)_mm512_set1_epi32(pair);
      for (int j = 0; j < NQ; ++j) acc[i][j] = _mm512_dpbf16_ps(acc[i][j], k[j], b);
    }
  }
  if (full < pairs) {  // odd D: the last channel alone
    for (int i = 0; i < MR; ++i) {
      std::uint16_t last;
      std::memcpy(&last, q[i] + 2 * full, sizeof last);
      const __m512bh b = (__m512bh)_mm512_set1_epi32(last);
      for (int j = 0; j < NQ; ++j) {
        acc[i][j] =
            _mm512_dpbf16_ps(acc[i][j], (__m512bh)_mm512_load_si512(keys + 4 * full + q0 + j), b);
      }
    }
  }
  const __m512 sc = _mm512_set1_ps(scale);
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NQ; ++j) _mm512_store_ps(s[i] + 16 * (q0 + j), _mm512_mul_ps(acc[i][j], sc));
}

// O rows += probabilities (BF16 pairs of keys) times the value panel of one block, for MR rows, NW
// vectors of channels from w0 and the key pairs [p0, p1).
template <int MR, int NW>
OMB_AVX512_BF16 void accumulate(const std::uint16_t (*prob)[kKeyBlock], const __m512i* values,
                                std::int64_t value_vectors, std::int64_t w0, float* o,
                                std::int64_t out_width, std::int64_t p0, std::int64_t p1) {
  __m512 acc[MR][NW];
  for (int i = 0; i < MR; ++i)
    for (int w = 0; w < NW; ++w) acc[i][w] = _mm512_load_ps(o + i * out_width + 16 * (w0 + w));
  for (std::int64_t p = p0; p < p1; ++p) {
    __m512bh vv[NW];
    for (int w = 0; w < NW; ++w)
      vv[w] = (__m512bh)_mm512_load_si512(values + p * value_vectors + w0 + w);
#pragma GCC unroll 6
    for (int i = 0; i < MR; ++i) {
      std::int32_t pair;
      std::memcpy(&pair, prob[i] + 2 * p, sizeof pair);
      const __m512bh b = (__m512bh)_mm512_set1_epi32(pair);
      for (int w = 0; w < NW; ++w) acc[i][w] = _mm512_dpbf16_ps(acc[i][w], vv[w], b);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int w = 0; w < NW; ++w) _mm512_store_ps(o + i * out_width + 16 * (w0 + w), acc[i][w]);
}

template <int MR>
OMB_AVX512_BF16 void accumulate_rows(const std::uint16_t (*prob)[kKeyBlock], const __m512i* values,
                                     std::int64_t value_vectors, float* o, std::int64_t out_width,
                                     std::int64_t p0, std::int64_t p1) {
  std::int64_t w0 = 0;
  for (; w0 + 4 <= value_vectors; w0 += 4) {
    accumulate<MR, 4>(prob, values, value_vectors, w0, o, out_width, p0, p1);
  }
  switch (value_vectors - w0) {
    case 3:
      accumulate<MR, 3>(prob, values, value_vectors, w0, o, out_width, p0, p1);
      break;
    case 2:
      accumulate<MR, 2>(prob, values, value_vectors, w0, o, out_width, p0, p1);
      break;
    case 1:
      accumulate<MR, 1>(prob, values, value_vectors, w0, o, out_width, p0, p1);
      break;
    default:
      break;
  }
}

using ScoresFn = void (*)(const c10::BFloat16* const*, const __m512i*, std::int64_t, std::int64_t,
                          float, float (*)[kKeyBlock], int);
// kScores[MR - 1][NQ - 1]
constexpr ScoresFn kScores[kRowGroup][4] = {
    {&scores<1, 1>, &scores<1, 2>, &scores<1, 3>, &scores<1, 4>},
    {&scores<2, 1>, &scores<2, 2>, &scores<2, 3>, &scores<2, 4>},
    {&scores<3, 1>, &scores<3, 2>, &scores<3, 3>, &scores<3, 4>},
    {&scores<4, 1>, &scores<4, 2>, &scores<4, 3>, &scores<4, 4>},
    {&scores<5, 1>, &scores<5, 2>, &scores<5, 3>, &scores<5, 4>},
    {&scores<6, 1>, &scores<6, 2>, &scores<6, 3>, &scores<6, 4>},
};
using AccumulateFn = void (*)(const std::uint16_t (*)[kKeyBlock], const __m512i*, std::int64_t,
                              float*, std::int64_t, std::int64_t, std::int64_t);
constexpr AccumulateFn kAccumulate[kRowGroup] = {&accumulate_rows<1>, &accumulate_rows<2>,
                                                 &accumulate_rows<3>, &accumulate_rows<4>,
                                                 &accumulate_rows<5>, &accumulate_rows<6>};

// The online softmax step of one row over one block: s holds the scaled scores with -inf for keys
// that take no part. Writes the BF16 probabilities; returns false when the row has no key here.
OMB_AVX512_BF16 bool softmax_step(float* s, std::uint16_t* prob, float& m, __m512& l, float* o,
                                  std::int64_t out_width) {
  __m512 v[4];
  for (int j = 0; j < 4; ++j) v[j] = _mm512_load_ps(s + 16 * j);
  const float block_max =
      _mm512_reduce_max_ps(_mm512_max_ps(_mm512_max_ps(v[0], v[1]), _mm512_max_ps(v[2], v[3])));
  if (block_max == kNegInf) {
    std::memset(prob, 0, kKeyBlock * sizeof(std::uint16_t));
    return false;
  }
  const float m_new = std::max(m, block_max);
  if (m_new != m) {
    const float alpha = std::exp(m - m_new);
    const __m512 a = _mm512_set1_ps(alpha);
    l = _mm512_mul_ps(l, a);
    for (std::int64_t d = 0; d < out_width; d += 16) {
      _mm512_store_ps(o + d, _mm512_mul_ps(_mm512_load_ps(o + d), a));
    }
    m = m_new;
  }
  const __m512 mv = _mm512_set1_ps(m);
  for (int j = 0; j < 4; ++j) {
    const __mmask16 live = _mm512_cmp_ps_mask(v[j], _mm512_set1_ps(kNegInf), _CMP_NEQ_OQ);
    if (live == 0) {  // zero probabilities, which add nothing to l
      _mm256_store_si256(reinterpret_cast<__m256i*>(prob + 16 * j), _mm256_setzero_si256());
      continue;
    }
    const __m512i bits = _mm512_maskz_mov_epi32(live, bf16_bits(exp16(_mm512_sub_ps(v[j], mv))));
    l = _mm512_add_ps(l, omb::simd::float_from_bf16_bits(bits));
    _mm256_store_si256(reinterpret_cast<__m256i*>(prob + 16 * j), _mm512_cvtepi32_epi16(bits));
  }
  return true;
}

// Masks the scores of `rows` rows of one block: keys past Lk and keys the mask excludes get -inf,
// additive mask values are added. Returns false when no row has any key in this block.
OMB_AVX512_BF16 bool apply_mask(const Problem& p, std::int64_t b, std::int64_t h, std::int64_t row0,
                                std::int64_t rows, std::int64_t key0, float (*s)[kKeyBlock],
                                __mmask64* live) {
  const __mmask64 present = low_mask64(p.Lk - key0);
  bool any = false, every = true;
  for (std::int64_t i = 0; i < rows; ++i) {
    __mmask64 bits = present;
    if (p.mask_bits != nullptr) {
      bits = p.mask_bits[(row0 + i) * p.key_blocks + key0 / kKeyBlock];
    } else if (p.mask_kind == MaskKind::boolean) {
      const char* m =
          static_cast<const char*>(p.mask) + b * p.m_sb + h * p.m_sh + (row0 + i) * p.m_si + key0;
      bits = _mm512_test_epi8_mask(_mm512_maskz_loadu_epi8(present, m), _mm512_set1_epi8(1));
    }
    live[i] = bits;
    any = any || bits != 0;
    every = every && bits == ~std::uint64_t{0};
  }
  // A boolean mask that lets every row see all 64 keys leaves the scores as they are.
  if (!any || s == nullptr || (every && p.mask_kind != MaskKind::additive)) return any;
  for (std::int64_t i = 0; i < rows; ++i) {
    const float* add = p.mask_kind == MaskKind::additive
                           ? static_cast<const float*>(p.mask) + b * p.m_sb + h * p.m_sh +
                                 (row0 + i) * p.m_si + key0
                           : nullptr;
    for (int j = 0; j < 4; ++j) {
      const __mmask16 lanes = static_cast<__mmask16>(live[i] >> (16 * j));
      __m512 v = _mm512_load_ps(s[i] + 16 * j);
      if (add != nullptr) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(lanes, add + 16 * j));
      _mm512_store_ps(s[i] + 16 * j, _mm512_mask_mov_ps(_mm512_set1_ps(kNegInf), lanes, v));
    }
  }
  return true;
}

// The keys a group of rows may see in one block: the union of the rows' live bits.
inline std::uint64_t group_keys(const __mmask64* live, std::int64_t rows) {
  std::uint64_t keys = 0;
  for (std::int64_t i = 0; i < rows; ++i) keys |= live[i];
  return keys;
}

// Calls run(q0, q1, keys of those quarters) for each run of consecutive 16-key quarters [q0, q1)
// that hold a set bit of `keys`, in key order.
template <typename F>
inline void for_each_quarter_run(std::uint64_t keys, F&& run) {
  int q = 0;
  while (q < 4) {
    if (((keys >> (16 * q)) & 0xFFFFu) == 0) {
      ++q;
      continue;
    }
    const int q0 = q;
    while (q < 4 && ((keys >> (16 * q)) & 0xFFFFu) != 0) ++q;
    const std::uint64_t span = q - q0 == 4 ? ~0ull : ((1ull << (16 * (q - q0))) - 1) << (16 * q0);
    run(q0, q, keys & span);
  }
}

inline int first_key(std::uint64_t keys) { return __builtin_ctzll(keys); }
inline int last_key(std::uint64_t keys) { return 63 - __builtin_clzll(keys); }

// The keys and values one tile reads.
struct TileInputs {
  const __m512i* keys;
  const __m512i* values;
  const std::uint8_t* special;  // per block: a value is infinite or NaN
};

OMB_AVX512_BF16 void begin_tile(const Problem& p, TileState& st, std::int64_t b, std::int64_t h,
                                std::int64_t row0, std::int64_t row1) {
  st.b = b, st.h = h, st.row0 = row0, st.rows = row1 - row0;
  for (std::int64_t i = 0; i < st.rows; ++i) {
    st.q[i] = p.q + b * p.q_sb + h * p.q_sh + (row0 + i) * p.q_si;
    st.m[i] = kNegInf;
    st.l[i] = _mm512_setzero_ps();
  }
  std::fill(st.o, st.o + st.rows * st.out_width, 0.0f);
}

// One key block of a tile's online softmax.
OMB_AVX512_BF16 void tile_block(const Problem& p, const Panels& g, const TileInputs& in, TileState& st,
                                std::int64_t block) {
  const std::int64_t rows = st.rows;
  const std::int64_t key0 = block * kKeyBlock;
  const bool masked = p.mask_kind != MaskKind::none;
  __mmask64 live[kTileRows];
  // Blocks that no row of the tile may see are skipped before any arithmetic.
  if (masked && !apply_mask(p, st.b, st.h, st.row0, rows, key0, nullptr, live)) return;
  if (!masked) std::fill(live, live + rows, low_mask64(p.Lk - key0));
  const __m512i* block_keys = in.keys + block * g.pairs * 4;
  for (std::int64_t i = 0; i < rows; i += kRowGroup) {
    const std::int64_t n = std::min(kRowGroup, rows - i);
    // Quarters without a key any of these rows may see keep stale scores, masked below.
    for_each_quarter_run(group_keys(live + i, n), [&](int q0, int q1, std::uint64_t) {
      kScores[n - 1][q1 - q0 - 1](st.q + i, block_keys, p.D, g.pairs, p.scale, st.s + i, q0);
    });
  }
  if (masked || key0 + kKeyBlock > p.Lk) apply_mask(p, st.b, st.h, st.row0, rows, key0, st.s, live);
  bool any = false;
  for (std::int64_t i = 0; i < rows; ++i) {
    any = softmax_step(st.s[i], st.prob[i], st.m[i], st.l[i], st.o + i * st.out_width, st.out_width) || any;
  }
  if (!any) return;
  const std::int64_t pairs = std::min<std::int64_t>(32, (p.Lk - key0 + 1) / 2);
  const __m512i* block_values = in.values + block * 32 * g.value_vectors;
  for (std::int64_t i = 0; i < rows; i += kRowGroup) {
    const std::int64_t n = std::min(kRowGroup, rows - i);
    float* o = st.o + i * st.out_width;
    if (in.special[block] != 0) {  // zero probabilities still turn these values into NaN
      kAccumulate[n - 1](st.prob + i, block_values, g.value_vectors, o, st.out_width, 0, pairs);
      continue;
    }
    // Finite values: the pairs whose probabilities are all zero add nothing.
    for_each_quarter_run(group_keys(live + i, n), [&](int, int, std::uint64_t keys) {
      kAccumulate[n - 1](st.prob + i, block_values, g.value_vectors, o, st.out_width, first_key(keys) / 2,
                         std::min<std::int64_t>(pairs, last_key(keys) / 2 + 1));
    });
  }
}

OMB_AVX512_BF16 void end_tile(const Problem& p, const TileState& st) {
  for (std::int64_t i = 0; i < st.rows; ++i) {
    const float l = _mm512_reduce_add_ps(st.l[i]);
    const __m512 inverse = _mm512_set1_ps(l > 0 ? 1.0f / l : 0.0f);
    c10::BFloat16* out = p.out + st.b * p.o_sb + st.h * p.o_sh + (st.row0 + i) * p.o_si;
    const float* o = st.o + i * st.out_width;
    for (std::int64_t d = 0; d < p.Dv; d += 16) {
      const __m512 y = _mm512_add_ps(_mm512_mul_ps(_mm512_load_ps(o + d), inverse), _mm512_setzero_ps());  // a zero as +0
      _mm256_mask_storeu_epi16(out + d, low_mask16(p.Dv - d), _mm512_cvtepi32_epi16(bf16_bits(y)));
    }
  }
}

// Up to kTilesPerItem consecutive tiles of one (batch entry, query head), walked block by block so
// that each key block serves all of them while it is in the cache. Every tile's arithmetic is its
// own, in the same order as on its own.
OMB_AVX512_BF16 void run_tiles(const Problem& p, const Panels& g, const __m512i* key_panels,
                               const __m512i* value_panels, const std::uint8_t* special_blocks,
                               TileState* st, std::int64_t b, std::int64_t h, std::int64_t row0) {
  const std::int64_t head = p.key_batch(b) * p.Hk + h / p.group();
  const TileInputs in{key_panels + head * g.key_vectors_per_head(),
                      value_panels + head * g.value_vectors_per_head(), special_blocks + head * g.blocks};
  int tiles = 0;
  for (std::int64_t r = row0; r < p.L && tiles < kTilesPerItem; r += kTileRows, ++tiles) {
    begin_tile(p, st[tiles], b, h, r, std::min(p.L, r + kTileRows));
  }
  for (std::int64_t block = 0; block < g.blocks; ++block)
    for (int t = 0; t < tiles; ++t) tile_block(p, g, in, st[t], block);
  for (int t = 0; t < tiles; ++t) end_tile(p, st[t]);
}

// 64-byte aligned vectors.
struct alignas(64) Vector {
  std::uint8_t bytes[64];
};

// Panel buffers of finished AttentionKeys, kept for the next ones. Packing writes tens of
// megabytes per call (the Wan keys and values); allocations that large come from the system as
// fresh pages on every call, and first writes to those cost far more than the packing itself.
class PanelPool {
 public:
  static PanelPool& instance() {
    static PanelPool* pool = new PanelPool;  // kept to process exit
    return *pool;
  }

  // A 64-byte aligned byte buffer of at least `bytes` bytes (contents undefined). Buffers are
  // handed out whole, never as views: a view keeps its base alive, and a buffer whose storage has a
  // second owner could not be taken back.
  at::Tensor take(std::int64_t bytes, const at::TensorOptions& options) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        // A much larger buffer is left for a call that needs it.
        if (it->numel() >= bytes && it->numel() <= 2 * bytes + (1 << 20) &&
            it->device() == options.device()) {
          at::Tensor buffer = std::move(*it);
          free_.erase(it);
          return buffer;
        }
      }
      ++allocations_;
    }
    return at::empty({bytes}, options.dtype(at::kByte));  // libtorch's CPU allocator aligns to 64
  }

  // Takes back a buffer nothing else refers to; past kKept buffers the oldest is dropped.
  void give(at::Tensor buffer) {
    if (!buffer.defined() || buffer.use_count() != 1 || buffer.storage().use_count() != 1) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(buffer));
    if (free_.size() > kKept) free_.erase(free_.begin());
  }

  std::int64_t allocations() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return allocations_;
  }

 private:
  static constexpr std::size_t kKept = 4;
  std::mutex mutex_;
  std::vector<at::Tensor> free_;
  std::int64_t allocations_ = 0;
};

at::Tensor vector_buffer(std::int64_t vectors, const at::Tensor& like) {
  return PanelPool::instance().take(std::max<std::int64_t>(vectors, 1) * 64, like.options());
}

// Packs the panels and marks, per (head, block), the blocks holding a value that is not finite.
OMB_AVX512_BF16 void pack(const at::Tensor& k, const at::Tensor& v, at::Tensor& keys,
                          at::Tensor& values, at::Tensor& special) {
  const std::int64_t Bk = k.size(0), Hk = k.size(1), Lk = k.size(2), D = k.size(3), Dv = v.size(3);
  const Panels g = panels_of(Lk, D, Dv);
  keys = vector_buffer(Bk * Hk * g.key_vectors_per_head(), k);
  values = vector_buffer(Bk * Hk * g.value_vectors_per_head(), v);
  special = at::empty({Bk * Hk * g.blocks}, k.options().dtype(at::kByte));
  auto* kp = reinterpret_cast<__m512i*>(keys.data_ptr());
  auto* vp = reinterpret_cast<__m512i*>(values.data_ptr());
  auto* sp = special.data_ptr<std::uint8_t>();
  const auto* kd = static_cast<const c10::BFloat16*>(k.data_ptr());
  const auto* vd = static_cast<const c10::BFloat16*>(v.data_ptr());
  for_each_item(
      Bk * Hk * g.blocks, [] { return 0; },
      [&](int, std::int64_t item) {
        const std::int64_t head = item / g.blocks, block = item % g.blocks;
        const std::int64_t b = head / Hk, h = head % Hk;
        pack_keys(kd + b * k.stride(0) + h * k.stride(1), k.stride(2), Lk, D, g, block,
                  kp + head * g.key_vectors_per_head());
        sp[item] = pack_values(vd + b * v.stride(0) + h * v.stride(1), v.stride(2), Lk, Dv, g, block,
                               vp + head * g.value_vectors_per_head());
      });
}

// The bits of a boolean mask shared by every batch entry and head (see Problem::mask_bits): every
// head's tiles then read one bit per key instead of one byte, from an eighth of the memory.
OMB_AVX512_BF16 void mask_row_bits(const char* row, std::int64_t Lk, std::int64_t blocks, std::uint64_t* out) {
  for (std::int64_t block = 0; block < blocks; ++block) {
    const std::int64_t key0 = block * kKeyBlock;
    const __m512i m = _mm512_maskz_loadu_epi8(low_mask64(Lk - key0), row + key0);
    out[block] = _mm512_test_epi8_mask(m, _mm512_set1_epi8(1));
  }
}

std::vector<std::uint64_t> mask_bits(const Problem& p, std::int64_t blocks) {
  std::vector<std::uint64_t> bits(static_cast<std::size_t>(p.L * blocks));
  at::parallel_for(0, p.L, 8, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      mask_row_bits(static_cast<const char*>(p.mask) + i * p.m_si, p.Lk, blocks, bits.data() + i * blocks);
    }
  });
  return bits;
}

void run_avx512_bf16(const Problem& problem, const at::Tensor& keys, const at::Tensor& values,
                     const at::Tensor& special) {
  const Panels g = panels_of(problem.Lk, problem.D, problem.Dv);
  Problem p = problem;
  std::vector<std::uint64_t> bits;
  const bool shared = (p.B == 1 || p.m_sb == 0) && (p.Hq == 1 || p.m_sh == 0);
  if (p.mask_kind == MaskKind::boolean && shared && p.B * p.Hq > 1) {
    bits = mask_bits(p, g.blocks);
    p.mask_bits = bits.data();
    p.key_blocks = g.blocks;
  }
  const auto* kp = reinterpret_cast<const __m512i*>(keys.data_ptr());
  const auto* vp = reinterpret_cast<const __m512i*>(values.data_ptr());
  const auto* sp = special.data_ptr<std::uint8_t>();
  const std::int64_t rows_per_item = kTileRows * kTilesPerItem;
  const std::int64_t items = (p.L + rows_per_item - 1) / rows_per_item;
  struct ThreadState {
    std::unique_ptr<Vector[]> storage;
    std::unique_ptr<TileState[]> tiles;
  };
  for_each_item(
      p.B * p.Hq * items,
      [&] {
        ThreadState ts{std::unique_ptr<Vector[]>(
                           new Vector[static_cast<std::size_t>(kTilesPerItem * kTileRows * g.value_vectors)]),
                       std::unique_ptr<TileState[]>(new TileState[kTilesPerItem])};
        for (int t = 0; t < kTilesPerItem; ++t) {
          ts.tiles[t].out_width = g.value_vectors * 16;
          ts.tiles[t].o = reinterpret_cast<float*>(ts.storage.get() + t * kTileRows * g.value_vectors);
        }
        return ts;
      },
      [&](ThreadState& ts, std::int64_t i) {
        const std::int64_t item = i % items, bh = i / items;
        run_tiles(p, g, kp, vp, sp, ts.tiles.get(), bh / p.Hq, bh % p.Hq, item * rows_per_item);
      });
}
#else
bool avx512_bf16_supported() { return false; }
#endif

AttentionKernel resolve(AttentionKernel kernel) {
  if (kernel != AttentionKernel::automatic) return kernel;
  static const AttentionKernel best =
      avx512_bf16_supported() ? AttentionKernel::avx512_bf16 : AttentionKernel::portable;
  return best;
}

}  // namespace

void check_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  check_keys(k, v);
  check_query(q, k, v);
}

std::int64_t attention_panel_allocations() {
#if defined(__x86_64__)
  return PanelPool::instance().allocations();
#else
  return 0;
#endif
}

bool attention_kernel_available(AttentionKernel kernel) {
  return kernel != AttentionKernel::avx512_bf16 || avx512_bf16_supported();
}

AttentionKeys::AttentionKeys(const at::Tensor& k, const at::Tensor& v, AttentionKernel kernel)
    : kernel_(resolve(kernel)) {
  check_keys(k, v);
  TORCH_CHECK(attention_kernel_available(kernel_),
              "attention kernel not available on this processor");
  k_ = k.scalar_type() == at::kBFloat16 ? dense_rows(k) : k;
  v_ = v.scalar_type() == at::kBFloat16 ? dense_rows(v) : v;
#if defined(__x86_64__)
  if (kernel_ == AttentionKernel::avx512_bf16 && k_.scalar_type() == at::kBFloat16) {
    pack(k_, v_, packed_keys_, packed_values_, special_blocks_);
  }
#endif
}

AttentionKeys::~AttentionKeys() {
#if defined(__x86_64__)
  PanelPool::instance().give(std::move(packed_keys_));
  PanelPool::instance().give(std::move(packed_values_));
#endif
}

void AttentionKeys::attend(const at::Tensor& q, const at::Tensor& mask, double scale,
                           const at::Tensor& out) const {
  check_query(q, k_, v_);
  check_output(out, q, v_);
  const MaskView m = prepare_mask(mask, q, k_.size(2));
  if (q.numel() == 0 || out.numel() == 0) return;
  if (q.scalar_type() != at::kBFloat16) {
    out.copy_(scaled_dot_product_attention_reference(q, k_, v_, m.data, scale));
    return;
  }
  if (k_.size(2) == 0) {
    out.zero_();
    return;
  }
  const at::Tensor qd = dense_rows(q);
  const Problem p = make_problem(qd, k_, v_, m, scale, out);
#if defined(__x86_64__)
  if (packed_keys_.defined()) {
    run_avx512_bf16(p, packed_keys_, packed_values_, special_blocks_);
    return;
  }
#endif
  run_portable(p);
}

at::Tensor scaled_dot_product_attention(const at::Tensor& q, const at::Tensor& k,
                                        const at::Tensor& v, const at::Tensor& mask,
                                        c10::optional<double> scale, AttentionKernel kernel) {
  check_keys(k, v);
  check_query(q, k, v);
  const double s = scale.has_value() ? *scale : 1.0 / std::sqrt(static_cast<double>(q.size(3)));
  at::Tensor out = at::empty({q.size(0), q.size(1), q.size(2), v.size(3)}, q.options());
  if (q.scalar_type() != at::kBFloat16) {
    prepare_mask(mask, q, k.size(2));  // the same checks as the kernel path
    return scaled_dot_product_attention_reference(q, k, v, mask, s);
  }
  AttentionKeys(k, v, kernel).attend(q, mask, s, out);
  return out;
}

at::Tensor scaled_dot_product_attention_reference(const at::Tensor& q, const at::Tensor& k,
                                                  const at::Tensor& v, const at::Tensor& mask,
                                                  c10::optional<double> scale) {
  check_keys(k, v);
  check_query(q, k, v);
  const at::ScalarType math = q.scalar_type() == at::kDouble ? at::kDouble : at::kFloat;
  const std::int64_t group = q.size(1) / k.size(1);
  const at::Tensor kk = k.to(math).repeat_interleave(group, 1);
  const at::Tensor vv = v.to(math).repeat_interleave(group, 1);
  const double s = scale.has_value() ? *scale : 1.0 / std::sqrt(static_cast<double>(q.size(3)));
  at::Tensor scores = at::matmul(q.to(math), kk.transpose(-2, -1)) * s;
  if (mask.defined()) {
    const at::Tensor m = mask.to(q.device());
    if (m.scalar_type() == at::kBool) {
      scores = scores.masked_fill(m.logical_not(), -std::numeric_limits<double>::infinity());
    } else {
      scores = scores + m.to(math);
    }
  }
  at::Tensor probs = at::softmax(scores, -1);
  // Rows without any key: zeros instead of NaN.
  const at::Tensor empty_rows =
      std::get<0>(scores.max(-1, /*keepdim=*/true)) == -std::numeric_limits<double>::infinity();
  probs = probs.masked_fill(empty_rows, 0.0);
  return at::matmul(probs, vv).to(q.scalar_type());
}

}  // namespace bx::detail
