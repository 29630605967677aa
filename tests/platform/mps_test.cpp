// The MPS device stand-in: counters, the failure switch, fresh uploads and seeded generators.
#include "native/platform/mps.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace omb::platform::mps {
namespace {

TEST(MpsStandInTest, CountsCallsAndFailsOnlyWhenAsked) {
  reset_counters_for_testing();
  synchronize();
  empty_cache();
  EXPECT_EQ(counters().synchronize_calls, 1u);
  EXPECT_EQ(counters().empty_cache_calls, 1u);
  EXPECT_EQ(counters().last_empty_cache_thread, std::this_thread::get_id());

  set_empty_cache_failure_for_testing("allocator busy");
  EXPECT_THROW(
      {
        try {
          empty_cache();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "allocator busy");
          throw;
        }
      },
      std::runtime_error);
  set_empty_cache_failure_for_testing("");
  EXPECT_NO_THROW(empty_cache());
  EXPECT_EQ(counters().empty_cache_calls, 3u);
}

TEST(MpsStandInTest, AvailabilitySwitch) {
  EXPECT_TRUE(is_available());
  set_available_for_testing(false);
  EXPECT_FALSE(is_available());
  set_available_for_testing(true);
  EXPECT_TRUE(is_available());
}

TEST(MpsStandInTest, UploadNeverAliasesTheHostTensor) {
  at::Tensor host = at::arange(12, at::kFloat);
  at::Tensor device_copy = upload(host);
  EXPECT_NE(device_copy.data_ptr(), host.data_ptr());
  EXPECT_TRUE(at::equal(device_copy, host));
}

TEST(MpsStandInTest, GeneratorsAreSeeded) {
  auto a = at::randn({16}, make_generator(7));
  auto b = at::randn({16}, make_generator(7));
  auto c = at::randn({16}, make_generator(8));
  EXPECT_TRUE(at::equal(a, b));
  EXPECT_FALSE(at::equal(a, c));
}

}  // namespace
}  // namespace omb::platform::mps
