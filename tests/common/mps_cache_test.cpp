// The MPS cache keeper: immediate and deferred releases, one release per busy period, on the thread
// that ends the last inference, and failures reported without reaching the caller.
#include "native/common/mps_cache.h"

#include "native/platform/mps.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace omb {
namespace {

namespace mps = platform::mps;

// Drives the shared keeper through inference guards and cleanup requests, and judges it by the
// platform layer's counters of releases and synchronizations. A guard counts as a running
// inference for its scope, so the inner braces decide when a deferred release may happen. The
// keeper and the counters outlive a test: the counters are reset before each one, and each test
// lets its guards end before it returns.
class MpsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { mps::reset_counters_for_testing(); }
  void TearDown() override { mps::set_empty_cache_failure_for_testing(""); }
  static std::uint64_t releases() { return mps::counters().empty_cache_calls; }
};

TEST_F(MpsCacheTest, RequestWithNothingRunningReleasesAtOnce) {
  MpsCache::shared().request_cleanup();
  EXPECT_EQ(releases(), 1u);
  EXPECT_EQ(mps::counters().synchronize_calls, 1u);
  { MpsCache::Inference guard(MpsCache::shared()); }
  EXPECT_EQ(releases(), 1u) << "a later guard must not release again";
}

TEST_F(MpsCacheTest, RequestsDuringOneInferenceLeadToOneReleaseAtItsEnd) {
  {
    MpsCache::Inference guard(MpsCache::shared());
    MpsCache::shared().request_cleanup();
    MpsCache::shared().request_cleanup();
    EXPECT_EQ(releases(), 0u);
  }
  EXPECT_EQ(releases(), 1u);
}

// Two inferences on two threads; the release runs once, on the thread whose inference ends second.
TEST_F(MpsCacheTest, DeferredReleaseRunsOnTheThreadEndingTheLastInference) {
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  // Waits on the stored step, not on the notification itself, so a thread that arrives after the
  // notify still goes through.
  auto wait_for = [&](int s) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return step >= s; });
  };
  auto advance = [&](int s) {
    {
      std::lock_guard<std::mutex> lock(m);
      step = s;
    }
    cv.notify_all();
  };

  // Step 1 means the first guard is open, 2 that both are, 3 lets the first end and 4 lets the
  // second end.
  std::thread::id second_id;
  std::uint64_t releases_after_first = 99;
  std::thread first([&] {
    MpsCache::Inference guard(MpsCache::shared());
    advance(1);
    wait_for(3);
  });
  std::thread second([&] {
    wait_for(1);
    second_id = std::this_thread::get_id();
    {
      MpsCache::Inference guard(MpsCache::shared());
      advance(2);
      wait_for(4);
    }
  });
  wait_for(2);
  MpsCache::shared().request_cleanup();  // both inferences are running
  EXPECT_EQ(releases(), 0u);
  advance(3);
  first.join();
  // Read between the join and step 4: the first guard is gone while the second is still held, so a
  // release counted here came too early.
  releases_after_first = releases();
  advance(4);
  second.join();
  EXPECT_EQ(releases_after_first, 0u);
  EXPECT_EQ(releases(), 1u);
  EXPECT_EQ(mps::counters().last_empty_cache_thread, second_id);
}

TEST_F(MpsCacheTest, FailingReleaseIsReportedOnStderrAndKeeperStaysUsable) {
  mps::set_empty_cache_failure_for_testing("device lost");
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(MpsCache::shared().request_cleanup());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Ombrel2 MPS cache cleanup: device lost\n");
  mps::set_empty_cache_failure_for_testing("");
  {
    MpsCache::Inference guard(MpsCache::shared());
  }
  // The one call counted is the failed attempt; a request left pending would make it 2 when the
  // guard ends.
  EXPECT_EQ(releases(), 1u) << "the failed request must not stay pending";
}

}  // namespace
}  // namespace omb
