// The read-only tensor store of one Braxen checkpoint (a safetensors file). The file is mapped once
// and its header parsed and validated when the store is built: the checkpoint's identity against the
// kind the caller expects, the translation of the Wan checkpoints' stored names to the names the Wan
// model uses, and the 300 INT8 ConvRot layers of the Wan checkpoints, with the choice of their
// backend (INT8 TensorOps kernels or the weight-only INT8 fall-back). Named tensors are copied onto
// the compute device in the model's dtype on first request and served from a cache afterwards; a
// device tensor never aliases the mapping, so a file changed underneath a run fails cleanly.
//
// Optionally the Wan block weights are streamed from disk block by block (`enable_wan_streaming`
// and the calls after it, see wan_weight_stream.h).
//
// One thread uses a store (the restore pass's thread); nothing here is locked. The stream's own
// read-ahead thread never touches this object.
#pragma once

#include "native/braxen/wan/wan_stream_types.h"
#include "native/common/export.h"

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace bx {

// What the caller expects a checkpoint to be.
enum class BraxCheckpoint : std::int32_t {
  Generic = 0,  // wan.safetensors, flash.safetensors: no identity check, no translation
  WanX2 = 1,    // "braxen-wan-x2-v1", upscale factor 2
  FlashX2 = 2,  // "braxen-flash-x2-v1", upscale factor 2
  WanX4 = 3,    // "pelrin-wan-v1", upscale factor 4 (the config may omit it)
  FlashX4 = 4,  // "pelrin-flash-v1", upscale factor 4
};

// True for WanX2 and WanX4, the kinds whose names are translated and whose ConvRot layers are checked.
inline bool is_wan_checkpoint(BraxCheckpoint kind) {
  return (static_cast<std::int32_t>(kind) & ~2) == 1;
}

class WanWeightStream;

class OMB_EXPORT Weights {
 public:
  // The checkpoint file, open and mapped; shared by the store and every tensor that views it, never
  // copied. Releasing it unmaps the file and closes the watch and the descriptor.
  struct Mapping {
    int fd = -1;                  // the checkpoint, read-only; -1 when not open
    int kqueue = -1;              // file-change watch of the stream's source check; -1 when none
    std::uint64_t size = 0;       // file size at open
    void* addr = nullptr;         // read-only private mapping of the whole file; null until mapped
    struct stat stat {};          // the file's status at open

    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
  };

  // Opens, maps and validates `path` as a checkpoint of `kind`. Floating tensors come back in
  // `dtype` unless `keep_dtypes`; `allow_tensorops` only permits the INT8 TensorOps backend.
  // Failures are std::runtime_error with bilingual messages ("Invalid header / 文件头无效", ...) or
  // the JSON library's errors for malformed JSON structure.
  Weights(const std::string& path, c10::Device device, c10::ScalarType dtype, bool keep_dtypes,
          BraxCheckpoint kind, bool allow_tensorops);
  // Prints the TensorOps counters (Wan kinds) and the stream summary (when streaming).
  ~Weights();
  Weights(const Weights&) = delete;
  Weights& operator=(const Weights&) = delete;
  Weights(Weights&&) = delete;
  Weights& operator=(Weights&&) = delete;

  // The named tensor on `device` (runtime names for the Wan kinds), copied on first request and
  // cached. A name missing from the header is the JSON library's out-of-range error.
  at::Tensor get(const std::string& name) const;

  // Whether the header holds `name` (false for a header that is not an object).
  bool contains(const std::string& name) const;

  // Counts one shared INT8 quantisation serving `projections` projections (fused GELU when `gelu`).
  void record_int8(std::size_t projections, bool gelu) const;

  // Switches fresh weights to per-block streaming of the "blocks." tensors. std::logic_error "Wan
  // streaming requires fresh weights" once anything was materialised or when already streaming.
  void enable_wan_streaming(std::function<bool()> cancel, std::function<bool(std::uint64_t)> admit);
  // Fails with "Wan weights changed during restoration / 修复期间 Wan 权重已变化" when the file changed
  // since it was opened; does nothing when not streaming.
  void verify_wan_source() const;
  // Runs `fn` with block `block`'s tensors reachable (streaming); calls `fn` directly otherwise.
  void with_wan_block(int block, WanBlockUse use, const std::function<void()>& fn) const;
  // While streaming, drops the cached prompt and conditioner tensors; does nothing otherwise.
  void release_wan_conditioner();
  // The stream's counters; all zero when not streaming.
  WanStreamStats wan_stream_stats() const;

  std::shared_ptr<Mapping> mapping;
  nlohmann::json header;           // for the Wan kinds, keyed by runtime names
  std::uint64_t data_offset = 0;   // 8 + header length
  c10::Device device;
  c10::ScalarType dtype;
  bool keep_dtypes = false;
  BraxCheckpoint kind = BraxCheckpoint::Generic;
  bool tensorops_int8 = false;     // ConvRot layers run on the INT8 TensorOps kernels
  mutable std::uint64_t quantizations = 0;
  mutable std::uint64_t projections = 0;
  mutable std::uint64_t fused_gelu = 0;
  mutable std::unordered_map<std::string, at::Tensor> cache;
  std::unique_ptr<WanWeightStream> stream;
};

}  // namespace bx
