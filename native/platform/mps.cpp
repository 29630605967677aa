// CPU stand-in for the MPS device.
#include "native/platform/mps.h"

#include <ATen/CPUGeneratorImpl.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace omb::platform::mps {
namespace {

std::atomic<bool> g_available{true};
std::atomic<std::uint64_t> g_synchronize_calls{0};
std::atomic<std::uint64_t> g_empty_cache_calls{0};
std::mutex g_failure_mutex;
std::string g_empty_cache_failure;      // guarded by g_failure_mutex
std::thread::id g_last_empty_cache_thread;  // guarded by g_failure_mutex

}  // namespace

c10::Device device() { return c10::Device(c10::kCPU); }

bool is_available() { return g_available.load(std::memory_order_acquire); }

void synchronize() { g_synchronize_calls.fetch_add(1, std::memory_order_relaxed); }

void empty_cache() {
  g_empty_cache_calls.fetch_add(1, std::memory_order_relaxed);
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(g_failure_mutex);
    failure = g_empty_cache_failure;
    g_last_empty_cache_thread = std::this_thread::get_id();
  }
  if (!failure.empty()) throw std::runtime_error(failure);
}

std::uint64_t current_allocated_memory() { return 0; }
std::uint64_t driver_allocated_memory() { return 0; }

at::Generator make_generator(std::uint64_t seed) {
  return at::make_generator<at::CPUGeneratorImpl>(seed);
}

at::Tensor upload(const at::Tensor& tensor) {
  return tensor.to(device(), /*non_blocking=*/false, /*copy=*/true);
}

Counters counters() {
  Counters c;
  c.synchronize_calls = g_synchronize_calls.load(std::memory_order_relaxed);
  c.empty_cache_calls = g_empty_cache_calls.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(g_failure_mutex);
  c.last_empty_cache_thread = g_last_empty_cache_thread;
  return c;
}

void set_available_for_testing(bool available) {
  g_available.store(available, std::memory_order_release);
}

void set_empty_cache_failure_for_testing(const std::string& message) {
  std::lock_guard<std::mutex> lock(g_failure_mutex);
  g_empty_cache_failure = message;
}

void reset_counters_for_testing() {
  g_synchronize_calls.store(0, std::memory_order_relaxed);
  g_empty_cache_calls.store(0, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(g_failure_mutex);
  g_last_empty_cache_thread = std::thread::id();
}

}  // namespace omb::platform::mps
