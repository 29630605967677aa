// Peak footprint from /proc/self/status.
#include "native/platform/mach_task.h"

#include <cstdio>
#include <cstring>

namespace omb::platform::task {

std::optional<std::uint64_t> peak_footprint_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return std::nullopt;
  char line[256];
  std::optional<std::uint64_t> result;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long kib = 0;
    if (std::strncmp(line, "VmHWM:", 6) == 0 && std::sscanf(line + 6, "%llu", &kib) == 1) {
      result = static_cast<std::uint64_t>(kib) * 1024u;
      break;
    }
  }
  std::fclose(f);
  return result;
}

}  // namespace omb::platform::task
