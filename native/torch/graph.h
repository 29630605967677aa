// omb::torch_backend::Graph: one verified TorchScript graph of a package, with the bookkeeping that
// keeps an offloadable graph on the host between uses and on the compute device while it runs.
// Also the thread-local cancel pointer that graph loading and in-graph barriers poll.
//
// A Graph is used by one thread at a time (the restoring thread, under the session's mutex).
#pragma once

#include "native/common/export.h"

#include <caffe2/serialize/read_adapter_interface.h>
#include <nlohmann/json_fwd.hpp>
#include <torch/script.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

namespace omb::streaming {

// Points at the running session's cancel flag while a restore runs graphs on this thread; null by
// default. Graph loading, weight binding and barrier nodes poll it with acquire loads.
OMB_EXPORT extern thread_local std::atomic<bool>* vae_cancel_flag;

// True when this thread's vae_cancel_flag points at a flag that holds true.
bool cancel_requested();

// Saves this thread's vae_cancel_flag, points it at `flag`, and restores the saved value on exit.
// Defined beside the variable: gcc's null-pointer sanitizer misreads the address of an extern
// thread_local reached through its access wrapper from another file.
class CancelFlagScope {
 public:
  explicit CancelFlagScope(std::atomic<bool>* flag);
  ~CancelFlagScope();
  CancelFlagScope(const CancelFlagScope&) = delete;
  CancelFlagScope& operator=(const CancelFlagScope&) = delete;

 private:
  std::atomic<bool>* saved_;
};

}  // namespace omb::streaming

namespace omb::torch_backend {

class AneFfn;

// Loads a graph of a package after proving it is the graph the manifest describes: it lies directly
// in the package, the package format matches, and its bytes have the recorded size and SHA-256. The
// module is loaded from the very bytes that were hashed. `offloadable` receives the package's flag.
// When the package keeps its weights outside the graphs, they are bound from `weights` (or, with
// `streaming`, the graph's file record is moved into *record and the placeholders stay unbound).
torch::jit::Module load_verified(const std::filesystem::path& graph, bool& offloadable,
                                 const std::filesystem::path& weights, bool streaming,
                                 nlohmann::json* record);

// load_verified's reading step: reads `path` once, in 8 MiB reads, polling this thread's cancel flag
// after each read, and hashes exactly the bytes read. Returns those bytes for the TorchScript loader,
// or null unless they are `expected` bytes whose SHA-256 is `digest`. Fails with "cannot read graph",
// "graph read failure" or "cancelled".
std::shared_ptr<caffe2::serialize::ReadAdapterInterface> read_verified_graph(
    const std::filesystem::path& path, std::uintmax_t expected, const std::string& digest);

class OMB_EXPORT Graph {
 public:
  // Loads and verifies `path`; an offloadable graph starts on the host. `ane`, when given, is bound
  // into the single-frame DiT graph.
  Graph(const std::filesystem::path& path, std::shared_ptr<AneFfn> ane,
        const std::filesystem::path& weights);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Moves an offloadable graph that is on the host to the compute device.
  void activate();
  // Moves an offloadable graph back to the host, unless it is kept resident.
  void offload();
  // The same as offload, regardless of keep_resident.
  void offload_to_cpu();
  // Runs the module's forward method with gradients and graph optimisation off; the result must be a
  // tensor and is complete on return.
  at::Tensor forward(std::vector<c10::IValue> inputs);
  // Inserts memory barriers after the VAE's heavy nodes (see omb::streaming::add_vae_barriers).
  void add_vae_barriers();

  bool offloadable() const { return offloadable_; }
  bool on_device() const { return on_device_; }
  bool keep_resident() const { return keep_resident_; }
  void set_keep_resident(bool keep) { keep_resident_ = keep; }
  torch::jit::Module& module() { return module_; }

 private:
  void move_to_host();

  bool offloadable_ = false;
  bool on_device_ = true;
  bool keep_resident_ = false;
  torch::jit::Module module_;
  std::shared_ptr<AneFfn> ane_;
};

}  // namespace omb::torch_backend

namespace omb::streaming {

// Inserts a qdnx_streaming::mps_barrier node after every convolution and attention node of the top
// level of each of the module's graphs (each shared graph once). Fails when it inserted none.
OMB_EXPORT void add_vae_barriers(torch::jit::Module& module);

}  // namespace omb::streaming
