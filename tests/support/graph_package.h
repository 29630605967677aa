// Deterministic generator of graph packages for tests, benchmarks and the demo host: a manifest.json
// and TorchScript graphs built in C++ from TorchScript source, every file hashed into the manifest.
// Functions are thread-compatible (no shared state).
#pragma once

#include <nlohmann/json.hpp>
#include <torch/script.h>

#include <filesystem>
#include <string>
#include <vector>

namespace omb::test {

// One of the model geometries the engine accepts.
struct Geometry {
  int output_height;
  int output_width;
  int height;
  int padded_width;
};

// Every accepted geometry, in the engine's own order.
const std::vector<Geometry>& accepted_geometries();

// The TorchScript source of each graph the generator writes (a module with a forward method).
struct GraphSources {
  std::string encode = "def forward(self, x: Tensor) -> Tensor:\n  return x * 0.5\n";
  std::string dit = "def forward(self, latent: Tensor, noise: Tensor) -> Tensor:\n"
                    "  return latent + noise * 0.0\n";
  std::string decode = "def forward(self, x: Tensor) -> Tensor:\n  return x * 2.0\n";
  std::string postprocess =
      "def forward(self, x: Tensor, reference: Tensor) -> Tensor:\n  return x\n";
};

struct PackageOptions {
  Geometry geometry{512, 682, 512, 688};
  bool python_aligned = true;
  bool offloadable = true;
  std::vector<int> frames{1, 5};  // graph sets written: encode/dit/decode-N.pt for each N
  GraphSources sources;
  // Keys merged into the manifest last (null values remove keys).
  nlohmann::json manifest_patch = nlohmann::json::object();
};

// Builds a module named `name` whose methods are defined by `source`.
torch::jit::Module make_module(const std::string& name, const std::string& source);

// Writes a complete package into `dir` (created when missing) and returns its manifest.
nlohmann::json write_package(const std::filesystem::path& dir, const PackageOptions& options = {});

// The file record of `file`: {"bytes", "sha256"}.
nlohmann::json file_record(const std::filesystem::path& file);

// Reads and writes a package's manifest.json.
nlohmann::json read_manifest(const std::filesystem::path& dir);
void write_manifest(const std::filesystem::path& dir, const nlohmann::json& manifest);

// Lower-case SHA-256 of a file's bytes.
std::string file_sha256(const std::filesystem::path& file);

}  // namespace omb::test
