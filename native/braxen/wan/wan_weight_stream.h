// Per-block streaming of the Wan checkpoint's "blocks." tensors: read from the file with positioned
// reads only while their block runs, uploaded to the device and dropped when the block ends, with a
// read-ahead of the next block into CPU memory when the admission callback allows it.
//
// Owned by a bx::Weights through a unique pointer; it borrows the store's descriptor. Two threads:
// the caller's (run, get, evict, the counters) and at most one read-ahead task at a time, which
// touches only `read`, `stop` and the two atomic byte counters.
//
// Block runs visit the blocks in order; a read-ahead for block b + 1 is started while block b
// computes (when the admission callback allows its bytes) and must be taken by the next run.
// Failures inside a run stop the read-ahead, synchronise and evict before they reach the caller.
//
// Read-ahead buffers are recycled: the CPU buffers of an evicted block that nobody else holds are
// handed to the next read-ahead, which reads into them instead of into fresh memory (a fresh buffer
// costs a page fault per page, often more than the read itself). The hand-over happens when the task
// starts, so the two threads never share the recycled buffers; a refused read-ahead drops them.
#pragma once

#include "native/braxen/wan/wan_stream_types.h"
#include "native/braxen/layers/weight_slice.h"

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

namespace bx {

namespace detail {
// The positioned read the stream uses (pread unless a test sets another; null restores pread).
using PositionedRead = ssize_t (*)(int fd, void* buffer, std::size_t count, off_t offset);
void set_positioned_read_for_testing(PositionedRead read);
}  // namespace detail

class WanWeightStream {
 public:
  struct Parameter {
    std::string name;            // runtime name
    detail::WeightSlice slice;
    std::int32_t block = 0;      // 0..29
    bool ffn = false;            // the part after the block prefix starts with "ffn."
  };
  struct Plan {
    std::uint64_t total_bytes = 0;
    std::vector<const Parameter*> params;  // sorted by absolute file offset
  };
  struct Prepared {
    std::unordered_map<std::string, at::Tensor> tensors;  // CPU tensors
    std::chrono::steady_clock::time_point start, end;
  };
  // A read-ahead buffer could not be allocated.
  struct PrefetchBufferUnavailable : std::bad_alloc {};

  WanWeightStream(int fd, const nlohmann::json& header, std::uint64_t data_offset,
                  std::uint64_t file_size, c10::Device device, c10::ScalarType dtype,
                  bool keep_dtypes, std::function<bool()> cancel,
                  std::function<bool(std::uint64_t)> admit, bool tensorops);
  ~WanWeightStream();
  WanWeightStream(const WanWeightStream&) = delete;
  WanWeightStream& operator=(const WanWeightStream&) = delete;

  void run(int block, WanBlockUse use, const std::function<void()>& fn);
  at::Tensor get(const std::string& name);
  // Reads into a buffer of `spare` of the parameter's byte count when there is one (taking it out),
  // else into a new one.
  at::Tensor read(const Parameter& parameter, bool prefetch, std::vector<at::Storage>* spare = nullptr);
  void evict();
  void stop_worker();
  WanStreamStats stats_snapshot() const;

 private:
  int fd;
  c10::Device device;
  c10::ScalarType dtype;
  bool keep_dtypes;
  std::function<bool()> cancel;
  std::function<bool(std::uint64_t)> admit;
  bool tensorops;
  std::unordered_map<std::string, Parameter> parameters;
  std::array<std::array<Plan, 3>, 30> plans;
  std::unordered_map<std::string, at::Tensor> prefetched_tensors;
  std::unordered_map<std::string, at::Tensor> device_tensors;
  std::vector<at::Storage> recycled;  // CPU buffers of the last evicted block, for the next read-ahead
  WanStreamStats stats;
  std::atomic<std::uint64_t> read_bytes{0};
  std::atomic<std::uint64_t> ffn_bytes{0};
  std::atomic<bool> stop{false};
  std::future<Prepared> pending;
  std::chrono::steady_clock::time_point compute_start, compute_end;
  std::int32_t current_block = -1;
  std::int32_t pending_block = -1;
  bool ffn_seen = false;
  bool prefetch_disabled = false;
};

}  // namespace bx
