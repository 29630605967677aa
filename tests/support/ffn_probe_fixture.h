// Fixtures of the Neural Engine FFN probe: its model and capture directories, DiT modules whose
// block-0 video MLP (model.dit_model.blocks.0.mlp.vid) the probe binds, and a restoring graph package
// whose single-frame DiT carries that MLP over 1376 tokens of width 2560.
//
// The real capture is the full-size layer (width 6912, about 212 MB of float32); the fixture states
// the full numbers in both manifests over a layer of width 8, since every check compares manifest
// numbers or the graph's own weights and the model's interface ([1, 2560, 1, bucket]) is the same at
// any width. Deterministic; thread-compatible.
#pragma once

#include <nlohmann/json.hpp>
#include <torch/script.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace omb::test {

constexpr std::int64_t kProbeHidden = 2560;
constexpr std::int64_t kProbeWidth = 8;  // narrow fixture layer

// Weights exactly representable in FP16 and BF16 (multiples of 1/64 below 2), [n, k].
at::Tensor probe_weight(std::int64_t n, std::int64_t k, int seed);

// The captured layer: gate and up [8, 2560], down [2560, 8], float32.
struct ProbeLayer {
  at::Tensor gate = probe_weight(kProbeWidth, kProbeHidden, 1);
  at::Tensor up = probe_weight(kProbeWidth, kProbeHidden, 2);
  at::Tensor down = probe_weight(kProbeHidden, kProbeWidth, 3);
  // The layer in float32: down(silu(gate x) * up x).
  at::Tensor reference(const at::Tensor& x) const;
};

// Lower-case SHA-256 of a file, and its {"bytes", "sha256"} entry relative to `root`.
std::string probe_file_sha(const std::filesystem::path& file);
nlohmann::json probe_file_entry(const std::filesystem::path& root, const std::string& name);

nlohmann::json read_json_file(const std::filesystem::path& file);
void write_json_file(const std::filesystem::path& file, const nlohmann::json& value);

// Writes `dir`/capture and `dir`/model (ffn.mlmodelc, float16 weights) for `bucket` rows per
// prediction.
void write_probe(const std::filesystem::path& dir, const ProbeLayer& layer, std::int64_t bucket);

struct ProbeDitOptions {
  bool shared_class = false;  // the MLP's class also serves a second module (mlp.txt)
  bool bias = false;          // proj_in_gate carries a bias
};

// A module tree model.dit_model.blocks.0.mlp.vid with the layer's linears (BF16 weights) and a
// forward on vid only.
torch::jit::Module probe_dit(const ProbeLayer& layer, const ProbeDitOptions& options = {});

// A restoring package (single-frame graphs, latent cells of 16 pixels, embedded weights) whose
// dit-1.pt embeds the [1, 4, 1, 32, 43] latent into 1376 tokens of width 2560, adds the video MLP's
// output and maps back. Returns the manifest.
nlohmann::json write_probe_package(const std::filesystem::path& dir, const ProbeLayer& layer);

}  // namespace omb::test
