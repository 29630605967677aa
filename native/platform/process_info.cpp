// Operating system version stand-in.
#include "native/platform/process_info.h"

#include <mutex>
#include <tuple>

namespace omb::platform::process_info {
namespace {

// Answers the system version from an optional override, or this constant when none is set, and
// compares versions against it.
constexpr OperatingSystemVersion kTargetSystem{26, 4, 0};

std::mutex g_mutex;
std::optional<OperatingSystemVersion> g_override;  // guarded by g_mutex

}  // namespace

OperatingSystemVersion operating_system_version() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_override.value_or(kTargetSystem);
}

bool is_operating_system_at_least(const OperatingSystemVersion& version) {
  const OperatingSystemVersion running = operating_system_version();
  // Tuples compare field by field, a later one counting only on a tie: 26.4.0 is at least 26.3.9
  // but not 26.4.1.
  return std::tie(running.major, running.minor, running.patch) >=
         std::tie(version.major, version.minor, version.patch);
}

void set_operating_system_version_for_testing(std::optional<OperatingSystemVersion> version) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An empty optional brings kTargetSystem back.
  g_override = version;
}

}  // namespace omb::platform::process_info
