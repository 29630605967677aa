// What the fused attention's instruction-set forms share (internal to fused_attention*.cpp): the
// problem as raw pointers and strides, the work-item loop, the panel geometry and each form's entry
// points. The portable form, the plain reference and everything that allocates or touches libtorch
// live in fused_attention.cpp; the AVX2 form in fused_attention_avx2.cpp, the AVX-512 BF16 form in
// fused_attention_avx512.cpp. A form's file is entered only after the dispatch checked that the
// processor runs it, and sees plain memory only: this header includes nothing beyond the standard
// library, so no inline library function gets a copy compiled for a wider instruction set.
//
// Stateless; any thread. Panel buffers are owned by the caller (AttentionKeys) and outlive every run.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>

namespace bx::detail::attention_forms {

constexpr std::int64_t kKeyBlock = 64;  // keys per softmax block (the mask's skipping unit)
constexpr std::int64_t kTileRows = 12;  // query rows per tile
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

enum class MaskKind { none, boolean, additive };

// Zeroes n floats. Static, like every helper here that a form calls: each form's file keeps its own
// copy, built for its instruction set, which an unoptimised build would otherwise share by name.
static inline void zero(float* p, std::int64_t n) { std::memset(p, 0, static_cast<std::size_t>(n) * sizeof(float)); }

// BF16 values are passed as their 16-bit patterns.
using Bf16Bits = std::uint16_t;

// Everything a kernel reads, as raw pointers and element strides.
struct Problem {
  const Bf16Bits* q;
  std::int64_t q_sb, q_sh, q_si;
  const Bf16Bits* k;
  std::int64_t k_sb, k_sh, k_si;
  const Bf16Bits* v;
  std::int64_t v_sb, v_sh, v_si;
  Bf16Bits* out;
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

// The keys and values to pack: [Bk, Hk, Lk, D] and [Bk, Hk, Lk, Dv] BF16 with dense rows.
struct KeySource {
  const Bf16Bits* k;
  std::int64_t k_sb, k_sh, k_si;
  const Bf16Bits* v;
  std::int64_t v_sb, v_sh, v_si;
  std::int64_t Bk, Hk, Lk, D, Dv;
};

// The sizes of one form's packed keys and values (at least one byte each).
struct PanelBytes {
  std::int64_t keys, values;
  std::int64_t blocks;  // per-block flags, one byte per (key batch, key head, key block)
};

// Caller-owned panels of one form: keys and values 64-byte aligned, of the PanelBytes sizes.
struct Panels {
  void* keys;
  void* values;
  std::uint8_t* special;  // per block: 1 when a value is infinite or NaN
};

struct ConstPanels {
  const void* keys;
  const void* values;
  const std::uint8_t* special;
};

// Runs body(context) once on each of min(intra-op threads, n) threads (at least one) and returns
// when all have finished. Defined beside the thread pool's user, in fused_attention.cpp.
void run_on_threads(std::int64_t n, void (*body)(void*), void* context);

// Runs work(state, i) for every i in [0, n) on the intra-op threads. Items are handed out one at a
// time from a shared counter, so a thread slowed by other work on the machine takes fewer instead
// of holding up the rest; each thread first builds its own state with make_state().
template <typename MakeState, typename Work>
void for_each_item(std::int64_t n, MakeState&& make_state, Work&& work) {
  struct Shared {
    std::atomic<std::int64_t> next{0};
    std::int64_t n;
    MakeState& make_state;
    Work& work;
  } shared{{0}, n, make_state, work};
  run_on_threads(
      n,
      [](void* context) {
        Shared& s = *static_cast<Shared*>(context);
        auto state = s.make_state();
        for (std::int64_t i = s.next.fetch_add(1, std::memory_order_relaxed); i < s.n;
             i = s.next.fetch_add(1, std::memory_order_relaxed)) {
          s.work(state, i);
        }
      },
      &shared);
}

// AVX2 + FMA + F16C: float32 panels widened once from the BF16 keys and values.
PanelBytes panel_bytes_avx2(const KeySource& src);
void pack_avx2(const KeySource& src, const Panels& out);
void run_avx2(const Problem& p, const ConstPanels& panels);

// AVX-512 F/BW/VL/DQ + BF16 (omb::platform::cpu::processor_has): BF16 pair panels for VDPBF16PS.
PanelBytes panel_bytes_avx512_bf16(const KeySource& src);
void pack_avx512_bf16(const KeySource& src, const Panels& out);
// The bits of a boolean mask shared by every batch entry and head (see Problem::mask_bits):
// out[i * blocks + j] for the p.L rows.
void mask_bits_avx512_bf16(const Problem& p, std::int64_t blocks, std::uint64_t* out);
void run_avx512_bf16(const Problem& p, const ConstPanels& panels);

}  // namespace bx::detail::attention_forms
