// The streamed-DiT fixture and its packages.
#include "tests/support/dit_fixture.h"

#include "native/platform/common_crypto.h"

#include <torch/csrc/jit/runtime/custom_operator.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace omb::test {
namespace fs = std::filesystem;
namespace {

// Builds a small scripted DiT, its weights and a package that carries both, with a pause operator
// through which a test can step in at each stage. The parameter list is the common source: the
// module registers its names, the weights file stores its values and the stage manifest hashes
// them, so a change there reaches all three. The operator is registered during static
// initialization, before a function here compiles script that calls it. The hook is the only
// mutable state shared between calls, and its mutex guards both setting and reading it.
std::mutex g_hook_mutex;
PauseHook g_hook;  // guarded by g_hook_mutex

// Conservative alias analysis makes the graph optimizer treat the call as having side effects, so
// a pause is not dropped or merged even though it normally returns its input.
const torch::jit::RegisterOperators kPause({torch::jit::Operator(
    "omb_test::pause(Tensor x, int stage) -> Tensor",
    [](torch::jit::Stack& stack) {
      // Arguments come off the stack in reverse order of the schema, so the stage is popped before
      // the tensor.
      const std::int64_t stage = torch::jit::pop(stack).toInt();
      at::Tensor x = torch::jit::pop(stack).toTensor();
      PauseHook hook;
      {
        // The hook is copied under the lock and run after it is released. A hook that sleeps
        // therefore blocks no other caller, and one that calls set_pause_hook does not deadlock.
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        hook = g_hook;
      }
      if (hook) hook(static_cast<int>(stage), x);
      torch::jit::push(stack, std::move(x));
    },
    c10::AliasAnalysisKind::CONSERVATIVE)});

// Deterministic values near `centre`: centre + spread * sin(k + seed).
at::Tensor values(std::vector<std::int64_t> shape, double centre, double spread, int seed,
                  at::ScalarType dtype) {
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  // Large tensors are filled in float: a double copy of a benchmark's 256 MiB tensor is costly.
  const at::ScalarType work = n < (1 << 20) ? at::kDouble : at::kFloat;
  at::Tensor t = at::arange(n, work).add(seed).sin().mul(spread).add(centre);
  return t.reshape(shape).to(dtype);
}

// The block is fetched with getattr because its attribute name is a number, which cannot follow a
// dot in script source.
std::string block_call(int index) {
  return "  x = getattr(self.blocks, \"" + std::to_string(index) + "\").forward(x)\n";
}

}  // namespace

void set_pause_hook(PauseHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  // An empty hook turns the operator back into a plain pass-through.
  g_hook = std::move(hook);
}

std::vector<NamedTensor> dit_parameters(const DitFixtureOptions& o) {
  const std::int64_t c = o.channels;
  std::vector<NamedTensor> p;
  p.push_back({"model.dit_model.vid_in.weight", values({c, 1, 1, 1}, 0.9, 0.05, 1, at::kFloat)});
  p.push_back({"model.dit_model.emb_in.weight", values({c, 1, 1, 1}, 0.1, 0.02, 2, at::kBFloat16)});
  // With a spread of 0 each row sums to 1: 8 elements over 4 channels give two columns of 0.5.
  // Multiplying by that sum leaves x as it was, up to rounding, while the tensor still adds bytes
  // to the stage.
  if (o.rotary)
    p.push_back({"model.dit_model.emb_in.freqs",
                 values({c, o.rotary_elements / c, 1, 1}, 1.0 / (o.rotary_elements / c), 0.0, 3,
                        at::kFloat)});
  for (int b = 0; b < o.block_modules; ++b) {
    const std::string prefix = "model.dit_model.blocks." + std::to_string(b) + ".";
    // The element count must be a multiple of the channels, as the rest forms the columns. Centre
    // and spread are divided by the column count, so a row sums to between 0.99 and 1.01 whatever
    // the size, and a large block adds bytes without changing the scale of the output.
    const std::int64_t elements = b == o.large_block ? o.large_block_elements : o.block_elements;
    p.push_back({prefix + "weight", values({c, elements / c, 1, 1}, 1.0 / (elements / c), 0.01 / (elements / c),
                                           10 + b, at::kFloat)});
    p.push_back({prefix + "bias", values({c, 1, 1, 1}, 0.0, 0.01, 50 + b, at::kBFloat16)});
  }
  p.push_back({"model.dit_model.vid_out.weight", values({c, 1, 1, 1}, 1.0, 0.02, 99, at::kFloat)});
  return p;
}

torch::jit::Module make_dit_module(const DitFixtureOptions& o, bool placeholders) {
  std::vector<int> calls = o.calls;
  // The default calls 32 blocks whatever block_modules says, so fewer modules need an explicit
  // call list for the source to compile.
  if (calls.empty()) {
    for (int b = 0; b < 32; ++b) calls.push_back(b);
  }
  const std::vector<NamedTensor> parameters = dit_parameters(o);
  // make_module defines only the top module's methods; the submodules' methods are defined on
  // them afterwards, innermost first.
  torch::jit::Module root = make_module("DiTRoot", "def unused(self) -> int:\n  return 0\n",
                                        parameters, placeholders);
  // These handles share their objects with root, so methods defined through them become part of
  // the module returned.
  torch::jit::Module model = root.attr("model").toModule();
  torch::jit::Module dit = model.attr("dit_model").toModule();
  torch::jit::Module blocks = dit.attr("blocks").toModule();
  for (int b = 0; b < o.block_modules; ++b) {
    // The stage number is pasted into the source as a literal; block 0 reports stage 1, since
    // stage 0 belongs to the embeddings.
    const std::string stage = std::to_string(b + 1);
    torch::jit::Module block = blocks.attr(std::to_string(b)).toModule();
    define_methods(block, "def forward(self, x: Tensor) -> Tensor:\n"
                "  return ops.omb_test.pause(x * self.weight.sum(1, keepdim=True) + "
                "self.bias.float(), " + stage + ")\n"
                "def other(self, x: Tensor) -> Tensor:\n"
                "  return x\n");
  }
  // The extra lines are inserted as they are, so they must bring their own two-space indent and
  // final newline.
  std::string body = "def forward(self, latent: Tensor, noise: Tensor) -> Tensor:\n" +
                     o.extra_dit_lines +
                     "  x = latent.float() * self.vid_in.weight + noise.float() * "
                     "self.emb_in.weight.float()\n";
  if (o.rotary) body += "  x = x * self.emb_in.freqs.sum(1, keepdim=True)\n";
  body += "  x = ops.omb_test.pause(x, 0)\n";
  // The override is chosen by block index, not by position: it replaces each call of block 2 in
  // the list, and like the extra lines it needs its own indent and newline.
  for (int b : calls) body += (b == 2 && !o.block_call_override.empty()) ? o.block_call_override : block_call(b);
  body += "  return ops.omb_test.pause(x * self.vid_out.weight, 33).to(latent.dtype)\n";
  define_methods(dit, body);
  define_methods(model, o.model_forward.empty() ? "def forward(self, latent: Tensor, noise: Tensor) -> Tensor:\n"
                                         "  return self.dit_model.forward(latent, noise)\n"
                                       : o.model_forward);
  define_methods(root, o.top_forward.empty() ? "def forward(self, latent: Tensor, noise: Tensor) -> Tensor:\n"
                                      "  return self.model.forward(latent, noise)\n"
                                    : o.top_forward);
  return root;
}

nlohmann::json stage_manifest(const std::vector<NamedTensor>& tensors) {
  const auto stage_of = [](const std::string& name) {
    const std::string blocks = "model.dit_model.blocks.";
    // Parsing stops at the dot after the index: "12.weight" gives 12, hence stage 13. Names that
    // match neither prefix fall into stage 0.
    if (name.rfind(blocks, 0) == 0) return std::stoi(name.substr(blocks.size())) + 1;
    if (name.rfind("model.dit_model.vid_out", 0) == 0) return 33;
    return 0;
  };
  nlohmann::json stages = nlohmann::json::array();
  // All 34 stages (embeddings, 32 blocks, head) are created first, so one without tensors still
  // appears, with an empty object and 0 bytes.
  for (int i = 0; i < 34; ++i)
    stages.push_back({{"tensors", nlohmann::json::object()}, {"bytes", 0}});
  for (const NamedTensor& t : tensors) {
    // The hash needs the values packed in row order in host memory, as a strided view would not
    // match its byte count.
    const at::Tensor v = t.value.contiguous().cpu();
    const std::size_t bytes = static_cast<std::size_t>(v.numel() * v.element_size());
    nlohmann::json& stage = stages[static_cast<std::size_t>(stage_of(t.name))];
    stage["tensors"][t.name] = platform::sha256_hex(v.data_ptr(), bytes);
    // With default options a block counts 4 F32 weights and 4 BF16 biases: 16 + 8 = 24 bytes.
    stage["bytes"] = stage["bytes"].get<std::uint64_t>() + bytes;
  }
  return {{"version", 1}, {"stages", stages}};
}

nlohmann::json write_streaming_package(const fs::path& dir, const fs::path& weights_dir,
                                       const StreamingPackageOptions& options) {
  // The decoder takes the first three channels, pauses as stage 100 and repeats each latent pixel
  // into a cell x cell square; the 1 x 1 x 1 convolution with an identity matrix then returns it
  // unchanged.
  PackageOptions package;
  package.geometry = options.restore.geometry;
  package.frames = {1};
  package.sources = restore_sources(options.restore.cell);
  // The decoder also needs a top-level convolution for its barriers: an exact identity.
  package.sources.decode =
      "def forward(self, x: Tensor) -> Tensor:\n"
      "  y = ops.omb_test.pause(x[:, 0:3].float(), 100).repeat_interleave(" +
      std::to_string(options.restore.cell) +
      ", dim=3).repeat_interleave(" + std::to_string(options.restore.cell) + ", dim=4)\n"
      "  w = torch.eye(3, 3).reshape([3, 3, 1, 1, 1])\n"
      "  y = torch._convolution(y, w, None, [1, 1, 1], [0, 0, 0], [1, 1, 1], False, [0, 0, 0], 1,"
      " False, False, False, False)\n"
      "  return y.to(x.dtype)\n";
  package.parameters = {{"vae_unused", at::zeros({2}, at::kFloat)}};
  package.weights_dir = weights_dir;
  nlohmann::json manifest = write_package(dir, package);

  const std::vector<NamedTensor> tensors = dit_parameters(options.dit);
  // The graph is saved with placeholders, so its values live only in the safetensors file written
  // next.
  make_dit_module(options.dit, /*placeholders=*/true).save((dir / "dit-1.pt").string());
  const Safetensors contents = make_safetensors(tensors);
  const fs::path weights = weights_dir / "dit-1.safetensors";
  write_safetensors(weights, contents);
  nlohmann::json record = file_record(dir / "dit-1.pt");
  record["weights"] = weights_record(weights, contents.header);
  record["streaming"] = stage_manifest(tensors);
  manifest["files"]["dit-1.pt"] = record;
  write_manifest(dir, manifest);
  return manifest;
}

}  // namespace omb::test
