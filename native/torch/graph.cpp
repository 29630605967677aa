// Verified graph loading, the graph wrapper and the VAE memory barriers.
//
// load_verified reads a graph file once, in 8 MiB reads, hashing exactly those bytes, and hands the
// same bytes to the TorchScript loader, so a file replaced between hashing and loading can never be
// loaded unverified. The price is that a graph's bytes are held in memory while it is loaded.
#include "native/torch/graph.h"

#include "native/platform/common_crypto.h"
#include "native/platform/mach_vm.h"
#include "native/platform/mps.h"
#include "native/torch/ane_ffn.h"
#include "native/torch/external_weights.h"
#include "native/torch/package_manifest.h"

#include <caffe2/serialize/read_adapter_interface.h>
#include <nlohmann/json.hpp>
#include <torch/csrc/jit/ir/ir.h>
#include <torch/csrc/jit/runtime/custom_operator.h>
#include <torch/csrc/jit/runtime/graph_executor.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace omb::streaming {

thread_local std::atomic<bool>* vae_cancel_flag = nullptr;

bool cancel_requested() {
  std::atomic<bool>* flag = vae_cancel_flag;
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

CancelFlagScope::CancelFlagScope(std::atomic<bool>* flag) : saved_(vae_cancel_flag) {
  vae_cancel_flag = flag;
}

CancelFlagScope::~CancelFlagScope() { vae_cancel_flag = saved_; }

}  // namespace omb::streaming

namespace omb::torch_backend {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kGraphReadBytes = 8u << 20;

// The verified bytes of one graph file, handed to the TorchScript loader as its only source.
class GraphBytes final : public caffe2::serialize::ReadAdapterInterface {
 public:
  GraphBytes(platform::vm::Buffer data, std::size_t size) : data_(std::move(data)), size_(size) {}
  size_t size() const override { return size_; }
  size_t read(uint64_t pos, void* buf, size_t n, const char* /*what*/) const override {
    if (pos >= size_) return 0;
    n = std::min<std::size_t>(n, size_ - static_cast<std::size_t>(pos));
    std::memcpy(buf, data_.get() + pos, n);
    return n;
  }

 private:
  platform::vm::Buffer data_;
  std::size_t size_;
};

}  // namespace

// The first `expected` bytes (the size the manifest records) are kept; bytes past them, from a file
// that grew since its size was checked, are only hashed, so that the digest fails.
std::shared_ptr<caffe2::serialize::ReadAdapterInterface> read_verified_graph(
    const fs::path& path, std::uintmax_t expected, const std::string& digest) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read graph");
  const std::size_t size = static_cast<std::size_t>(expected);
  platform::vm::Buffer data = platform::vm::allocate(size);
  std::unique_ptr<char[]> overflow;  // allocated only for a file that grew
  std::size_t kept = 0;
  std::uintmax_t total = 0;
  platform::Sha256 hash;
  while (true) {
    char* target = data.get() + kept;
    std::size_t want = std::min(kGraphReadBytes, size - kept);
    if (want == 0) {
      if (!overflow) overflow.reset(new char[kGraphReadBytes]);
      target = overflow.get();
      want = kGraphReadBytes;
    }
    in.read(target, static_cast<std::streamsize>(want));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    if (streaming::cancel_requested()) throw std::runtime_error("cancelled");
    hash.update(target, static_cast<std::size_t>(got));
    total += static_cast<std::uintmax_t>(got);
    if (target != overflow.get()) kept += static_cast<std::size_t>(got);
  }
  if (in.bad()) throw std::runtime_error("graph read failure");
  if (hash.finish_hex() != digest || total != expected) return nullptr;
  return std::make_shared<GraphBytes>(std::move(data), kept);
}

torch::jit::Module load_verified(const fs::path& graph, bool& offloadable, const fs::path& weights,
                                 bool streaming, nlohmann::json* record) {
  const fs::path package = fs::canonical(graph.parent_path().empty() ? fs::path(".")
                                                                      : graph.parent_path());
  const fs::path canonical = fs::canonical(graph);
  if (canonical.parent_path() != package)
    throw std::runtime_error("graph escapes package directory");

  std::ifstream manifest_in(package / "manifest.json");
  if (!manifest_in) throw std::runtime_error("graph package manifest missing");
  nlohmann::json manifest = read_graph_manifest(manifest_in);
  nlohmann::json& file_record = graph_file_record(manifest, graph.filename().string());

  const std::uintmax_t size = fs::file_size(canonical);
  check_graph_size(file_record, size);

  std::shared_ptr<caffe2::serialize::ReadAdapterInterface> bytes =
      read_verified_graph(canonical, size, file_record.at("sha256").get<std::string>());
  if (!bytes) throw std::runtime_error("graph checksum mismatch");

  offloadable = manifest.value("offloadable", false);

  // The module comes from the bytes just verified, never from the path again; the loader keeps the
  // devices recorded in the file and loads the debug information.
  torch::jit::Module module = torch::jit::load(std::move(bytes), c10::nullopt);

  if (manifest.value("external_weights", false)) {
    if (weights.empty()) throw std::runtime_error("external weights directory required");
    if (streaming) {
      if (graph.filename() != "dit-1.pt" || !offloadable || record == nullptr)
        throw std::runtime_error("invalid streaming DiT graph");
      *record = std::move(file_record);
    } else {
      c10::AutoGradMode no_grad(false);
      bind_external_weights(module, file_record.at("weights"), weights);
    }
  }
  if (streaming && (record == nullptr || record->is_null()))
    throw std::runtime_error("streaming requires external DiT weights");
  return module;
}

Graph::Graph(const fs::path& path, std::shared_ptr<AneFfn> ane, const fs::path& weights) {
  module_ = load_verified(path, offloadable_, weights, /*streaming=*/false, nullptr);
  ane_ = std::move(ane);
  module_.eval();
  if (offloadable_ && on_device_) move_to_host();
  if (ane_) {
    if (path.filename() != "dit-1.pt")
      throw std::runtime_error("ANE requires independent-frame DiT graph");
    ane_->bind(module_);
  }
}

Graph::~Graph() = default;

void Graph::move_to_host() {
  platform::mps::synchronize();
  module_.to(c10::Device(c10::kCPU), /*non_blocking=*/false);
  on_device_ = false;
  platform::mps::synchronize();
  platform::mps::empty_cache();
}

void Graph::activate() {
  if (offloadable_ && !on_device_) {
    module_.to(platform::mps::device(), /*non_blocking=*/false);
    on_device_ = true;
  }
}

void Graph::offload() {
  if (!keep_resident_) offload_to_cpu();
}

void Graph::offload_to_cpu() {
  if (offloadable_ && on_device_) move_to_host();
}

at::Tensor Graph::forward(std::vector<c10::IValue> inputs) {
  // Both switches come back on every path, the failing ones included.
  c10::AutoGradMode no_grad(false);
  torch::jit::GraphOptimizerEnabledGuard no_optimization(false);
  activate();
  c10::IValue result = module_.forward(inputs);
  at::Tensor tensor = result.toTensor();
  platform::mps::synchronize();
  return tensor;
}

void Graph::add_vae_barriers() { streaming::add_vae_barriers(module_); }

}  // namespace omb::torch_backend

namespace omb::streaming {
namespace {

// The node kinds after which a VAE graph drains the device: convolution and attention. Named here,
// once, by their qualified names; symbol numbers differ between libtorch builds.
const std::array<c10::Symbol, 2>& barrier_after_kinds() {
  static const std::array<c10::Symbol, 2> kinds = {
      c10::Symbol::fromQualString("aten::_convolution"),
      c10::Symbol::fromQualString("aten::scaled_dot_product_attention"),
  };
  return kinds;
}

// Each barrier node: drain the device, release the allocator's cache, then honour cancellation.
void run_barrier() {
  platform::mps::synchronize();
  platform::mps::empty_cache();
  if (cancel_requested()) throw std::runtime_error("cancelled");
}

// Registers qdnx_streaming::mps_barrier on first use (thread-safe, once per process; it stays
// registered) and returns its interned symbol.
c10::Symbol barrier_symbol() {
  static const c10::Symbol symbol = [] {
    static const torch::jit::RegisterOperators registration({torch::jit::Operator(
        "qdnx_streaming::mps_barrier() -> ()", [](torch::jit::Stack&) { run_barrier(); },
        c10::AliasAnalysisKind::CONSERVATIVE)});
    return c10::Symbol::fromQualString("qdnx_streaming::mps_barrier");
  }();
  return symbol;
}

}  // namespace

void add_vae_barriers(torch::jit::Module& module) {
  const c10::Symbol barrier = barrier_symbol();
  const std::array<c10::Symbol, 2>& kinds = barrier_after_kinds();
  std::unordered_set<const torch::jit::Graph*> seen;  // graphs shared by several methods, once
  std::size_t inserted = 0;
  for (const torch::jit::Module& each : module.modules()) {
    for (const torch::jit::Method& method : each.get_methods()) {
      const std::shared_ptr<torch::jit::Graph> graph = method.graph();
      if (!seen.insert(graph.get()).second) continue;
      // Top-level block only; collect first so that new barriers are never examined.
      std::vector<torch::jit::Node*> targets;
      for (torch::jit::Node* node : graph->nodes()) {
        if (std::find(kinds.begin(), kinds.end(), node->kind()) != kinds.end()) targets.push_back(node);
      }
      for (torch::jit::Node* node : targets) {
        graph->create(barrier, /*num_outputs=*/0)->insertAfter(node);
        ++inserted;
      }
    }
  }
  if (inserted == 0) throw std::runtime_error("no known VAE memory barriers");
}

}  // namespace omb::streaming
