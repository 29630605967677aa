// The AVX-512 BF16 form of the fused attention (see fused_attention.cpp for the blocks, the online
// softmax and the mask's skipping, which every form shares). Compiled for AVX-512 F/BW/VL/DQ and
// BF16; entered only when the processor runs them.
//
// The keys of each (batch, head) are packed once into panels of 16 keys x one pair of channels (a
// 64-byte vector per pair), so that q k^T runs as VDPBF16PS with query pairs broadcast; values are
// packed as pairs of keys x 16 channels for the product with the rounded probabilities. Scores,
// softmax and the output sums stay in float32. A mask shared by every batch entry and head is first
// packed to one bit per key, and each group of rows computes only the 16-key quarters of a block
// that hold a key one of its rows may see and, in each run of such quarters, weights only the key
// pairs from its first such key to its last.
#include "native/braxen/layers/fused_attention_forms.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "native/common/avx512.h"

namespace bx::detail::attention_forms {
namespace {

using omb::simd::bf16_bits;
using omb::simd::low_mask16;
using omb::simd::low_mask32;
using omb::simd::low_mask64;
using omb::simd::transpose16;

constexpr std::int64_t kRowGroup = 6;  // query rows per register tile
constexpr int kTilesPerItem = 8;       // tiles of one work item, sharing each key block

// Panel geometry of one (key batch, key head).
struct PanelGeometry {
  std::int64_t blocks;         // key blocks of 64
  std::int64_t pairs;          // channel pairs of a key, ceil(D / 2)
  std::int64_t value_vectors;  // 16-channel vectors of a value, ceil(Dv / 16)
  std::int64_t key_vectors_per_head() const { return blocks * pairs * 4; }
  std::int64_t value_vectors_per_head() const { return blocks * 32 * value_vectors; }
};

PanelGeometry panels_of(std::int64_t Lk, std::int64_t D, std::int64_t Dv) {
  return {(Lk + kKeyBlock - 1) / kKeyBlock, (D + 1) / 2, (Dv + 15) / 16};
}

// Key panels of one head: vector (block * pairs + pair) * 4 + quarter holds, in lane c, the channel
// pair `pair` of key 64 * block + 16 * quarter + c (zero past the keys or the channels).
void pack_keys(const Bf16Bits* k, std::int64_t row_stride, std::int64_t Lk,
               std::int64_t D, const PanelGeometry& g, std::int64_t block, __m512i* out) {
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
bool pack_values(const Bf16Bits* v, std::int64_t row_stride, std::int64_t Lk,
                 std::int64_t Dv, const PanelGeometry& g, std::int64_t block,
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
OMB_ALWAYS_INLINE __m512 exp16(__m512 x) {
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
  const Bf16Bits* q[kTileRows];
  float m[kTileRows];
  __m512 l[kTileRows];
  alignas(64) float s[kTileRows][kKeyBlock];
  alignas(64) std::uint16_t prob[kTileRows][kKeyBlock];  // BF16 probabilities of the block
};

// Scores of MR query rows against the NQ 16-key quarters of one block from quarter q0, scaled, into
// s (the other quarters of s are left as they were).
template <int MR, int NQ>
void scores(const Bf16Bits* const* q, const __m512i* keys, std::int64_t D,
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
void accumulate(const std::uint16_t (*prob)[kKeyBlock], const __m512i* values,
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
void accumulate_rows(const std::uint16_t (*prob)[kKeyBlock], const __m512i* values,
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

using ScoresFn = void (*)(const Bf16Bits* const*, const __m512i*, std::int64_t, std::int64_t,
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
bool softmax_step(float* s, std::uint16_t* prob, float& m, __m512& l, float* o,
                  std::int64_t out_width) {
  __m512 v[4];
  for (int j = 0; j < 4; ++j) v[j] = _mm512_load_ps(s + 16 * j);
  const float block_max =
      _mm512_reduce_max_ps(_mm512_max_ps(_mm512_max_ps(v[0], v[1]), _mm512_max_ps(v[2], v[3])));
  if (block_max == kNegInf) {
    std::memset(prob, 0, kKeyBlock * sizeof(std::uint16_t));
    return false;
  }
  const float m_new = m > block_max ? m : block_max;
  if (m_new != m) {
    const float alpha = expf(m - m_new);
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
bool apply_mask(const Problem& p, std::int64_t b, std::int64_t h, std::int64_t row0,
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

void begin_tile(const Problem& p, TileState& st, std::int64_t b, std::int64_t h,
                std::int64_t row0, std::int64_t row1) {
  st.b = b, st.h = h, st.row0 = row0, st.rows = row1 - row0;
  for (std::int64_t i = 0; i < st.rows; ++i) {
    st.q[i] = p.q + b * p.q_sb + h * p.q_sh + (row0 + i) * p.q_si;
    st.m[i] = kNegInf;
    st.l[i] = _mm512_setzero_ps();
  }
  zero(st.o, st.rows * st.out_width);
}

// One key block of a tile's online softmax.
void tile_block(const Problem& p, const PanelGeometry& g, const TileInputs& in, TileState& st,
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

void end_tile(const Problem& p, const TileState& st) {
  for (std::int64_t i = 0; i < st.rows; ++i) {
    const float l = _mm512_reduce_add_ps(st.l[i]);
    const __m512 inverse = _mm512_set1_ps(l > 0 ? 1.0f / l : 0.0f);
    Bf16Bits* out = p.out + st.b * p.o_sb + st.h * p.o_sh + (st.row0 + i) * p.o_si;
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
void run_tiles(const Problem& p, const PanelGeometry& g, const __m512i* key_panels,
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

// Packs the panels of one head's block and marks the blocks holding a value that is not finite.
void pack_block(const KeySource& src, const PanelGeometry& g, const Panels& out,
                std::int64_t item) {
  const std::int64_t head = item / g.blocks, block = item % g.blocks;
  const std::int64_t b = head / src.Hk, h = head % src.Hk;
  pack_keys(src.k + b * src.k_sb + h * src.k_sh, src.k_si, src.Lk, src.D, g, block,
            static_cast<__m512i*>(out.keys) + head * g.key_vectors_per_head());
  out.special[item] = pack_values(src.v + b * src.v_sb + h * src.v_sh, src.v_si, src.Lk, src.Dv, g, block,
                                  static_cast<__m512i*>(out.values) + head * g.value_vectors_per_head());
}

// The bits of a boolean mask shared by every batch entry and head (see Problem::mask_bits): every
// head's tiles then read one bit per key instead of one byte, from an eighth of the memory.
void mask_row_bits(const char* row, std::int64_t Lk, std::int64_t blocks, std::uint64_t* out) {
  for (std::int64_t block = 0; block < blocks; ++block) {
    const std::int64_t key0 = block * kKeyBlock;
    const __m512i m = _mm512_maskz_loadu_epi8(low_mask64(Lk - key0), row + key0);
    out[block] = _mm512_test_epi8_mask(m, _mm512_set1_epi8(1));
  }
}

void run_panels(const Problem& p, const ConstPanels& panels) {
  const PanelGeometry g = panels_of(p.Lk, p.D, p.Dv);
  const auto* kp = static_cast<const __m512i*>(panels.keys);
  const auto* vp = static_cast<const __m512i*>(panels.values);
  const std::uint8_t* sp = panels.special;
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

}  // namespace

PanelBytes panel_bytes_avx512_bf16(const KeySource& src) {
  const PanelGeometry g = panels_of(src.Lk, src.D, src.Dv);
  const std::int64_t heads = src.Bk * src.Hk;
  return {std::max<std::int64_t>(heads * g.key_vectors_per_head(), 1) * 64,
          std::max<std::int64_t>(heads * g.value_vectors_per_head(), 1) * 64, heads * g.blocks};
}

void pack_avx512_bf16(const KeySource& src, const Panels& out) {
  const PanelGeometry g = panels_of(src.Lk, src.D, src.Dv);
  for_each_item(src.Bk * src.Hk * g.blocks, [] { return 0; },
                [&](int, std::int64_t item) { pack_block(src, g, out, item); });
}

void mask_bits_avx512_bf16(const Problem& p, std::int64_t blocks, std::uint64_t* out) {
  constexpr std::int64_t kRows = 8;
  for_each_item((p.L + kRows - 1) / kRows, [] { return 0; }, [&](int, std::int64_t item) {
    for (std::int64_t i = item * kRows; i < std::min(p.L, item * kRows + kRows); ++i) {
      mask_row_bits(static_cast<const char*>(p.mask) + i * p.m_si, p.Lk, blocks, out + i * blocks);
    }
  });
}

void run_avx512_bf16(const Problem& p, const ConstPanels& panels) { run_panels(p, panels); }

}  // namespace bx::detail::attention_forms
