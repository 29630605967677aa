// What the fused attention's instruction-set forms share (internal to fused_attention*.cpp): the
// problem as raw pointers and strides, the work-item loop, the panel buffers and each form's entry
// points. The portable form and the plain reference live in fused_attention.cpp, the AVX2 form in
// fused_attention_avx2.cpp, the AVX-512 BF16 form in fused_attention_avx512.cpp; a form's file is
// entered only after the dispatch checked that the processor runs it.
//
// Stateless; any thread.
#pragma once

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace bx::detail::attention_forms {

constexpr std::int64_t kKeyBlock = 64;  // keys per softmax block (the mask's skipping unit)
constexpr std::int64_t kTileRows = 12;  // query rows per tile
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

enum class MaskKind { none, boolean, additive };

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

// A 64-byte aligned byte buffer of at least `bytes` bytes (contents undefined) on like's device,
// taken from the buffers of finished keys when one fits (see AttentionKeys).
at::Tensor panel_buffer(std::int64_t bytes, const at::Tensor& like);

// Packed keys and values of one form (undefined tensors when the form keeps none).
struct Packed {
  at::Tensor keys, values, special;
};

// AVX2 + FMA + F16C: float32 panels widened once from the BF16 keys and values.
Packed pack_avx2(const at::Tensor& k, const at::Tensor& v);
void run_avx2(const Problem& p, const Packed& packed);

// AVX-512 F/BW/VL/DQ + BF16: BF16 pair panels for VDPBF16PS.
bool avx512_bf16_supported();
Packed pack_avx512_bf16(const at::Tensor& k, const at::Tensor& v);
void run_avx512_bf16(const Problem& p, const Packed& packed);

}  // namespace bx::detail::attention_forms
