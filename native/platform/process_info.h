// Stand-in for Foundation's process information: the operating system version the engine compares
// against (isOperatingSystemAtLeastVersion). Here it answers the version of the target system,
// 26.4.0, unless a test sets another. Thread-safe.
#pragma once

#include <optional>

namespace omb::platform::process_info {

struct OperatingSystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

OperatingSystemVersion operating_system_version();

// Whether the running system is `version` or later.
bool is_operating_system_at_least(const OperatingSystemVersion& version);

// Sets the version the queries answer; nothing restores the default.
void set_operating_system_version_for_testing(std::optional<OperatingSystemVersion> version);

}  // namespace omb::platform::process_info
