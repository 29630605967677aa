// Stand-in for the Mach task information the engine reads: the process's lifetime peak physical
// footprint. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace omb::platform::task {

// The process's peak physical memory footprint in bytes, or nothing when the system does not report
// it. Read from the kernel's peak resident set size (VmHWM).
std::optional<std::uint64_t> peak_footprint_bytes();

}  // namespace omb::platform::task
