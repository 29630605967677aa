// The two tables that translate the stored tensor names of the Wan checkpoints into the names the
// Wan model uses: a stored prefix and its replacement, scanned top to bottom, first match wins.
// Names with a block prefix ("blocks.<n>.") translate the rest after it with the block table, every
// other name uses the global table. Constant data; any thread.
#pragma once

#include <string_view>

namespace bx::detail {

struct WanNameRow {
  std::string_view stored;
  std::string_view runtime;
};

inline constexpr WanNameRow kWanGlobalNames[] = {
    {"positive_conditioning", "prompt_embeds"},
    {"time_embedding.0.", "condition_embedder.time_embedder.linear_1."},
    {"time_embedding.2.", "condition_embedder.time_embedder.linear_2."},
    {"time_projection.1.", "condition_embedder.time_proj."},
    {"text_embedding.0.", "condition_embedder.text_embedder.linear_1."},
    {"text_embedding.2.", "condition_embedder.text_embedder.linear_2."},
    {"lq_proj_in.linear.", "lq_proj.out_proj."},
    {"lq_proj_in.", "lq_proj."},
    {"head.modulation", "scale_shift_table"},
    {"head.head.", "proj_out."},
};

inline constexpr WanNameRow kWanBlockNames[] = {
    {"modulation", "scale_shift_table"},
    {"self_attn.q.", "attn1.to_q."},
    {"self_attn.k.", "attn1.to_k."},
    {"self_attn.v.", "attn1.to_v."},
    {"self_attn.o.", "attn1.to_out.0."},
    {"self_attn.norm_", "attn1.norm_"},
    {"cross_attn.q.", "attn2.to_q."},
    {"cross_attn.k.", "attn2.to_k."},
    {"cross_attn.v.", "attn2.to_v."},
    {"cross_attn.o.", "attn2.to_out.0."},
    {"cross_attn.norm_", "attn2.norm_"},
    {"norm3.", "norm2."},
    {"ffn.0.", "ffn.net.0.proj."},
    {"ffn.2.", "ffn.net.2."},
};

}  // namespace bx::detail
