// The fixture packages that stand for the qualified resident export, in its hybrid and all-GPU
// variants, at the 4:3 geometry with single-frame graphs and external weights. Both variants compute
// the same restore from the same weights files: the VAE is the column-local tile model of
// hybrid_models.h (8x8 pixel groups, 32 latent channels of which the first 16 are the latent), and
// the DiT turns the [1, 16, 1, 64, 86] latent into 1376 tokens of width 2560 and runs the blocks of
// qualified_dit_blocks() (a qkv projection with bias, a gated mix, the output projection and the FFN,
// each with a residual) with the W8 layers of hybrid_block(). The hybrid variant's graphs call the
// hybrid operators (ombrel_exp::ffn, ombrel_attn::project, ombrel_tiles::begin / finish) where the
// all-GPU variant calls qdnx_demo::w8linear and computes the whole frame.
//
// The test build pins their digests (make_resident_digests). Saving graphs is byte-deterministic, so
// a package written at test time has the pinned digests. Writing a hybrid package registers the
// hybrid operators' schemas for the duration of the write when no hybrid backend has registered them
// in this process yet. Thread-compatible; not concurrently with the creation of a hybrid backend.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

namespace omb::test {

// The DiT blocks the qualified fixture runs, in order.
const std::vector<int>& qualified_dit_blocks();

nlohmann::json write_qualified_package(const std::filesystem::path& dir,
                                       const std::filesystem::path& weights_dir, bool hybrid);

}  // namespace omb::test
