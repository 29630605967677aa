// The AVX2 form of the fused attention (AVX2, FMA, F16C; see fused_attention.cpp for the blocks, the
// online softmax and the mask's skipping, which every form shares). Entered only when the processor
// runs AVX2, FMA and F16C.
//
// The keys and values of each (key batch, key head) are widened from BF16 to float32 once, when the
// keys are prepared, into panels that the products read front to back: a key block as four chunks
// of 16 keys, each channel by channel ([block][chunk][channel][16 keys]), a value block as groups of
// 16 channels, each key by key ([block][group][64 keys][16 channels]); zeros past the keys or the
// channels. Per tile of up to 12 query rows (widened once) and key block, q k^T and then P v run
// as small products with register tiles of 6 rows x 16 columns of FMA accumulators; the scores are
// scaled, masked and fed to a per-row online softmax in float32 whose BF16-rounded probabilities
// weight the values. A work item is up to twelve tiles of one (batch entry, query head), a head's
// tiles split evenly between its items, walked key block by key block so that each block's panels
// serve all of them from the cache.
//
// Skipping: a row's live keys in a block are those present and not masked (false in a boolean mask,
// minus infinity in an additive one). A block no row of the tile sees is skipped; scores are
// computed only for the 16-key chunks a row of the register tile sees, exponentials only for a row's
// groups of 8 keys holding a live one (a masked score's exponential would also be a slow subnormal),
// and the product with the values walks, per group of rows, only the keys from its first live one to
// its last, except in a block holding a value that is infinite or NaN, whose zero probabilities must
// still turn the output into NaN. Left-out keys would only add zeros, so the bits are those of the
// whole walk, and a boolean mask and its additive form give the same bits.
#include "native/braxen/layers/fused_attention_forms.h"

#include <immintrin.h>

#include "native/common/avx2.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace bx::detail::attention_forms {
namespace {

constexpr int kRowGroup = 6;      // query rows per register tile
constexpr int kTilesPerItem = 12;  // tiles of one work item, sharing each key block
constexpr int kChunk = 16;        // keys per score register tile, channels per value group

// Panel geometry of one (key batch, key head).
struct PanelGeometry {
  std::int64_t blocks;  // key blocks of 64
  std::int64_t D;       // channels of a key
  std::int64_t dvp;     // channels of a value row, Dv rounded up to 16
  std::int64_t key_floats_per_head() const { return blocks * D * kKeyBlock; }
  std::int64_t value_floats_per_head() const { return blocks * kKeyBlock * dvp; }
};

PanelGeometry panels_of(std::int64_t Lk, std::int64_t D, std::int64_t Dv) {
  return {(Lk + kKeyBlock - 1) / kKeyBlock, D, (Dv + kChunk - 1) / kChunk * kChunk};
}

// ---- lanes ----------------------------------------------------------------------------------------

// Eight BF16 values widened to float; the first n of them read, the rest zero.
inline __m256 bf16_load8(const Bf16Bits* p, std::int64_t n) {
  __m128i bits;
  if (n >= 8) {
    bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else {
    alignas(16) std::uint16_t tmp[8] = {};
    if (n > 0) std::memcpy(tmp, p, static_cast<std::size_t>(n) * sizeof(std::uint16_t));
    bits = _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
  }
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
}


// Stores the first n (at most 8) of eight values rounded to BF16.
inline void bf16_store8(Bf16Bits* out, __m256 v, std::int64_t n) {
  const __m256i b = omb::simd::avx2::bf16_bits(v);
  const __m128i packed =
      _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi32(b, b), 0x08));
  if (n >= 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
  } else {
    alignas(16) std::uint16_t tmp[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(tmp), packed);
    std::memcpy(out, tmp, static_cast<std::size_t>(n) * sizeof(std::uint16_t));
  }
}

inline __m256 pow2_8(__m256i n) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23));
}

// The probabilities of N vectors of 8 scores s[] against the running maximum m (s <= m, or both
// infinite): e^(s - m) to about one ulp, rounded to BF16 (nearest even) and kept as floats, into e[].
// A difference at or below -104 (a score of minus infinity, masked or an overflowing product) or NaN
// (both infinite) gives +0, as it would after an exponential that clamps it. The result is never NaN
// or above 1, so the rounding needs no NaN case. Each step runs for all N before the next, so that
// the N chains of dependent steps proceed side by side: one chain alone waits on its latencies.
template <int N>
inline void probabilities(const __m256* s, __m256 m, __m256* e) {
  __m256 x[N], n[N], r[N], y[N];
  for (int i = 0; i < N; ++i) x[i] = _mm256_max_ps(_mm256_sub_ps(s[i], m), _mm256_set1_ps(-104.0f));  // NaN: -104
  for (int i = 0; i < N; ++i)
    n[i] = _mm256_round_ps(_mm256_mul_ps(x[i], _mm256_set1_ps(1.44269504088896341f)),
                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  for (int i = 0; i < N; ++i) r[i] = _mm256_fnmadd_ps(n[i], _mm256_set1_ps(0.693359375f), x[i]);
  for (int i = 0; i < N; ++i) r[i] = _mm256_fnmadd_ps(n[i], _mm256_set1_ps(-2.12194440e-4f), r[i]);
  for (int i = 0; i < N; ++i)
    y[i] = _mm256_fmadd_ps(_mm256_set1_ps(1.9875691500e-4f), r[i], _mm256_set1_ps(1.3981999507e-3f));
  for (int i = 0; i < N; ++i) y[i] = _mm256_fmadd_ps(y[i], r[i], _mm256_set1_ps(8.3334519073e-3f));
  for (int i = 0; i < N; ++i) y[i] = _mm256_fmadd_ps(y[i], r[i], _mm256_set1_ps(4.1665795894e-2f));
  for (int i = 0; i < N; ++i) y[i] = _mm256_fmadd_ps(y[i], r[i], _mm256_set1_ps(1.6666665459e-1f));
  for (int i = 0; i < N; ++i) y[i] = _mm256_fmadd_ps(y[i], r[i], _mm256_set1_ps(5.0000001201e-1f));
  for (int i = 0; i < N; ++i)
    y[i] = _mm256_fmadd_ps(y[i], _mm256_mul_ps(r[i], r[i]), _mm256_add_ps(r[i], _mm256_set1_ps(1.0f)));
  for (int i = 0; i < N; ++i) {
    // 2^n in two factors, so that results below 2^-126 come out subnormal.
    const __m256i ni = _mm256_cvtps_epi32(n[i]);
    const __m256i n1 = _mm256_srai_epi32(ni, 1);
    const __m256 v = _mm256_mul_ps(_mm256_mul_ps(y[i], pow2_8(n1)), pow2_8(_mm256_sub_epi32(ni, n1)));
    const __m256i u = _mm256_castps_si256(v);
    const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    const __m256i rounded = _mm256_add_epi32(u, _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7FFF)));
    e[i] = _mm256_castsi256_ps(_mm256_and_si256(rounded, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))));
  }
}

inline float hsum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
}

inline float hmax8(__m256 v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_max_ss(s, _mm_shuffle_ps(s, s, 1)));
}

// All-ones lanes where bit i of `bits` (i < 8) is set.
inline __m256 lanes_of(unsigned bits) {
  const __m256i select = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i b = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), select);
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(b, select));
}

inline std::uint64_t low_bits(std::int64_t n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// 8 x 8 transpose of floats.
inline void transpose8(__m256 r[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int g = 0; g < 8; g += 4) {
    u[g + 0] = _mm256_shuffle_ps(t[g + 0], t[g + 2], 0x44);
    u[g + 1] = _mm256_shuffle_ps(t[g + 0], t[g + 2], 0xEE);
    u[g + 2] = _mm256_shuffle_ps(t[g + 1], t[g + 3], 0x44);
    u[g + 3] = _mm256_shuffle_ps(t[g + 1], t[g + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

// ---- packing --------------------------------------------------------------------------------------

// Key panel of one block: out[(c * D + d) * 16 + t] = channel d of key 64 * block + 16 * c + t.
void pack_keys(const Bf16Bits* k, std::int64_t row_stride, std::int64_t Lk, std::int64_t D,
               std::int64_t block, float* out) {
  const std::int64_t key0 = block * kKeyBlock;
  for (std::int64_t t0 = 0; t0 < kKeyBlock; t0 += 8) {
    for (std::int64_t d0 = 0; d0 < D; d0 += 8) {
      __m256 r[8];
      for (int t = 0; t < 8; ++t) {
        const std::int64_t key = key0 + t0 + t;
        r[t] = key < Lk ? bf16_load8(k + key * row_stride + d0, D - d0) : _mm256_setzero_ps();
      }
      transpose8(r);
      float* chunk = out + (t0 / kChunk) * D * kChunk + t0 % kChunk;
      for (std::int64_t d = 0; d < 8 && d0 + d < D; ++d) _mm256_store_ps(chunk + (d0 + d) * kChunk, r[d]);
    }
  }
}

// Value panel of one block: out[(w * 64 + t) * 16 + c] = channel 16 * w + c of value 64 * block + t.
// Returns whether a value of the block is infinite or NaN.
bool pack_values(const Bf16Bits* v, std::int64_t row_stride, std::int64_t Lk, std::int64_t Dv,
                 std::int64_t dvp, std::int64_t block, float* out) {
  const __m256i exponent = _mm256_set1_epi32(0x7F800000);
  __m256i special = _mm256_setzero_si256();
  for (std::int64_t t = 0; t < kKeyBlock; ++t) {
    const std::int64_t key = block * kKeyBlock + t;
    for (std::int64_t c = 0; c < dvp; c += 8) {
      const __m256 x = key < Lk ? bf16_load8(v + key * row_stride + c, Dv - c) : _mm256_setzero_ps();
      _mm256_store_ps(out + ((c / kChunk) * kKeyBlock + t) * kChunk + c % kChunk, x);
      const __m256i e = _mm256_and_si256(_mm256_castps_si256(x), exponent);
      special = _mm256_or_si256(special, _mm256_cmpeq_epi32(e, exponent));
    }
  }
  return _mm256_movemask_epi8(special) != 0;
}

// ---- products -------------------------------------------------------------------------------------

// The register tiles below name their accumulators one by one (row i's two vectors are a<i>, b<i>):
// kept in an array, the compiler stores every accumulator back to the stack on each step.
#define BX_ROWS(X) X(0) X(1) X(2) X(3) X(4) X(5)
// One step of row i: its value at `row + i * row_stride` times the 16 lanes lo, hi.
#define BX_STEP(i)                                                   \
  if constexpr (MR > i) {                                            \
    const __m256 x = _mm256_broadcast_ss(row + i * row_stride);      \
    a##i = _mm256_fmadd_ps(x, lo, a##i);                             \
    b##i = _mm256_fmadd_ps(x, hi, b##i);                             \
  }

// Scaled scores of MR query rows (q, rows `q_stride` floats apart) against the 16 keys of chunk c
// of a key panel block ([channel][16 keys]), into s (rows of 64).
template <int MR>
void scores(const float* q, std::int64_t q_stride, const float* keys, std::int64_t D, int c, float scale,
            float* s) {
  static_assert(MR >= 1 && MR <= kRowGroup, "one register tile");
#define BX_ZERO(i) __m256 a##i = _mm256_setzero_ps(), b##i = _mm256_setzero_ps();
  BX_ROWS(BX_ZERO)
#undef BX_ZERO
  const float* k = keys + c * D * kChunk;
  for (std::int64_t d = 0; d < D; ++d) {
    const __m256 lo = _mm256_load_ps(k + d * kChunk), hi = _mm256_load_ps(k + d * kChunk + 8);
    const float* row = q + d;
    const std::int64_t row_stride = q_stride;
    BX_ROWS(BX_STEP)
  }
  const __m256 sc = _mm256_set1_ps(scale);
#define BX_STORE(i)                                                                   \
  if constexpr (MR > i) {                                                             \
    _mm256_store_ps(s + i * kKeyBlock + kChunk * c, _mm256_mul_ps(a##i, sc));         \
    _mm256_store_ps(s + i * kKeyBlock + kChunk * c + 8, _mm256_mul_ps(b##i, sc));     \
  }
  BX_ROWS(BX_STORE)
#undef BX_STORE
}

// o rows (out_width floats apart) += probabilities (rows of 64) times one 16-channel group of a
// value panel block (values, [64 keys][16]), for MR rows and the keys [j0, j1).
template <int MR>
void accumulate(const float* prob, const float* values, float* o, std::int64_t out_width, std::int64_t j0,
                std::int64_t j1) {
  static_assert(MR >= 1 && MR <= kRowGroup, "one register tile");
#define BX_LOAD(i)                                                                             \
  __m256 a##i = _mm256_setzero_ps(), b##i = _mm256_setzero_ps();                               \
  if constexpr (MR > i) {                                                                      \
    a##i = _mm256_load_ps(o + i * out_width), b##i = _mm256_load_ps(o + i * out_width + 8);     \
  }
  BX_ROWS(BX_LOAD)
#undef BX_LOAD
  for (std::int64_t j = j0; j < j1; ++j) {
    const __m256 lo = _mm256_load_ps(values + j * kChunk), hi = _mm256_load_ps(values + j * kChunk + 8);
    const float* row = prob + j;
    constexpr std::int64_t row_stride = kKeyBlock;
    BX_ROWS(BX_STEP)
  }
#define BX_STORE(i)                                                                         \
  if constexpr (MR > i) {                                                                   \
    _mm256_store_ps(o + i * out_width, a##i), _mm256_store_ps(o + i * out_width + 8, b##i); \
  }
  BX_ROWS(BX_STORE)
#undef BX_STORE
}
#undef BX_STEP
#undef BX_ROWS

template <int MR>
void accumulate_rows(const float* prob, const float* values, std::int64_t dvp, float* o, std::int64_t j0,
                     std::int64_t j1) {
  for (std::int64_t c0 = 0; c0 < dvp; c0 += kChunk)
    accumulate<MR>(prob, values + c0 * kKeyBlock, o + c0, dvp, j0, j1);
}

using ScoresFn = void (*)(const float*, std::int64_t, const float*, std::int64_t, int, float, float*);
constexpr ScoresFn kScores[kRowGroup] = {&scores<1>, &scores<2>, &scores<3>,
                                         &scores<4>, &scores<5>, &scores<6>};
using AccumulateFn = void (*)(const float*, const float*, std::int64_t, float*, std::int64_t, std::int64_t);
constexpr AccumulateFn kAccumulate[kRowGroup] = {&accumulate_rows<1>, &accumulate_rows<2>, &accumulate_rows<3>,
                                                 &accumulate_rows<4>, &accumulate_rows<5>, &accumulate_rows<6>};

// ---- tiles ----------------------------------------------------------------------------------------

// One tile's running state. q and o point into the thread's storage: q [rows][D] widened queries,
// o [rows][dvp] output sums, both 32-byte aligned rows when D is a multiple of 8.
struct TileState {
  std::int64_t b, h, row0, rows;
  float* q;
  float* o;
  float m[kTileRows];
  __m256 l[kTileRows];
};

// Scores and probabilities of one tile and block (shared by the tiles of a thread in turn).
struct alignas(32) BlockScratch {
  float s[kTileRows * kKeyBlock];
  float prob[kTileRows * kKeyBlock];
};

// The live keys of row i of the tile in the block from key0: present and not masked out.
std::uint64_t live_keys(const Problem& p, const TileState& st, std::int64_t i, std::int64_t key0,
                        std::uint64_t present, std::int64_t n) {
  if (p.mask_kind == MaskKind::none) return present;
  const std::int64_t row = st.b * p.m_sb + st.h * p.m_sh + (st.row0 + i) * p.m_si + key0;
  if (p.mask_kind == MaskKind::boolean) {
    const char* m = static_cast<const char*>(p.mask) + row;
    // The row's next block, read when this tile comes to it: the rows of a thread's tiles lie a mask
    // row apart, too many streams for the processor's prefetchers to follow.
    _mm_prefetch(m + kKeyBlock, _MM_HINT_T0);
    _mm_prefetch(m + 2 * kKeyBlock - 1, _MM_HINT_T0);
    alignas(32) char tmp[kKeyBlock] = {};
    if (n < kKeyBlock) {
      std::memcpy(tmp, m, static_cast<std::size_t>(n));
      m = tmp;
    }
    const __m256i zero = _mm256_setzero_si256();
    const auto lo = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m)), zero)));
    const auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32)), zero)));
    return ~(std::uint64_t{lo} | std::uint64_t{hi} << 32) & present;
  }
  const float* add = static_cast<const float*>(p.mask) + row;
  std::uint64_t dead = 0;
  const __m256 minus_infinity = _mm256_set1_ps(kNegInf);
  for (std::int64_t j = 0; j + 8 <= n; j += 8) {
    const auto eq = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(add + j), minus_infinity, _CMP_EQ_OQ)));
    dead |= std::uint64_t{eq} << j;
  }
  for (std::int64_t j = n / 8 * 8; j < n; ++j) dead |= std::uint64_t{add[j] == kNegInf} << j;
  return ~dead & present;
}

// Minus infinity for the keys of row i that are not live; additive mask values added to the rest.
void mask_scores(const Problem& p, const TileState& st, std::int64_t i, std::int64_t key0, std::int64_t n,
                 std::uint64_t live, float* s) {
  const float* add = nullptr;
  alignas(32) float tmp[kKeyBlock];
  if (p.mask_kind == MaskKind::additive) {
    add = static_cast<const float*>(p.mask) + st.b * p.m_sb + st.h * p.m_sh + (st.row0 + i) * p.m_si + key0;
    if (n < kKeyBlock) {
      zero(tmp, kKeyBlock);
      std::memcpy(tmp, add, static_cast<std::size_t>(n) * sizeof(float));
      add = tmp;
    }
  }
  const __m256 minus_infinity = _mm256_set1_ps(kNegInf);
  for (int g = 0; g < kKeyBlock / 8; ++g) {
    __m256 v = _mm256_load_ps(s + 8 * g);
    if (add != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(add + 8 * g));
    const auto bits = static_cast<unsigned>((live >> (8 * g)) & 0xFF);
    _mm256_store_ps(s + 8 * g, _mm256_blendv_ps(minus_infinity, v, lanes_of(bits)));
  }
}

// The online softmax step of one row over one block: s holds the masked scores, `live` the row's live
// keys. Writes the BF16-rounded probabilities; returns false when the row has no key here. A group of
// eight keys with none live holds only minus infinity, whose probabilities are zero: its exponentials
// are not computed.
bool softmax_step(const float* s, std::uint64_t live, float* prob, float& m, __m256& l, float* o,
                  std::int64_t out_width) {
  __m256 v[8];
  __m256 mx = _mm256_set1_ps(kNegInf);
  for (int g = 0; g < 8; ++g) {
    v[g] = _mm256_load_ps(s + 8 * g);
    mx = _mm256_max_ps(mx, v[g]);
  }
  const float block_max = hmax8(mx);
  if (block_max == kNegInf) {
    zero(prob, kKeyBlock);
    return false;
  }
  const float m_new = m > block_max ? m : block_max;
  if (m_new != m) {
    const __m256 a = _mm256_set1_ps(expf(m - m_new));
    l = _mm256_mul_ps(l, a);
    for (std::int64_t d = 0; d < out_width; d += 8) _mm256_store_ps(o + d, _mm256_mul_ps(_mm256_load_ps(o + d), a));
    m = m_new;
  }
  const __m256 mv = _mm256_set1_ps(m);
  // The sums stay in a register for the block: stored through the reference, each add would wait for
  // the previous one's store (the probabilities' stores may alias it).
  __m256 sum = l;
  // Groups in pairs; a group with no live key holds only minus infinity, whose probabilities are
  // +0 whether computed or not, so a pair with one live group computes both.
  for (int g = 0; g < 8; g += 2) {
    if (((live >> (8 * g)) & 0xFFFF) == 0) {
      _mm256_store_ps(prob + 8 * g, _mm256_setzero_ps());
      _mm256_store_ps(prob + 8 * g + 8, _mm256_setzero_ps());
      continue;
    }
    // A live key's score can still be minus infinity (an overflowing product): its probability is 0.
    __m256 e[2];
    probabilities<2>(v + g, mv, e);
    sum = _mm256_add_ps(sum, e[0]);
    sum = _mm256_add_ps(sum, e[1]);
    _mm256_store_ps(prob + 8 * g, e[0]);
    _mm256_store_ps(prob + 8 * g + 8, e[1]);
  }
  l = sum;
  return true;
}

// Calls run(c0, c1) for each run of consecutive 16-key chunks [c0, c1) holding a bit of `keys`.
template <typename F>
void for_each_chunk_run(std::uint64_t keys, F&& run) {
  int c = 0;
  while (c < kKeyBlock / kChunk) {
    if (((keys >> (kChunk * c)) & 0xFFFFu) == 0) {
      ++c;
      continue;
    }
    const int c0 = c;
    while (c < kKeyBlock / kChunk && ((keys >> (kChunk * c)) & 0xFFFFu) != 0) ++c;
    run(c0, c);
  }
}

struct TileInputs {
  const float* keys;    // the head's key panels
  const float* values;  // the head's value panels
  const std::uint8_t* special;
};

void begin_tile(const Problem& p, const PanelGeometry& g, TileState& st, std::int64_t b, std::int64_t h,
                std::int64_t row0, std::int64_t row1) {
  st.b = b, st.h = h, st.row0 = row0, st.rows = row1 - row0;
  for (std::int64_t i = 0; i < st.rows; ++i) {
    const Bf16Bits* q = p.q + b * p.q_sb + h * p.q_sh + (row0 + i) * p.q_si;
    for (std::int64_t d = 0; d < p.D; d += 8) {
      const __m256 x = bf16_load8(q + d, p.D - d);
      alignas(32) float tmp[8];
      _mm256_store_ps(tmp, x);
      std::memcpy(st.q + i * g.D + d, tmp, static_cast<std::size_t>(std::min<std::int64_t>(8, p.D - d)) * sizeof(float));
    }
    st.m[i] = kNegInf;
    st.l[i] = _mm256_setzero_ps();
  }
  zero(st.o, st.rows * g.dvp);
}

// Rows per register tile for a tile of `rows` rows: the fewest register tiles, as even as they go
// (8 rows as 4 + 4, not 6 + 2).
std::int64_t row_group(std::int64_t rows) {
  const std::int64_t groups = (rows + kRowGroup - 1) / kRowGroup;
  return (rows + groups - 1) / groups;
}

void tile_block(const Problem& p, const PanelGeometry& g, const TileInputs& in, TileState& st, BlockScratch& x,
                std::int64_t block) {
  const std::int64_t rows = st.rows, key0 = block * kKeyBlock;
  const std::int64_t n = std::min(kKeyBlock, p.Lk - key0);
  const std::uint64_t present = low_bits(n);
  std::uint64_t live[kTileRows];
  std::uint64_t seen = 0;
  for (std::int64_t i = 0; i < rows; ++i) seen |= live[i] = live_keys(p, st, i, key0, present, n);
  if (seen == 0) return;  // no row of the tile sees a key of this block
  const float* keys = in.keys + block * g.D * kKeyBlock;
  const std::int64_t group = row_group(rows);
  for (std::int64_t i = 0; i < rows; i += group) {
    const std::int64_t r = std::min<std::int64_t>(group, rows - i);
    std::uint64_t keys_seen = 0;
    for (std::int64_t t = i; t < i + r; ++t) keys_seen |= live[t];
    for_each_chunk_run(keys_seen, [&](int c0, int c1) {
      for (int c = c0; c < c1; ++c)
        kScores[r - 1](st.q + i * g.D, g.D, keys, g.D, c, p.scale, x.s + i * kKeyBlock);
    });
  }
  bool any = false;
  for (std::int64_t i = 0; i < rows; ++i) {
    float* s = x.s + i * kKeyBlock;
    // Every key of a whole block live and nothing to add: the scores stand as they are.
    if (p.mask_kind == MaskKind::additive || live[i] != ~0ull) mask_scores(p, st, i, key0, n, live[i], s);
    any = softmax_step(s, live[i], x.prob + i * kKeyBlock, st.m[i], st.l[i], st.o + i * g.dvp, g.dvp) || any;
  }
  if (!any) return;
  const float* values = in.values + block * kKeyBlock * g.dvp;
  const bool special = in.special[block] != 0;
  for (std::int64_t i = 0; i < rows; i += group) {
    const std::int64_t r = std::min<std::int64_t>(group, rows - i);
    std::uint64_t keys_seen = 0;
    for (std::int64_t t = i; t < i + r; ++t) keys_seen |= live[t];
    float* o = st.o + i * g.dvp;
    const float* prob = x.prob + i * kKeyBlock;
    if (special) {  // zero probabilities still turn these values into NaN
      kAccumulate[r - 1](prob, values, g.dvp, o, 0, n);
    } else if (keys_seen != 0) {
      // Finite values: keys whose probabilities are all zero add nothing but zeros, and the output
      // is rounded with any zero made +0, so the walk runs from the first live key to the last.
      const std::int64_t first = __builtin_ctzll(keys_seen);
      const std::int64_t last = 64 - __builtin_clzll(keys_seen);
      kAccumulate[r - 1](prob, values, g.dvp, o, first, last);
    }
  }
}

void end_tile(const Problem& p, const PanelGeometry& g, const TileState& st) {
  for (std::int64_t i = 0; i < st.rows; ++i) {
    const float l = hsum8(st.l[i]);
    const __m256 inverse = _mm256_set1_ps(l > 0 ? 1.0f / l : 0.0f);
    Bf16Bits* out = p.out + st.b * p.o_sb + st.h * p.o_sh + (st.row0 + i) * p.o_si;
    const float* o = st.o + i * g.dvp;
    for (std::int64_t d = 0; d < p.Dv; d += 8) {
      const __m256 y = _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(o + d), inverse), _mm256_setzero_ps());  // a zero as +0
      bf16_store8(out + d, y, p.Dv - d);
    }
  }
}

// Eight floats, 32-byte aligned (the unit of the per-thread storage).
struct alignas(32) Floats8 {
  float f[8];
};

// Per-thread storage: widened queries and output sums of kTilesPerItem tiles, one block's scores.
struct ThreadState {
  std::unique_ptr<Floats8[]> storage;
  std::unique_ptr<TileState[]> tiles;
  std::unique_ptr<BlockScratch> scratch;
};

ThreadState thread_state(const PanelGeometry& g) {
  const std::int64_t q_floats = kTileRows * ((g.D + 7) / 8 * 8), o_floats = kTileRows * g.dvp;
  ThreadState ts;
  ts.storage.reset(new Floats8[static_cast<std::size_t>(kTilesPerItem * (q_floats + o_floats) / 8)]);
  ts.tiles.reset(new TileState[kTilesPerItem]);
  ts.scratch.reset(new BlockScratch);
  float* base = ts.storage[0].f;
  for (int t = 0; t < kTilesPerItem; ++t) {
    ts.tiles[t].q = base + t * (q_floats + o_floats);
    ts.tiles[t].o = ts.tiles[t].q + q_floats;
  }
  return ts;
}

}  // namespace

PanelBytes panel_bytes_avx2(const KeySource& src) {
  const PanelGeometry g = panels_of(src.Lk, src.D, src.Dv);
  const std::int64_t heads = src.Bk * src.Hk;
  return {std::max<std::int64_t>(heads * g.key_floats_per_head(), 1) * 4,
          std::max<std::int64_t>(heads * g.value_floats_per_head(), 1) * 4, heads * g.blocks};
}

void pack_avx2(const KeySource& src, const Panels& out) {
  const PanelGeometry g = panels_of(src.Lk, src.D, src.Dv);
  auto* kp = static_cast<float*>(out.keys);
  auto* vp = static_cast<float*>(out.values);
  for_each_item(
      src.Bk * src.Hk * g.blocks, [] { return 0; },
      [&](int, std::int64_t item) {
        const std::int64_t head = item / g.blocks, block = item % g.blocks;
        const std::int64_t b = head / src.Hk, h = head % src.Hk;
        pack_keys(src.k + b * src.k_sb + h * src.k_sh, src.k_si, src.Lk, src.D, block,
                  kp + head * g.key_floats_per_head() + block * src.D * kKeyBlock);
        out.special[item] = pack_values(src.v + b * src.v_sb + h * src.v_sh, src.v_si, src.Lk, src.Dv,
                                        g.dvp, block, vp + head * g.value_floats_per_head() + block * kKeyBlock * g.dvp);
      });
}

void run_avx2(const Problem& p, const ConstPanels& panels) {
  const PanelGeometry g = panels_of(p.Lk, p.D, p.Dv);
  const auto* kp = static_cast<const float*>(panels.keys);
  const auto* vp = static_cast<const float*>(panels.values);
  const std::uint8_t* sp = panels.special;
  // Each (batch entry, head)'s tiles split into the fewest items of at most kTilesPerItem tiles, as
  // even as they go, so that the last items handed out are not much longer than the rest.
  const std::int64_t tiles_per_head = (p.L + kTileRows - 1) / kTileRows;
  const std::int64_t items = (tiles_per_head + kTilesPerItem - 1) / kTilesPerItem;
  const std::int64_t rows_per_item = (tiles_per_head + items - 1) / items * kTileRows;
  for_each_item(
      p.B * p.Hq * items, [&] { return thread_state(g); },
      [&](ThreadState& ts, std::int64_t i) {
        const std::int64_t item = i % items, bh = i / items;
        const std::int64_t b = bh / p.Hq, h = bh % p.Hq, row0 = item * rows_per_item;
        const std::int64_t head = p.key_batch(b) * p.Hk + h / p.group();
        const TileInputs in{kp + head * g.key_floats_per_head(), vp + head * g.value_floats_per_head(),
                            sp + head * g.blocks};
        const std::int64_t row_end = std::min(p.L, row0 + rows_per_item);
        int tiles = 0;
        for (std::int64_t r = row0; r < row_end; r += kTileRows, ++tiles) {
          begin_tile(p, g, ts.tiles[tiles], b, h, r, std::min(row_end, r + kTileRows));
        }
        for (std::int64_t block = 0; block < g.blocks; ++block)
          for (int t = 0; t < tiles; ++t) tile_block(p, g, in, ts.tiles[t], *ts.scratch, block);
        for (int t = 0; t < tiles; ++t) end_tile(p, g, ts.tiles[t]);
      });
}

}  // namespace bx::detail::attention_forms
