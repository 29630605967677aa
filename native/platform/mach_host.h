// Stand-in for the Mach host services the engine reads: the host's 64-bit virtual-memory statistics
// (HOST_VM_INFO64 of the own host port) and the kernel page size (vm_kernel_page_size). Free pages
// come from MemFree of /proc/meminfo, the page size from sysconf. Each figure is the machine's value,
// a value a test set, or unavailable. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace omb::platform::host {

// The host's virtual-memory statistics, as far as the engine reads them.
struct VmStatistics64 {
  std::uint64_t free_count = 0;  // free pages, in kernel pages
};

// A send right to the own host port, released when it goes away (mach_host_self / deallocate).
class Port {
 public:
  Port();
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
};

// The host's statistics through `port`, or nothing when they cannot be read.
std::optional<VmStatistics64> statistics64(const Port& port);

// The kernel's page size in bytes.
std::uint64_t kernel_page_size();

// How many host ports are held right now (tests check that every one is released).
int ports_held();

// Test switches: free pages (unavailable when empty) and the page size instead of the machine's;
// reset_for_testing() returns to the machine's values.
void set_free_pages_for_testing(std::optional<std::uint64_t> pages);
void set_kernel_page_size_for_testing(std::uint64_t bytes);
void reset_for_testing();

}  // namespace omb::platform::host
