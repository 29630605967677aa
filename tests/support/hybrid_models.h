// Writes hybrid model packages for the hybrid backend: ffns/ and attention/ with their source.json,
// and the 98 compiled model directories. Blocks named in the options get working Core ML models whose
// weights equal W8 layers the test also gets (so the device's share and the Core ML share compute the
// same layer); every other model directory is left empty (it qualifies the package, and loading it
// fails). Each block's layers come from hybrid_block(), which the qualified fixture DiT also uses for
// its weights; distinct seeds per block, so a wrong block shows. Deterministic; thread-compatible.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace omb::test {

// The layers of one block, as the graph hands them to the hybrid operators (W8 containers, BF16).
// Each layer keeps the magnitude of its input (row scales of about one over the expected row norm).
// The projections are of rank 4 (their integers are products of small integer factors), so the
// Core ML models stay small: two float16 linears through 4 channels compute exactly the W8 layer.
struct HybridBlock {
  at::Tensor gate, up, down;  // FFN of width `ffn_width`
  at::Tensor qkv, out;        // projections 2560 -> 7680 and 2560 -> 2560
  at::Tensor qkv_bias;        // BF16 [7680]: added by the graph's projection call, not the model
};

// The layers of block `block` (deterministic).
HybridBlock hybrid_block(int block, std::int64_t ffn_width = 64);

struct HybridModelOptions {
  std::string sha256;                // "sha256" of both source.json files
  std::set<int> blocks;              // blocks with working models
  std::int64_t ffn_width = 64;       // hidden width of the fixture FFNs (6912 in the real export)
  bool projections = true;           // working qkv/out models for `blocks`
  bool vae = true;                   // working, column-local VAE tile models
};

// Writes the package under `root` (created) and returns the layers of the working blocks.
std::map<int, HybridBlock> write_hybrid_models(const std::filesystem::path& root,
                                               const HybridModelOptions& options);

// The VAE tile models' weights (float32 holding float16 values): the encoder maps the 192 values of
// an 8x8 pixel group to 32 latent channels, the decoder 16 latent channels to 192 values.
at::Tensor vae_tile_encode_weight();  // [32, 192]
at::Tensor vae_tile_decode_weight();  // [192, 16]

// The fixture's VAE tile models as the device would compute them on a full-width frame: the encoder
// maps [1, 3, H, W] to [1, 32, H/8, W/8], the decoder [1, 16, h, w] to [1, 3, 8h, 8w]; both act on
// each 8-pixel column group alone. float32, CPU.
at::Tensor fixture_vae_encode(const at::Tensor& x);
at::Tensor fixture_vae_decode(const at::Tensor& z);

}  // namespace omb::test
