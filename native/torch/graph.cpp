// Verified graph loading and the graph wrapper.
//
// load_verified reads a graph file once, in 8 MiB reads, hashing exactly those bytes, and hands the
// same bytes to the TorchScript loader, so a file replaced between hashing and loading can never be
// loaded unverified.
#include "native/torch/graph.h"

#include "native/platform/common_crypto.h"
#include "native/platform/mps.h"
#include "native/torch/ane_ffn.h"
#include "native/torch/external_weights.h"

#include <nlohmann/json.hpp>
#include <torch/csrc/jit/runtime/graph_executor.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace omb::streaming {

thread_local std::atomic<bool>* vae_cancel_flag = nullptr;

bool cancel_requested() {
  std::atomic<bool>* flag = vae_cancel_flag;
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

}  // namespace omb::streaming

namespace omb::torch_backend {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kGraphReadBytes = 8u << 20;

// Reads the whole graph file in bounded reads, polling cancellation before hashing each read, and
// returns its bytes with their SHA-256. The size was checked against the manifest before; a file that
// grows meanwhile is read in full so that its digest differs.
std::string read_and_hash(const fs::path& path, std::uintmax_t expected, std::string& digest) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read graph");
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(expected));
  std::string chunk(kGraphReadBytes, '\0');
  platform::Sha256 hash;
  while (true) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    if (streaming::cancel_requested()) throw std::runtime_error("cancelled");
    hash.update(chunk.data(), static_cast<std::size_t>(got));
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  if (in.bad()) throw std::runtime_error("graph read failure");
  digest = hash.finish_hex();
  return bytes;
}

// Restores gradient mode and the executor's optimisation switch on every path.
class InferenceModeScope {
 public:
  InferenceModeScope()
      : grad_(c10::GradMode::is_enabled()), optimize_(torch::jit::getGraphExecutorOptimize()) {
    c10::GradMode::set_enabled(false);
    torch::jit::setGraphExecutorOptimize(false);
  }
  ~InferenceModeScope() {
    torch::jit::setGraphExecutorOptimize(optimize_);
    c10::GradMode::set_enabled(grad_);
  }
  InferenceModeScope(const InferenceModeScope&) = delete;
  InferenceModeScope& operator=(const InferenceModeScope&) = delete;

 private:
  bool grad_;
  bool optimize_;
};

}  // namespace

torch::jit::Module load_verified(const fs::path& graph, bool& offloadable, const fs::path& weights,
                                 bool streaming, nlohmann::json* record) {
  const fs::path package = fs::canonical(graph.parent_path().empty() ? fs::path(".")
                                                                      : graph.parent_path());
  const fs::path canonical = fs::canonical(graph);
  if (canonical.parent_path() != package)
    throw std::runtime_error("graph escapes package directory");

  std::ifstream manifest_in(package / "manifest.json");
  if (!manifest_in) throw std::runtime_error("graph package manifest missing");
  nlohmann::json manifest;
  manifest_in >> manifest;

  if (manifest.at("format_version") != 1 ||
      manifest.at("backend") != "libtorch-cpp-mps" ||
      manifest.at("torch_version") != "2.14.1")
    throw std::runtime_error("graph package version/backend mismatch");

  nlohmann::json file_record = manifest.at("files").at(graph.filename().string());

  const std::uintmax_t size = fs::file_size(canonical);
  if (size != file_record.at("bytes").get<std::uintmax_t>())
    throw std::runtime_error("graph checksum mismatch");

  std::string digest;
  const std::string bytes = read_and_hash(canonical, size, digest);
  if (digest != file_record.at("sha256").get<std::string>())
    throw std::runtime_error("graph checksum mismatch");

  offloadable = manifest.value("offloadable", false);

  std::istringstream stream(bytes);
  torch::jit::Module module = torch::jit::load(stream, c10::nullopt);  // debug info is loaded too

  if (manifest.value("external_weights", false)) {
    if (weights.empty()) throw std::runtime_error("external weights directory required");
    if (streaming) {
      if (graph.filename() != "dit-1.pt" || !offloadable || record == nullptr)
        throw std::runtime_error("invalid streaming DiT graph");
      *record = std::move(file_record);
    } else {
      const bool grad = c10::GradMode::is_enabled();
      c10::GradMode::set_enabled(false);
      try {
        bind_external_weights(module, file_record.at("weights"), weights);
      } catch (...) {
        c10::GradMode::set_enabled(grad);
        throw;
      }
      c10::GradMode::set_enabled(grad);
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
  InferenceModeScope scope;
  activate();
  c10::IValue result = module_.forward(inputs);
  at::Tensor tensor = result.toTensor();
  platform::mps::synchronize();
  return tensor;
}

void Graph::add_vae_barriers() { streaming::add_vae_barriers(module_); }

}  // namespace omb::torch_backend

namespace omb::streaming {

void add_vae_barriers(torch::jit::Module&) {
  throw std::runtime_error("no known VAE memory barriers");
}

}  // namespace omb::streaming
