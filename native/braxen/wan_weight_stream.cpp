// Wan weight streaming while it is not part of the build: a stream cannot be created, so nothing
// below the constructor ever runs.
#include "native/braxen/wan_weight_stream.h"

#include <stdexcept>

namespace bx {

// Initialises the members from the arguments and then throws std::logic_error, so callers get an
// exception instead of a stream, and the destructor does not run for the failed object.
WanWeightStream::WanWeightStream(int fd, const nlohmann::json&, std::uint64_t, std::uint64_t,
                                 c10::Device device, c10::ScalarType dtype, bool keep_dtypes,
                                 std::function<bool()> cancel,
                                 std::function<bool(std::uint64_t)> admit, bool tensorops)
    : fd(fd), device(device), dtype(dtype), keep_dtypes(keep_dtypes), cancel(std::move(cancel)),
      admit(std::move(admit)), tensorops(tensorops) {
  throw std::logic_error("Wan weight streaming is not available in this build");
}

WanWeightStream::~WanWeightStream() { stop_worker(); }

void WanWeightStream::run(int, WanBlockUse, const std::function<void()>& fn) { fn(); }

// Uses at(), so a name that is not on the device throws std::out_of_range instead of inserting an
// undefined tensor.
at::Tensor WanWeightStream::get(const std::string& name) { return device_tensors.at(name); }

at::Tensor WanWeightStream::read(const Parameter&, bool) {
  throw std::logic_error("Wan weight streaming is not available in this build");
}

// Drops the map's references to both sets of tensors; -1 marks that no block is current, so a
// repeated call changes nothing.
void WanWeightStream::evict() {
  device_tensors.clear();
  prefetched_tensors.clear();
  current_block = -1;
}

void WanWeightStream::stop_worker() { stop = true; }

WanStreamStats WanWeightStream::stats_snapshot() const {
  WanStreamStats s = stats;
  // The byte counts live in atomics because the read-ahead task updates them too, so they replace
  // the copied fields.
  s.read_bytes = read_bytes.load();
  s.ffn_bytes = ffn_bytes.load();
  return s;
}

}  // namespace bx
