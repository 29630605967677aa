// Host figures from /proc/meminfo and sysconf, with test overrides.
#include "native/platform/mach_host.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace omb::platform::host {
namespace {

// Reports free memory in pages and the page size, from the machine or from values set by tests.
// The statistics call looks at the override first, then divides the free bytes of /proc/meminfo by
// the page size, which can itself be overridden. The overrides share one mutex; the count of live
// Port objects is a separate atomic.
std::atomic<int> g_ports{0};
std::mutex g_mutex;
// Kept apart from g_free_pages because an empty g_free_pages, with this flag set, means that a
// test wants the figure unavailable.
bool g_free_overridden = false;            // guarded by g_mutex
std::optional<std::uint64_t> g_free_pages;  // guarded by g_mutex
std::uint64_t g_page_size = 0;              // guarded by g_mutex; 0: the machine's

std::optional<std::uint64_t> meminfo_free_bytes() {
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return std::nullopt;
  char line[256];
  std::optional<std::uint64_t> result;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long kib = 0;
    if (std::strncmp(line, "MemFree:", 8) == 0 && std::sscanf(line + 8, "%llu", &kib) == 1) {
      // The file gives kibibytes: 8192 becomes 8388608 bytes, or 2048 pages of 4096.
      result = static_cast<std::uint64_t>(kib) * 1024u;
      break;
    }
  }
  std::fclose(f);
  return result;
}

}  // namespace

Port::Port() { g_ports.fetch_add(1, std::memory_order_relaxed); }
Port::~Port() { g_ports.fetch_sub(1, std::memory_order_relaxed); }

int ports_held() { return g_ports.load(std::memory_order_relaxed); }

std::optional<VmStatistics64> statistics64(const Port&) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_free_overridden) {
      if (!g_free_pages) return std::nullopt;
      return VmStatistics64{*g_free_pages};
    }
  }
  // Outside the locked block because kernel_page_size(), called below, takes the same
  // non-recursive mutex.
  const std::optional<std::uint64_t> bytes = meminfo_free_bytes();
  if (!bytes) return std::nullopt;
  return VmStatistics64{*bytes / kernel_page_size()};
}

std::uint64_t kernel_page_size() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_page_size != 0) return g_page_size;
  }
  const long size = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure; 4096 keeps the divisor in statistics64 above zero.
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096u;
}

void set_free_pages_for_testing(std::optional<std::uint64_t> pages) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_free_overridden = true;
  g_free_pages = pages;
}

void set_kernel_page_size_for_testing(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_page_size = bytes;
}

void reset_for_testing() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_free_overridden = false;
  g_free_pages.reset();
  g_page_size = 0;
}

}  // namespace omb::platform::host
