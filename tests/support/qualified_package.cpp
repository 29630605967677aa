// The qualified resident fixture packages.
#include "tests/support/qualified_package.h"

#include "tests/support/graph_package.h"
#include "tests/support/hybrid_models.h"
#include "tests/support/restore_package.h"

#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/library.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace omb::test {
namespace fs = std::filesystem;
namespace {

// Shared body of the placeholder kernels below. Being noreturn, it lets lambdas that must yield a
// Tensor end without a return statement.
[[noreturn]] void not_for_running() {
  throw std::logic_error("fixture schema of a hybrid operator: graphs run with a hybrid backend");
}

// The hybrid operators' schemas while a hybrid graph is compiled and saved, unless a hybrid backend
// has already registered the operators themselves.
class HybridSchemas {
 public:
  HybridSchemas() {
    // Only ffn is looked up, and its presence decides for all four operators. Returning early
    // leaves registration_ empty, so the end of this object then removes nothing that a backend
    // registered.
    if (c10::Dispatcher::singleton().findSchema({"ombrel_exp::ffn", ""}).has_value()) return;
    registration_.emplace(
        c10::RegisterOperators()
            .op("ombrel_exp::ffn(Tensor x, Tensor gate, Tensor up, Tensor down, int block) -> Tensor",
                c10::RegisterOperators::options().catchAllKernel([](at::Tensor, at::Tensor, at::Tensor, at::Tensor,
                                            std::int64_t) -> at::Tensor { not_for_running(); }))
            .op("ombrel_attn::project(Tensor x, Tensor weight, Tensor? bias, int block, int kind) -> "
                "Tensor",
                c10::RegisterOperators::options().catchAllKernel([](at::Tensor, at::Tensor, c10::optional<at::Tensor>,
                                            std::int64_t, std::int64_t) -> at::Tensor {
                  not_for_running();
                }))
            .op("ombrel_tiles::begin(Tensor right, Tensor full, int stage) -> Tensor",
                c10::RegisterOperators::options().catchAllKernel([](at::Tensor, at::Tensor, std::int64_t) -> at::Tensor {
                  not_for_running();
                }))
            .op("ombrel_tiles::finish(Tensor reference, int stage) -> Tensor",
                c10::RegisterOperators::options().catchAllKernel(
                    [](at::Tensor, std::int64_t) -> at::Tensor { not_for_running(); })));
  }

 private:
  // Owns the registrations: destroying it takes the schemas out of the dispatcher again, so the
  // object has to outlive the compiling and saving of the graphs.
  std::optional<c10::RegisterOperators> registration_;
};

// The column-local VAE: 8x8 pixel groups to 32 channels (the first 16 are the latent) and back.
const char kVaeColumns[] =
    "def encode_columns(self, x: Tensor) -> Tensor:\n"
    "  u = torch.pixel_unshuffle(x.squeeze(2).float(), 8)\n"
    "  return torch.einsum(\"oc,nchw->nohw\", [self.vae_encode, u]).unsqueeze(2)\n"
    "def decode_columns(self, z: Tensor) -> Tensor:\n"
    "  h = torch.einsum(\"oc,nchw->nohw\", [self.vae_decode, z.squeeze(2).float()])\n"
    "  return torch.pixel_shuffle(h, 8).unsqueeze(2)\n";

// The hybrid encoder and decoder hand the left 512 pixels (64 latent columns) to the tile operators
// and compute the rest themselves.
std::string encode_source(bool hybrid) {
  if (!hybrid)
    return std::string("def forward(self, x: Tensor) -> Tensor:\n"
                       "  return self.encode_columns(x)[:, 0:16].to(x.dtype)\n") + kVaeColumns;
  // The right part is 176 pixels or 22 latent columns, and 64 + 22 gives the full 86. Passing
  // begin's result to the encoder and the encoder's to finish makes the data flow fix the order:
  // begin, own share, finish. The cut to 16 channels follows the cat, so finish has to return all
  // 32.
  return std::string("def forward(self, x: Tensor) -> Tensor:\n"
                     "  right = self.encode_columns(ops.ombrel_tiles.begin(x[:, :, :, :, 512:688], x, 2))\n"
                     "  left = ops.ombrel_tiles.finish(right, 2)\n"
                     "  return torch.cat([left, right], 4)[:, 0:16].to(x.dtype)\n") + kVaeColumns;
}

std::string decode_source(bool hybrid) {
  if (!hybrid)
    return std::string("def forward(self, z: Tensor) -> Tensor:\n"
                       "  return self.decode_columns(z).to(z.dtype)\n") + kVaeColumns;
  // Same scheme in latent units, with stage 3: columns 64 to 85 become 176 pixels, and the joined
  // width is 512 + 176 = 688.
  return std::string("def forward(self, z: Tensor) -> Tensor:\n"
                     "  right = self.decode_columns(ops.ombrel_tiles.begin(z[:, :, :, :, 64:86], z, 3))\n"
                     "  left = ops.ombrel_tiles.finish(right, 3)\n"
                     "  return torch.cat([left, right], 4).to(z.dtype)\n") + kVaeColumns;
}

std::string w8(const std::string& x, const std::string& layer, const std::string& bias = "None") {
  return "ops.qdnx_demo.w8linear(" + x + ", self." + layer + ", " + bias + ")";
}

// One block: a qkv projection (3-D input, with bias), a gated mix of its three parts, the output
// projection and the FFN, each added to the residual stream h ([1376, 2560] BF16).
std::string block_source(int block, bool hybrid) {
  const std::string b = std::to_string(block);
  const auto project = [&](const std::string& x, const std::string& layer, const std::string& bias,
                           int kind) {
    // Both variants name the same weight attribute, so one tensor list serves either; the block
    // number and kind (0 for qkv, 1 for out) reach only the hybrid operator.
    return hybrid ? "ops.ombrel_attn.project(" + x + ", self." + layer + ", " + bias + ", " + b + ", " +
                        std::to_string(kind) + ")"
                  : w8(x, layer, bias);
  };
  std::string s =
      "  q = " + project("h.unsqueeze(0)", "qkv_" + b, "self.qkv_bias_" + b, 0) + "[0].float()\n"
      "  a = q[:, 0:2560] * torch.sigmoid(q[:, 2560:5120]) + q[:, 5120:7680]\n"
      "  h = h + " + project("a.to(h.dtype)", "out_" + b, "None", 1) + "\n";
  // The operator takes the whole gated FFN in one call; the other branch spells out
  // down(silu(gate(h)) * up(h)), the formula the Core ML block models are built from. They have to
  // stay in step for the variants to agree.
  if (hybrid)
    return s + "  h = h + ops.ombrel_exp.ffn(h, self.gate_" + b + ", self.up_" + b + ", self.down_" + b +
           ", " + b + ")\n";
  return s + "  h = h + " +
         w8("torch.silu(" + w8("h", "gate_" + b) + ") * " + w8("h", "up_" + b), "down_" + b) + "\n";
}

std::string dit_source(bool hybrid) {
  // Cuts the 64 x 86 latent into 2 x 2 patches: 32 * 43 = 1376 tokens of 16 * 2 * 2 = 64 values,
  // row by row.
  std::string s =
      "def forward(self, latent: Tensor, noise: Tensor) -> Tensor:\n"
      "  z = latent.float() * 0.98 + noise.float() * 0.02\n"
      "  t = z.reshape([16, 32, 2, 43, 2]).permute([1, 3, 0, 2, 4]).reshape([1376, 64])\n"
      "  h = " + w8("t.to(latent.dtype)", "embed") + "\n";
  for (int b : qualified_dit_blocks()) s += block_source(b, hybrid);
  // The permutation [2, 0, 3, 1, 4] undoes the [1, 3, 0, 2, 4] above, so the 64 outputs of a token
  // land on the patch it came from; changing one means changing the other.
  s += "  o = " + w8("h", "head") + ".float()\n"
       "  o = o.reshape([32, 43, 16, 2, 2]).permute([2, 0, 3, 1, 4]).reshape([1, 16, 1, 64, 86])\n"
       "  return (z + o * 0.25).to(latent.dtype)\n";
  return s;
}

std::vector<NamedTensor> dit_tensors() {
  // Token embedding 64 -> 2560 and head 2560 -> 64, near unit gain.
  W8Layer embed = make_w8_layer(2560, 64, 7);
  // Follows the power-of-two rule of the block layers: 74 * sqrt(64) = 592 rounds to 2^9, so the
  // scale is 1/512. For the head, 74 * sqrt(2560) is about 3744 and rounds to 2^12.
  embed.packed = pack_w8(embed.weight, at::full({2560}, 1.0 / 512, at::kBFloat16));
  W8Layer head = make_w8_layer(64, 2560, 8);
  head.packed = pack_w8(head.weight, at::full({64}, 1.0 / 4096, at::kBFloat16));
  std::vector<NamedTensor> tensors = {{"embed", embed.packed}, {"head", head.packed}};
  for (int block : qualified_dit_blocks()) {
    const std::string b = std::to_string(block);
    // Relies on the default FFN width of 64, which HybridModelOptions also defaults to; with
    // differing widths the Core ML models would hold other FFN layers than these weights.
    const HybridBlock layers = hybrid_block(block);
    tensors.push_back({"qkv_" + b, layers.qkv});
    tensors.push_back({"qkv_bias_" + b, layers.qkv_bias});
    tensors.push_back({"out_" + b, layers.out});
    tensors.push_back({"gate_" + b, layers.gate});
    tensors.push_back({"up_" + b, layers.up});
    tensors.push_back({"down_" + b, layers.down});
  }
  return tensors;
}

}  // namespace

const std::vector<int>& qualified_dit_blocks() {
  // Numbers have to lie in 0 to 31, the blocks the model package writer covers; they also pick the
  // seeds of a block and suffix its tensor names.
  static const std::vector<int> blocks = {4, 9};
  return blocks;
}

nlohmann::json write_qualified_package(const fs::path& dir, const fs::path& weights_dir, bool hybrid) {
  std::optional<HybridSchemas> schemas;
  // Has to precede write_package, whose encoder and decoder sources already call the ombrel_tiles
  // operators, and lasts until the function returns, past the saving of the DiT.
  if (hybrid) schemas.emplace();
  PackageOptions package;
  package.frames = {1};
  package.sources = restore_sources(8);
  package.sources.encode = encode_source(hybrid);
  package.sources.decode = decode_source(hybrid);
  package.parameters = {{"vae_encode", vae_tile_encode_weight()}, {"vae_decode", vae_tile_decode_weight()}};
  package.weights_dir = weights_dir;
  // The DiT source passed here is still the plain latent and noise mix of restore_sources. The
  // block DiT is saved as dit-1.pt afterwards and its record takes that manifest entry, so this
  // call has to come first.
  nlohmann::json manifest = write_package(dir, package);

  const std::vector<NamedTensor> tensors = dit_tensors();
  make_module("DiT", dit_source(hybrid), tensors, /*placeholders=*/true).save((dir / "dit-1.pt").string());
  const Safetensors contents = make_safetensors(tensors);
  const fs::path weights = weights_dir / "dit-1.safetensors";
  write_safetensors(weights, contents);
  nlohmann::json record = file_record(dir / "dit-1.pt");
  record["weights"] = weights_record(weights, contents.header);
  manifest["files"]["dit-1.pt"] = record;
  write_manifest(dir, manifest);
  return manifest;
}

}  // namespace omb::test
