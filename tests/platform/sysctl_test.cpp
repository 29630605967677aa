// The hardware query stand-in: the machine's own answer, overrides and the buffer contract.
#include "native/platform/sysctl.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace omb::platform::sysctl {
namespace {

// Exercises by_name, which answers hardware queries by name, through its result code, errno, the
// buffer and the size. Tests read the machine's answer or put an override in its place. Overrides
// outlive the call that sets them, so TearDown clears them after each test to keep tests
// independent of order.
class SysctlTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_for_testing(); }

  // The query's result code, errno on failure and the value read.
  static std::tuple<int, int, std::int32_t> query(const char* name) {
    // No answer in these tests is -7, so reading it back shows that a failed call left the buffer
    // alone.
    std::int32_t value = -7;
    std::size_t size = sizeof value;
    // Cleared first so that an old code cannot pass for this call's.
    errno = 0;
    const int result = by_name(name, &value, &size);
    return {result, result == 0 ? 0 : errno, value};
  }
};

TEST_F(SysctlTest, Arm64AnswersFromTheMachine) {
  const auto [result, error, value] = query("hw.optional.arm64");
#if defined(__aarch64__)
  EXPECT_EQ(result, 0);
  EXPECT_EQ(value, 1);
#else
  // As on an Intel Mac, the hardware has no such value.
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(value, -7);
#endif
}

TEST_F(SysctlTest, OverridesReplaceTheMachineUntilReset) {
  override_for_testing("hw.optional.arm64", 1);
  EXPECT_EQ(query("hw.optional.arm64"), std::make_tuple(0, 0, 1));
  override_for_testing("hw.optional.arm64", 0);
  EXPECT_EQ(query("hw.optional.arm64"), std::make_tuple(0, 0, 0));
  // nullopt makes the value absent, even on ARM; an override of 0 is still a successful answer.
  override_for_testing("hw.optional.arm64", std::nullopt);
  EXPECT_EQ(query("hw.optional.arm64"), std::make_tuple(-1, ENOENT, -7));
  reset_for_testing();
#if !defined(__aarch64__)
  EXPECT_EQ(query("hw.optional.arm64"), std::make_tuple(-1, ENOENT, -7));
#endif
}

TEST_F(SysctlTest, BufferContract) {
  override_for_testing("hw.optional.arm64", 1);
  std::size_t size = 0;
  // A null buffer asks for the size alone: 0 becomes 4.
  EXPECT_EQ(by_name("hw.optional.arm64", nullptr, &size), 0);
  EXPECT_EQ(size, 4u);

  std::int16_t small = 0;
  size = sizeof small;
  // Two bytes cannot hold the four-byte value, and nothing is written in part.
  EXPECT_EQ(by_name("hw.optional.arm64", &small, &size), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(small, 0);

  std::int64_t large = 0;
  size = sizeof large;
  // A larger buffer is accepted, and size shrinks from 8 to the 4 bytes written.
  EXPECT_EQ(by_name("hw.optional.arm64", &large, &size), 0);
  EXPECT_EQ(size, 4u);

  EXPECT_EQ(by_name(nullptr, &large, &size), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(by_name("hw.optional.arm64", &large, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(std::get<1>(query("hw.no.such.value")), ENOENT);
}

}  // namespace
}  // namespace omb::platform::sysctl
