// The Core ML feed-forward hybrid's assets for tests, benchmarks and demos: generic Wan and Flash
// checkpoints, and the bundle's template folder "BraxenANE" whose compiled models (written with the
// compiled-model writer, without their weights blobs) compute those checkpoints' feed-forward
// networks once the asset cache has derived the blobs along the recipe's spans.
//
//   bx::HybridShapes shapes = omb::test::small_hybrid_shapes();
//   omb::test::write_hybrid_assets(model_dir, resources / "BraxenANE", shapes);
//
// Deterministic; functions are thread-compatible.
#pragma once

#include "native/braxen/hybrid/hybrid.h"
#include "tests/support/braxen_checkpoints.h"

#include <filesystem>

namespace omb::test {

// Reduced shapes for tests: the reduced Wan widths, 64 Wan rows and 256 Flash rows per prediction
// (frames up to 64 x 64 pixels at scale 4).
bx::HybridShapes small_hybrid_shapes();

// The generic Flash checkpoint with the hybrid's FFN width of 1408. Every block has feed-forward
// weights of its own (about 22 MB in all), so that a block given another block's weights changes
// what the decoder computes.
CheckpointSpec hybrid_flash_checkpoint();

struct HybridAssets {
  CheckpointSpec wan;
  CheckpointSpec flash;
};

// Writes "wan.safetensors" and "flash.safetensors" into `model_dir` (Wan widths from shapes.wan),
// and into `templates` the recipe and the "wan" and "flash" folders with their manifests and the
// compiled models "block-N.mlmodelc" without weights. Returns the checkpoints written.
HybridAssets write_hybrid_assets(const std::filesystem::path& model_dir, const std::filesystem::path& templates,
                                 const bx::HybridShapes& shapes);

// Writes into `templates` the recipe and the "wan" and "flash" template folders for the generic
// checkpoints already in `model_dir` ("wan.safetensors" with the Wan widths of shapes.wan, and a
// Flash checkpoint with the hybrid's FFN width, such as hybrid_flash_checkpoint()).
void write_hybrid_templates(const std::filesystem::path& model_dir, const std::filesystem::path& templates,
                            const bx::HybridShapes& shapes);

}  // namespace omb::test
