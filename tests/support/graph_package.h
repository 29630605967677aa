// Deterministic generator of graph packages for tests, benchmarks and the demo host: a manifest.json
// and TorchScript graphs built in C++ from TorchScript source, every file hashed into the manifest;
// optionally external safetensors weights (written by our own writer) and INT8 W8 containers.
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

// A named tensor: a parameter of a module (dotted path for submodules) or an entry of a weights file.
struct NamedTensor {
  std::string name;
  at::Tensor value;
};

struct PackageOptions {
  Geometry geometry{512, 682, 512, 688};
  bool python_aligned = true;
  bool offloadable = true;
  std::vector<int> frames{1, 5};  // graph sets written: encode/dit/decode-N.pt for each N
  GraphSources sources;
  // Parameters every graph declares (sources may use them as self.<name>). Without `weights_dir`
  // their values are embedded in the graphs. With it the graphs hold zero-element placeholders of
  // the same dtypes, each graph's values go to "<graph stem>.safetensors" in `weights_dir`, and the
  // manifest sets external_weights and records each graph's "weights".
  std::vector<NamedTensor> parameters;
  std::filesystem::path weights_dir;
  // Keys merged into the manifest last (null values remove keys).
  nlohmann::json manifest_patch = nlohmann::json::object();
};

// Builds a module named `name` whose methods are defined by `source`.
torch::jit::Module make_module(const std::string& name, const std::string& source);

// The same with parameters registered first; a dotted name creates the submodules on its path. With
// `placeholders` each parameter is an empty tensor of its value's dtype.
torch::jit::Module make_module(const std::string& name, const std::string& source,
                               const std::vector<NamedTensor>& parameters, bool placeholders);

// Defines the methods of `source` on `module`, resolving `ops.<namespace>.<name>` to registered
// operators as make_module does.
void define_methods(torch::jit::Module& module, const std::string& source);

// TorchScript source of a forward(x) that scales x by `factor` through torch._convolution (a 1x1
// depthwise convolution of a 4-D input), so that the graph holds an aten::_convolution node.
std::string convolution_scale_source(double factor);

// A safetensors file in memory: the header object (name -> dtype, shape, data_offsets) and the data.
struct Safetensors {
  nlohmann::json header;
  std::string data;
};

// Lays `tensors` (BF16, F16 or F32; any shape) out back to back in the given order.
Safetensors make_safetensors(const std::vector<NamedTensor>& tensors);

// Writes a safetensors file: the 8-byte little-endian header length, `header_text`, then `data`.
void write_safetensors(const std::filesystem::path& file, const std::string& header_text,
                       const std::string& data);
// The same with the header as compact JSON.
void write_safetensors(const std::filesystem::path& file, const Safetensors& contents);

// The external weights record of a written weights file: {file, bytes, sha256, tensors}.
nlohmann::json weights_record(const std::filesystem::path& file, const nlohmann::json& header);

// An INT8 linear layer: integer weights [N, K] (int8), row scales [N] (BF16) and their W8 container
// [N, K/2 + 1] (BF16): the N x K bytes row-major, then the N scales.
struct W8Layer {
  at::Tensor weight;
  at::Tensor scales;
  at::Tensor packed;
};

// Packs integer weights and row scales into a W8 container.
at::Tensor pack_w8(const at::Tensor& weight, const at::Tensor& scales);

// A deterministic layer of N x K random integers in [-128, 127] and scales in [2^-8, 2^-4].
W8Layer make_w8_layer(std::int64_t n, std::int64_t k, std::uint64_t seed);

// TorchScript source of a forward(x) returning ops.qdnx_demo.w8linear(x, self.packed, self.bias), or
// with no bias when `bias` is false. The engine library must be linked for the source to compile.
std::string w8_forward_source(bool bias);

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
