// The memory figures of the task, host and hardware-query stand-ins: the machine's values, test
// values and "unavailable".
#include "native/platform/mach_host.h"
#include "native/platform/mach_task.h"
#include "native/platform/sysctl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace omb::platform {
namespace {

// Reads the task, host and sysctl memory figures first as the machine reports them, then with
// values injected through the testing setters, where std::nullopt makes a figure unavailable. An
// injected value outlives the test that set it, so the fixture resets all three sources after each
// test, even one that an ASSERT ended early.
class MemoryFiguresTest : public ::testing::Test {
 protected:
  void TearDown() override {
    task::reset_for_testing();
    host::reset_for_testing();
    sysctl::reset_for_testing();
  }
};

TEST_F(MemoryFiguresTest, MachineValuesAreReadable) {
  const auto info = task::vm_info();
  ASSERT_TRUE(info.has_value());
  // Touch 64 MiB of anonymous memory: the footprint sees it (clean file pages would not count).
  std::vector<char> block(64u << 20, 1);
  const auto grown = task::vm_info();
  ASSERT_TRUE(grown.has_value());
  // The 8 MiB is slack for memory given back between the two readings: the footprint has to grow
  // by at least 56 of the 64 MiB.
  EXPECT_GE(grown->phys_footprint + (8u << 20), info->phys_footprint + block.size());

  std::uint64_t memsize = 0;
  std::size_t size = sizeof memsize;
  ASSERT_EQ(sysctl::by_name("hw.memsize", &memsize, &size), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_GT(memsize, grown->phys_footprint);

  const host::Port port;
  const auto statistics = host::statistics64(port);
  ASSERT_TRUE(statistics.has_value());
  EXPECT_GT(statistics->free_count, 0u);
  // free_count is in pages, so it is scaled to bytes before the comparison with hw.memsize.
  EXPECT_LT(statistics->free_count * host::kernel_page_size(), memsize);
  EXPECT_GE(host::kernel_page_size(), 4096u);
}

TEST_F(MemoryFiguresTest, TestValuesAndUnavailable) {
  task::set_vm_info_for_testing(12345);
  EXPECT_EQ(task::vm_info()->phys_footprint, 12345u);
  task::set_vm_info_for_testing(std::nullopt);
  EXPECT_FALSE(task::vm_info().has_value());

  sysctl::override_u64_for_testing("hw.memsize", 1ull << 40);
  std::uint64_t memsize = 0;
  std::size_t size = sizeof memsize;
  ASSERT_EQ(sysctl::by_name("hw.memsize", &memsize, &size), 0);
  EXPECT_EQ(memsize, 1ull << 40);
  std::int32_t narrow = 0;
  size = sizeof narrow;
  // Cleared first, so that the ENOMEM below can only come from this call.
  errno = 0;
  EXPECT_EQ(sysctl::by_name("hw.memsize", &narrow, &size), -1);  // a 64-bit value needs 8 bytes
  EXPECT_EQ(errno, ENOMEM);
  // Here nullopt makes the query fail; it does not bring back the machine's value.
  sysctl::override_u64_for_testing("hw.memsize", std::nullopt);
  size = sizeof memsize;
  EXPECT_EQ(sysctl::by_name("hw.memsize", &memsize, &size), -1);

  host::set_free_pages_for_testing(77);
  host::set_kernel_page_size_for_testing(16384);
  {
    const host::Port port;
    EXPECT_EQ(host::statistics64(port)->free_count, 77u);
    EXPECT_EQ(host::ports_held(), 1);
  }
  // The count falls back to 0 because the port is released at the end of its scope.
  EXPECT_EQ(host::ports_held(), 0);
  EXPECT_EQ(host::kernel_page_size(), 16384u);
  host::set_free_pages_for_testing(std::nullopt);
  const host::Port port;
  EXPECT_FALSE(host::statistics64(port).has_value());
}

}  // namespace
}  // namespace omb::platform
