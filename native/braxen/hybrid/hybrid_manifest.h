// The check of one compiled feed-forward set of the Core ML asset cache ("wan" or "flash"): its
// manifest.json against the shapes the hybrid predicts with, and the presence of every block's
// compiled model. Pure function of the files; any thread.
#pragma once

#include "native/braxen/hybrid/hybrid.h"

#include <filesystem>

namespace bx::detail {

// Reads `dir`/manifest.json (strict JSON; a syntax error or a missing key is the JSON library's) and
// checks the set's schema and widths: "Braxen FFN manifest mismatch" when one differs, "missing
// Braxen FFN graph" when a block's "block-N.mlmodelc" folder is absent (30 Wan blocks, 10 Flash).
void check_ffn_set(const std::filesystem::path& dir, bool wan, const HybridShapes& shapes);

}  // namespace bx::detail
