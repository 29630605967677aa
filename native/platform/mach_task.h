// Stand-in for the Mach task information the engine reads: the process's lifetime peak physical
// footprint and its current physical footprint (TASK_VM_INFO). Each figure is the machine's value,
// a value a test set, or unavailable. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace omb::platform::task {

// The process's peak physical memory footprint in bytes, or nothing when the system does not report
// it. Read from the kernel's peak resident set size (VmHWM).
std::optional<std::uint64_t> peak_footprint_bytes();

// The own task's virtual-memory information, as far as the engine reads it.
struct VmInfo {
  std::uint64_t phys_footprint = 0;  // bytes of memory the process keeps dirty or compressed
};

// The own task's virtual-memory information, or nothing when it cannot be read. The footprint is
// RssAnon + RssShmem + VmSwap of /proc/self/status: VmRSS would count the clean pages of mapped
// weight files, which the system can drop at any time.
std::optional<VmInfo> vm_info();

// Test switches: answer vm_info() with `footprint` (unavailable when empty) instead of the machine;
// reset_for_testing() returns to the machine's values.
void set_vm_info_for_testing(std::optional<std::uint64_t> footprint);
void reset_for_testing();

}  // namespace omb::platform::task
