// The read-ahead admission test. Sums are compared without unsigned wrap-around: a byte count near
// the top of the 64-bit range is refused, never admitted because bytes + margin wrapped to a small
// number; every count whose sums do not wrap gets the answer of the plain unsigned comparison.
#include "native/common/prefetch_denial.h"

#include "native/platform/mach_host.h"
#include "native/platform/mach_task.h"
#include "native/platform/sysctl.h"

#include <cstddef>
#include <optional>

namespace omb::streaming {
namespace {

constexpr std::uint64_t kProcessMargin = 2147483648ull;  // 2 GiB
constexpr std::uint64_t kFreeMargin = 536870912ull;      // 512 MiB

// The installed memory, the 8-byte value of "hw.memsize".
std::optional<std::uint64_t> installed_memory() {
  std::uint64_t value = 0;
  std::size_t size = sizeof value;
  if (platform::sysctl::by_name("hw.memsize", &value, &size) != 0 || size != sizeof value)
    return std::nullopt;
  return value;
}

// a + b, or nothing when the sum does not fit 64 bits.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

}  // namespace

const char* prefetch_denial(std::uint64_t bytes) {
  const std::optional<platform::task::VmInfo> task = platform::task::vm_info();
  if (!task) return "process_memory_unavailable";
  const std::optional<std::uint64_t> memory = installed_memory();
  if (!memory) return "physical_memory_unavailable";

  // M <= bytes + 2 GiB, or footprint >= M - bytes - 2 GiB. When the sum wraps it exceeds any M;
  // past the first test M - (bytes + 2 GiB) is positive.
  const std::optional<std::uint64_t> reserved = add(bytes, kProcessMargin);
  if (!reserved || *memory <= *reserved || task->phys_footprint >= *memory - *reserved)
    return "process_memory_budget";

  std::optional<platform::host::VmStatistics64> statistics;
  {
    const platform::host::Port port;  // released whether or not the call succeeds
    statistics = platform::host::statistics64(port);
  }
  if (!statistics) return "system_memory_unavailable";

  // free pages x page size must be greater than bytes + 512 MiB; a product that does not fit 64 bits
  // is greater than any sum, a sum that does not fit is greater than any product.
  const std::optional<std::uint64_t> needed = add(bytes, kFreeMargin);
  std::uint64_t free_bytes = 0;
  const bool free_huge = __builtin_mul_overflow(statistics->free_count,
                                                platform::host::kernel_page_size(), &free_bytes);
  if (!needed || (!free_huge && free_bytes <= *needed)) return "free_pages_budget";
  return nullptr;
}

}  // namespace omb::streaming
