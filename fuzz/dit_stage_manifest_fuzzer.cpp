// Fuzz target: the streamed DiT's weights index on arbitrary bytes. The input is a package manifest
// and a weights file, separated by a NUL byte. The manifest is read as graph loading reads it and the
// "dit-1.pt" record handed, with the weights file, to the index's constructor together with a module
// shaped like the streamed DiT (zero-element placeholders for every parameter: the embeddings, an
// optional rotary table, 32 blocks of an F32 weight and a BF16 bias, the output head). An accepted
// index must place every parameter inside the file's data block with the placeholder's dtype and a
// shape whose bytes are the parameter's, tile the data block, keep every stage within half the
// budget, and read each stage (a digest mismatch is the one refusal left at that point).
#include "fuzz/fuzz_support.h"
#include "native/torch/dit_weights.h"
#include "native/torch/package_manifest.h"

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>
#include <torch/script.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint64_t kBudget = 64ull << 20;

void require(bool ok) {
  if (!ok) std::abort();
}

torch::jit::Module module_named(const std::string& name) {
  return torch::jit::Module(c10::QualifiedName("__torch__.fuzz." + name));
}

void add_placeholder(torch::jit::Module& owner, const std::string& name, c10::ScalarType dtype) {
  owner.register_parameter(name, at::empty({0}, at::TensorOptions().dtype(dtype)), /*is_buffer=*/false);
}

// The streamed DiT's parameter tree with zero-element placeholders (built afresh for every input: the
// index binds resident tensors into it).
torch::jit::Module make_dit() {
  torch::jit::Module root = module_named("Root");
  torch::jit::Module model = module_named("Model");
  torch::jit::Module dit = module_named("Dit");
  torch::jit::Module vid_in = module_named("VidIn");
  add_placeholder(vid_in, "weight", c10::ScalarType::Float);
  torch::jit::Module emb_in = module_named("EmbIn");
  add_placeholder(emb_in, "weight", c10::ScalarType::BFloat16);
  add_placeholder(emb_in, "freqs", c10::ScalarType::Float);
  torch::jit::Module blocks = module_named("Blocks");
  for (int b = 0; b < 32; ++b) {
    torch::jit::Module block = module_named("Block");
    add_placeholder(block, "weight", c10::ScalarType::Float);
    add_placeholder(block, "bias", c10::ScalarType::BFloat16);
    blocks.register_module(std::to_string(b), block);
  }
  torch::jit::Module vid_out = module_named("VidOut");
  add_placeholder(vid_out, "weight", c10::ScalarType::Float);
  dit.register_module("vid_in", vid_in);
  dit.register_module("emb_in", emb_in);
  dit.register_module("blocks", blocks);
  dit.register_module("vid_out", vid_out);
  model.register_module("dit_model", dit);
  root.register_module("model", model);
  return root;
}

std::uint64_t element_size(c10::ScalarType type) { return static_cast<std::uint64_t>(c10::elementSize(type)); }

// What the staged run relies on once the index is built.
void check_accepted(const omb::streaming::Weights& index, std::uint64_t file_size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::uint64_t data_start = file_size;
  for (std::size_t s = 0; s < index.stages.size(); ++s) {
    std::uint64_t total = 0;
    for (const omb::streaming::Parameter& p : index.stages[s]) {
      require(p.offset >= 9 && p.offset <= file_size && p.bytes > 0 && p.bytes <= file_size - p.offset);
      require(p.dtype == p.placeholder.scalar_type());
      std::uint64_t product = element_size(p.dtype);
      for (std::int64_t d : p.shape) {
        require(d >= 1);
        product *= static_cast<std::uint64_t>(d);
      }
      require(product == p.bytes);
      ranges.emplace_back(p.offset, p.offset + p.bytes);
      data_start = std::min(data_start, p.offset);
      total += p.bytes;
    }
    require(total > 0 && total <= kBudget / 2 && total == index.stage_bytes[s]);
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t cursor = data_start;
  for (const auto& [begin, end] : ranges) {
    require(begin == cursor);
    cursor = end;
  }
  require(cursor == file_size);

  for (std::size_t s = 0; s < index.stages.size(); ++s) {
    omb::streaming::Weights::Prepared prepared;
    try {
      prepared = index.prepare(s, [] { return false; });
    } catch (const std::runtime_error& e) {
      // A digest that does not match its bytes is the one refusal left.
      require(std::string(e.what()) == "DiT stage weight checksum mismatch");
      continue;
    }
    require(prepared.tensors.size() == index.stages[s].size());
    for (std::size_t i = 0; i < prepared.tensors.size(); ++i) {
      const omb::streaming::Parameter& p = index.stages[s][i];
      require(prepared.tensors[i].scalar_type() == p.dtype && prepared.tensors[i].sizes().vec() == p.shape);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const omb::fuzz::Scratch scratch;
  const std::vector<std::string_view> parts = omb::fuzz::split_parts(data, size, 2);
  omb::fuzz::write_file(scratch / "dit-1.safetensors", parts[1]);
  std::unique_ptr<const omb::streaming::Weights> index;
  try {
    std::istringstream in{std::string(parts[0])};
    nlohmann::json manifest = omb::torch_backend::read_graph_manifest(in);
    const nlohmann::json& record = omb::torch_backend::graph_file_record(manifest, "dit-1.pt");
    index = std::make_unique<const omb::streaming::Weights>(make_dit(), record, scratch.path(), kBudget);
  } catch (const std::exception&) {
    // Refusals (the JSON library's errors, libtorch's attribute errors, the index's checks) are the
    // expected outcome.
    return 0;
  }
  check_accepted(*index, parts[1].size());
  return 0;
}
