// FFN probe fixtures.
#include "tests/support/ffn_probe_fixture.h"

#include "native/platform/common_crypto.h"
#include "tests/support/coreml_models.h"
#include "tests/support/graph_package.h"
#include "tests/support/restore_package.h"

#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace omb::test {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Expresses one gated feed-forward layer, down(silu(gate x) * up x), in several forms built from
// the same three matrices: raw float32 capture files, a Core ML model with FP16 weights, and a
// scripted module with BF16 weights. A float32 reference computes the result that the other forms
// can be compared with. The capture is written before the model, because the model's manifest
// holds the hash of the capture's manifest. Matrices are stored as outputs x inputs, which is why
// products over rows use their transposes.
std::vector<float> values(const at::Tensor& t) {
  // This tensor must stay in scope during the copy, since the pointers below reach into its
  // storage.
  const at::Tensor c = t.to(at::kFloat).contiguous();
  return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

torch::jit::Module linear(const at::Tensor& w, bool bias) {
  torch::jit::Module m("Linear");
  // The clone keeps the parameter apart from the caller's tensor, which the conversion returns as
  // it is when it is already BF16.
  m.register_parameter("weight", w.to(at::kBFloat16).clone(), false);
  // The forward method does not add the bias, so it changes the module's attributes but not its
  // result.
  if (bias) m.register_parameter("bias", at::zeros({w.size(0)}, at::kBFloat16), false);
  m.define("def forward(self, x):\n  return torch.matmul(x, self.weight.t())\n");
  return m;
}

}  // namespace

at::Tensor probe_weight(std::int64_t n, std::int64_t k, int seed) {
  // Each value is a multiple of 1/64 from -8/64 to 8/64, which FP16 and BF16 both hold exactly.
  // With seed 0, element 6 gives 18, remainder 1, hence -7/64.
  return ((at::arange(n * k, at::kFloat).reshape({n, k}) * (seed + 3)).remainder(17) - 8) / 64;
}

at::Tensor ProbeLayer::reference(const at::Tensor& x) const {
  const at::Tensor f = x.to(at::kFloat);
  return at::matmul(at::silu(at::matmul(f, gate.t())) * at::matmul(f, up.t()), down.t());
}

std::string probe_file_sha(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // The stream buffer iterator passes over no whitespace, so the string holds the exact bytes of
  // the file.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return platform::sha256_hex(bytes.data(), bytes.size());
}

json probe_file_entry(const fs::path& root, const std::string& name) {
  return {{"bytes", fs::file_size(root / name)}, {"sha256", probe_file_sha(root / name)}};
}

json read_json_file(const fs::path& file) { return json::parse(std::ifstream(file)); }

void write_json_file(const fs::path& file, const json& value) { std::ofstream(file) << value.dump(); }

void write_probe(const fs::path& dir, const ProbeLayer& layer, std::int64_t bucket) {
  const fs::path capture = dir / "capture", model = dir / "model";
  fs::create_directories(capture);
  fs::create_directories(model);
  json weights;
  for (const auto& [key, w] : {std::pair<std::string, at::Tensor>{"gate", layer.gate},
                               {"up", layer.up},
                               {"down", layer.down}}) {
    const std::string name = key + ".f32";
    // The matrix is written straight from its memory, so it must be contiguous float32 on the CPU.
    // The temporary stream closes at the end of this statement, before the file is measured and
    // hashed.
    std::ofstream(capture / name, std::ios::binary)
        .write(static_cast<const char*>(w.data_ptr()), w.numel() * 4);
    weights[key] = probe_file_entry(capture, name);
    // These keys come after the entry is assigned, as that assignment replaces the whole object.
    weights[key]["file"] = name;
    weights[key]["shape"] = w.sizes().vec();
  }
  // The sizes here are fixed rather than read from the layer, and the 1376 captured rows stay the
  // same whatever bucket the model is built for.
  write_json_file(capture / "manifest.json",
                  {{"schema", "ombrel2-ffn-capture-v1"}, {"layer", 0}, {"branch", "video"},
                   {"source_dtype", "bfloat16"}, {"rows", 1376}, {"hidden", 2560}, {"width", 6912},
                   {"weights", weights}});
  CompiledModelWriter w;
  // The hidden size is the channel axis and the rows lie along the last axis, so the bucket fixes
  // how many rows one prediction takes.
  w.input("x", {1, kProbeHidden, 1, bucket}).output("y", {1, kProbeHidden, 1, bucket});
  w.linear("x", "g", kProbeWidth, w.add_float16(values(layer.gate)));
  w.linear("x", "u", kProbeWidth, w.add_float16(values(layer.up)));
  w.operation({{"op", "silu"}, {"inputs", {"g"}}, {"outputs", {"s"}}});
  w.operation({{"op", "mul"}, {"inputs", {"s", "u"}}, {"outputs", {"m"}}});
  w.linear("m", "y", kProbeHidden, w.add_float16(values(layer.down)));
  w.write(model / "ffn.mlmodelc");
  json files;
  // Both files are hashed only after the writer has finished them.
  for (const char* name : {"ffn.mlmodelc/model.json", "ffn.mlmodelc/weights/weight.bin"})
    files[name] = probe_file_entry(model, name);
  write_json_file(model / "manifest.json",
                  {{"schema", "ombrel2-ffn-coreml-v1"},
                   {"capture_manifest_sha256", probe_file_sha(capture / "manifest.json")},
                   {"hidden", 2560}, {"width", 6912}, {"capture_rows", 1376}, {"rows", bucket},
                   {"files", files}});
}

torch::jit::Module probe_dit(const ProbeLayer& layer, const ProbeDitOptions& options) {
  torch::jit::Module vid("VideoMlp");
  vid.register_module("proj_in_gate", linear(layer.gate, options.bias));
  vid.register_module("proj_in", linear(layer.up, false));
  vid.register_module("proj_out", linear(layer.down, false));
  // g * sigmoid(g) is SiLU spelled out, so this matches the reference apart from precision.
  vid.define(
      "def forward(self, x):\n"
      "  g = self.proj_in_gate.forward(x)\n"
      "  return self.proj_out.forward(g * torch.sigmoid(g) * self.proj_in.forward(x))\n");
  torch::jit::Module mlp("Mlp"), block("Block"), blocks("Blocks"), inner("DitModel"), model("Model"),
      root("Dit");
  mlp.register_module("vid", vid);
  // A deep copy has its own weights but the same class, so both submodules share one forward
  // method.
  if (options.shared_class) mlp.register_module("txt", vid.deepcopy());
  block.register_module("mlp", mlp);
  blocks.register_module("0", block);
  inner.register_module("blocks", blocks);
  model.register_module("dit_model", inner);
  // The nesting puts the layer at model.dit_model.blocks.0.mlp.vid. Only the layer and its
  // projections have a forward method; a caller that wants to run the root must define one.
  root.register_module("model", model);
  return root;
}

json write_probe_package(const fs::path& dir, const ProbeLayer& layer) {
  RestorePackageOptions options;
  options.cell = 16;
  options.frames = {1};
  json manifest = write_restore_package(dir, options);
  torch::jit::Module dit = probe_dit(layer);
  // Fixed embedding [4, 2560] and head [2560, 4] in BF16 values.
  const at::Tensor embed = probe_weight(4, kProbeHidden, 5) * 4;
  const at::Tensor head = probe_weight(kProbeHidden, 4, 6) / 64;
  // Both parameters must be registered before the source that names them is compiled. That source
  // turns the latent's 4 channels of 32 x 43 pixels into 1376 rows of 4, which the embedding
  // widens to 2560 and the head brings back to 4.
  dit.register_parameter("embed", embed.to(at::kBFloat16), false);
  dit.register_parameter("head", head.to(at::kBFloat16), false);
  // The head sums its 2560 terms in float32, as the device's BF16 product does. libtorch's BF16
  // product of untransposed operands on a processor without AVX-512 rounds every partial sum to
  // BF16 instead; the noise of those roundings (tenths at the output) would drown the small
  // difference of the layer's FP16 steps that the pipeline tests compare.
  dit.define(
      "def forward(self, latent: Tensor, noise: Tensor) -> Tensor:\n"
      "  z = latent.float() * 0.9 + noise.float() * 0.1\n"
      "  h = torch.matmul(z.reshape([4, 1376]).t().to(latent.dtype), self.embed)\n"
      "  h = h + getattr(self.model.dit_model.blocks, \"0\").mlp.vid.forward(h)\n"
      "  o = torch.matmul(h.float(), self.head.float()).t().reshape([1, 4, 1, 32, 43])\n"
      "  return (z + o).to(latent.dtype)\n");
  dit.save((dir / "dit-1.pt").string());
  // The entry is set after the save, so that it describes the graph just written.
  manifest["files"]["dit-1.pt"] = file_record(dir / "dit-1.pt");
  write_manifest(dir, manifest);
  return manifest;
}

}  // namespace omb::test
