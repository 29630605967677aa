// omb::streaming::Weights: the validated, read-only index of the streamed DiT's safetensors file.
// Construction checks the `dit-1.pt` file record's stage manifest against the file, its header and
// the module's zero-element placeholders and assigns every parameter to one of the 34 stages; later
// each parameter or stage is read into fresh CPU tensors, hashed while it is read.
//
// Construction runs on the restoring thread. read_parameter, prepare and File::read are const and may
// run on the read-ahead task at the same time: they share only the descriptor (positioned reads) and
// never touch the module.
#pragma once

#include <ATen/ATen.h>
#include <nlohmann/json_fwd.hpp>
#include <torch/script.h>

#include "native/platform/mach_vm.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace omb::platform {
class Sha256;
}

namespace omb::streaming {

// The weights file, opened read-only without following links: the directory first, then the bare
// file name relative to it. Closed on destruction.
class File {
 public:
  File(const std::filesystem::path& directory, const std::string& name);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Fills `buffer` with `length` bytes at absolute `offset` by positioned reads of at most 4 MiB
  // (EINTR retried), feeding each read to `hash` when given; "short DiT weight read" otherwise.
  void read(std::uint64_t offset, void* buffer, std::uint64_t length, platform::Sha256* hash) const;

  int fd = -1;
};

// One streamed tensor.
struct Parameter {
  torch::jit::Module owner;   // the submodule holding the attribute
  std::string name;           // the attribute name (last component of the tensor name)
  at::Tensor placeholder;     // what the attribute holds between stages
  c10::ScalarType dtype = c10::ScalarType::Float;
  std::vector<std::int64_t> shape;
  std::uint64_t offset = 0;   // absolute file offset of the first byte
  std::uint64_t bytes = 0;
  std::string sha256;         // 64 lower-case hexadecimal characters
};

// The stage (0 to 33) of a parameter name; "unrecognized DiT parameter" otherwise.
int weight_stage(const std::string& name);

// Storage of large tensors kept once their tensors go away, so that later reads land in memory that
// is already faulted in instead of fresh pages. A read takes the smallest kept buffer that holds it
// (and is at most twice its size), else new huge-page memory; at most `limit` bytes are kept. The
// tensors' deleters hold the pool, so it lives as long as any tensor read into it. Thread-safe.
class StoragePool {
 public:
  explicit StoragePool(std::uint64_t limit) : limit_(limit) {}
  // A CPU tensor of `shape` and `dtype` over pooled storage of at least `bytes`.
  static at::Tensor tensor(const std::shared_ptr<StoragePool>& pool, std::uint64_t bytes,
                           const std::vector<std::int64_t>& shape, c10::ScalarType dtype);
  std::uint64_t kept_bytes() const;

 private:
  void give(char* data, std::uint64_t capacity);

  mutable std::mutex mutex_;
  std::multimap<std::uint64_t, platform::vm::Buffer> kept_;  // capacity -> memory; guarded by mutex_
  std::uint64_t kept_bytes_ = 0;                             // guarded by mutex_
  const std::uint64_t limit_;
};

class Weights {
 public:
  static constexpr int kStages = 34;
  using Clock = std::chrono::steady_clock;

  // One stage read ahead.
  struct Prepared {
    std::vector<at::Tensor> tensors;  // in the order of the stage's parameters
    Clock::time_point start;
    Clock::time_point end;
  };

  // `module` is the loaded dit-1.pt (placeholders unbound), `record` its file record, `directory` the
  // weights directory, `budget` the weight budget in bytes (each stage may hold half of it).
  Weights(const torch::jit::Module& module, const nlohmann::json& record,
          const std::filesystem::path& directory, std::uint64_t budget);

  // A new CPU tensor with the parameter's verified data.
  at::Tensor read_parameter(const Parameter& parameter) const;
  // The verified tensors of stage `stage`, polling `cancel` before each parameter.
  Prepared prepare(std::size_t stage, const std::function<bool()>& cancel) const;

  File file;
  std::array<std::vector<Parameter>, kStages> stages;
  std::array<std::uint64_t, kStages> stage_bytes{};
  // Storage of the large tensors read, reused from stage to stage and call to call; keeps at most
  // the largest stage's bytes.
  std::shared_ptr<StoragePool> pool;
};

}  // namespace omb::streaming
