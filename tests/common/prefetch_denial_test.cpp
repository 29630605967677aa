// The read-ahead admission test over injected memory figures: every reason at both of its
// boundaries, the order of the checks, and byte counts whose sums would wrap around.
#include "native/common/prefetch_denial.h"

#include "native/platform/mach_host.h"
#include "native/platform/mach_task.h"
#include "native/platform/sysctl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace omb::streaming {
namespace {

// Feeds chosen process, machine and free-page figures to prefetch_denial and compares the reason
// it returns, a null pointer meaning admission. The fixture's helper installs all the figures
// before each call, so no case depends on the one before. Teardown resets the platform layers,
// which the last test needs because it runs on the machine's own figures.
constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An empty optional is a figure that could not be read, which differs from zero: a footprint of 0
// is a valid process size.
struct Figures {
  std::optional<std::uint64_t> footprint;
  std::optional<std::uint64_t> memsize;
  std::optional<std::uint64_t> free_pages;
  std::uint64_t page_size;
};

class PrefetchDenialTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::task::reset_for_testing();
    platform::host::reset_for_testing();
    platform::sysctl::reset_for_testing();
  }
  static std::string denial(const Figures& f, std::uint64_t bytes) {
    platform::task::set_vm_info_for_testing(f.footprint);
    platform::sysctl::override_u64_for_testing("hw.memsize", f.memsize);
    platform::host::set_free_pages_for_testing(f.free_pages);
    platform::host::set_kernel_page_size_for_testing(f.page_size);
    const char* reason = prefetch_denial(bytes);
    return reason == nullptr ? std::string("allowed") : std::string(reason);
  }
};

TEST_F(PrefetchDenialTest, ReasonsInOrderAndAtTheirBoundaries) {
  // With the 512 MiB reserve this makes 812 MiB, exactly 51968 pages of 16 KiB, so the free-page
  // limit falls on a whole page count: 51968 is refused and 51969 allowed.
  const std::uint64_t bytes = 300 * MiB;
  const std::uint64_t page = 16384;
  // Plenty of free memory: 16 TiB.
  const std::uint64_t plenty = 1ull << 30;
  struct Case {
    const char* name;
    Figures figures;
    std::uint64_t bytes;
    const char* expected;
  };
  // The first two rows lack several figures at once, so they also fix which check comes first. The
  // process budget needs footprint + bytes + 2 GiB to stay below memsize: 1 + 13 + 2 GiB equals 16
  // GiB and is refused, one byte less passes. In the wrapping row the sum would come out as 1 GiB
  // - 1 and seem to fit.
  const Case cases[] = {
      {"no task info", {std::nullopt, std::nullopt, std::nullopt, page}, bytes,
       "process_memory_unavailable"},
      {"no memsize", {1 * GiB, std::nullopt, std::nullopt, page}, bytes,
       "physical_memory_unavailable"},
      {"memsize equals bytes + 2 GiB", {0, bytes + 2 * GiB, plenty, page}, bytes,
       "process_memory_budget"},
      {"memsize one above, empty process", {0, bytes + 2 * GiB + 1, plenty, page}, bytes, "allowed"},
      {"footprint reaches the limit", {1 * GiB, 16 * GiB, plenty, page}, 16 * GiB - 3 * GiB,
       "process_memory_budget"},
      {"footprint one below the limit", {1 * GiB - 1, 16 * GiB, plenty, page}, 16 * GiB - 3 * GiB,
       "allowed"},
      {"no host statistics", {1 * GiB, 16 * GiB, std::nullopt, page}, bytes,
       "system_memory_unavailable"},
      {"free equals bytes + 512 MiB", {1 * GiB, 16 * GiB, (bytes + 512 * MiB) / page, page}, bytes,
       "free_pages_budget"},
      {"free one page above", {1 * GiB, 16 * GiB, (bytes + 512 * MiB) / page + 1, page}, bytes,
       "allowed"},
      {"zero bytes, roomy machine", {1 * GiB, 16 * GiB, plenty, page}, 0, "allowed"},
      // bytes + 2 GiB wraps to a small number: refused, never admitted.
      {"process sum wraps", {0, 16 * GiB, plenty, page}, kMax - GiB, "process_memory_budget"},
      {"largest count", {0, kMax, kMax, page}, kMax, "process_memory_budget"},
      // bytes + 2 GiB fits, bytes + 512 MiB fits, free pages x page size does not fit: allowed.
      {"free product beyond 64 bits", {0, kMax, kMax, page}, kMax - 2 * GiB - 1, "allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(denial(c.figures, c.bytes), c.expected) << c.name;
  }
}

TEST_F(PrefetchDenialTest, HostPortReleasedOnEveryPath) {
  // Compared with the count at the start, not with zero, so ports already held do not matter. The
  // first call below returns early, without statistics; the second runs through to admission.
  const int before = platform::host::ports_held();
  EXPECT_EQ(denial({1 * GiB, 16 * GiB, std::nullopt, 4096}, 1), "system_memory_unavailable");
  EXPECT_EQ(denial({1 * GiB, 16 * GiB, 1u << 20, 4096}, 1), "allowed");
  EXPECT_EQ(platform::host::ports_held(), before);
}

TEST_F(PrefetchDenialTest, MachineFiguresGiveAnAnswer) {
  // The machine's own figures are readable here: the only possible reasons are budgets.
  const char* reason = prefetch_denial(1);
  // Even one byte needs the 2 GiB and 512 MiB reserves, so a busy machine may refuse; null must
  // not reach std::string.
  if (reason != nullptr) {
    EXPECT_TRUE(std::string(reason) == "process_memory_budget" ||
                std::string(reason) == "free_pages_budget")
        << reason;
  }
  // No memory size can exceed this count plus 2 GiB, so the answer is the same on every machine.
  EXPECT_STREQ(prefetch_denial(kMax), "process_memory_budget");
}

}  // namespace
}  // namespace omb::streaming
