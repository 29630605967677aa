// Task figures from /proc/self/status, with test overrides.
#include "native/platform/mach_task.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace omb::platform::task {
namespace {

std::mutex g_mutex;
bool g_overridden = false;                       // guarded by g_mutex
std::optional<std::uint64_t> g_footprint;        // guarded by g_mutex

// The kibibyte figures of /proc/self/status named in `keys`, summed; nothing when the file cannot
// be read or a key is missing.
std::optional<std::uint64_t> status_bytes(const char* const* keys, std::size_t count) {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return std::nullopt;
  char line[256];
  std::uint64_t total = 0;
  std::size_t found = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t n = std::strlen(keys[k]);
      unsigned long long kib = 0;
      if (std::strncmp(line, keys[k], n) == 0 && std::sscanf(line + n, "%llu", &kib) == 1) {
        total += static_cast<std::uint64_t>(kib) * 1024u;
        ++found;
      }
    }
  }
  std::fclose(f);
  if (found != count) return std::nullopt;
  return total;
}

}  // namespace

std::optional<std::uint64_t> peak_footprint_bytes() {
  static const char* const kKeys[] = {"VmHWM:"};
  return status_bytes(kKeys, 1);
}

std::optional<VmInfo> vm_info() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_overridden) {
      if (!g_footprint) return std::nullopt;
      return VmInfo{*g_footprint};
    }
  }
  static const char* const kKeys[] = {"RssAnon:", "RssShmem:", "VmSwap:"};
  const std::optional<std::uint64_t> footprint = status_bytes(kKeys, 3);
  if (!footprint) return std::nullopt;
  return VmInfo{*footprint};
}

void set_vm_info_for_testing(std::optional<std::uint64_t> footprint) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_overridden = true;
  g_footprint = footprint;
}

void reset_for_testing() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_overridden = false;
  g_footprint.reset();
}

}  // namespace omb::platform::task
