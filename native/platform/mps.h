// Stand-in for libtorch's Metal Performance Shaders device: the compute device, its availability,
// synchronisation, the allocator's cache release and memory counters, and seeded generators.
//
// Here the "GPU" is the CPU. Every call counts itself so that tests can see what the engine asked
// of the device; test switches make the device unavailable or make the cache release fail. All
// functions are thread-safe.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <thread>

namespace omb::platform::mps {

// The device that stands for the MPS device.
c10::Device device();

// Whether the MPS device is usable (true unless a test switched it off).
bool is_available();

// Waits until all queued device work has finished (a no-op on the CPU; counted).
void synchronize();

// Releases the allocator's cached blocks of the default pool (counted; throws when a test asked it to).
void empty_cache();

// Memory the allocator holds for tensors, and in all.
std::uint64_t current_allocated_memory();
std::uint64_t driver_allocated_memory();

// A device random generator seeded with `seed`.
at::Generator make_generator(std::uint64_t seed);

// Copies `tensor` to the device. Always materialises a fresh tensor: a device tensor never aliases a
// host buffer or a file mapping.
at::Tensor upload(const at::Tensor& tensor);

struct Counters {
  std::uint64_t synchronize_calls = 0;
  std::uint64_t empty_cache_calls = 0;
  std::thread::id last_empty_cache_thread;  // the thread of the latest empty_cache() call
};
Counters counters();

// Test switches.
void set_available_for_testing(bool available);
// A non-empty message makes every empty_cache() throw std::runtime_error(message); empty restores it.
void set_empty_cache_failure_for_testing(const std::string& message);
void reset_counters_for_testing();

}  // namespace omb::platform::mps
