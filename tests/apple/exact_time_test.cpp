// The exact clock: fractions of seconds, track clocks, relative times and durations, and the
// failures that must never be rounded away.
#include "native/apple/exact_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace omb::exact_time {
namespace {

// Each refusal below must carry this text in full: expect_unsupported compares whole strings, so
// new wording in the clock code must be changed here as well.
constexpr const char* kMessage = "视频时间无法以编码器支持的时标精确表示";
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// Passes only when `f` throws a std::runtime_error whose text equals kMessage. A normal return is
// recorded by ADD_FAILURE, which does not stop the test, so later cases still run. An exception of
// another type is not caught here and fails the calling test through GoogleTest.
template <typename F>
void expect_unsupported(F&& f) {
  try {
    f();
    ADD_FAILURE() << "expected the exact-time failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), kMessage);
  }
}

// The expected pairs are in lowest terms and compared part by part, so 2/4 for 0.5 would fail. The
// double nearest 0.1 is not exactly one tenth; 1/10 is right because dividing 1 by 10 gives that
// same double.
TEST(ExactTimeTest, FractionFindsTheShortestExactConvergent) {
  struct Case {
    double seconds;
    std::int64_t p, q;
  } cases[] = {
      {0.0, 0, 1},          {1.5, 3, 2},   {0.1, 1, 10},        {2.5, 5, 2},
      {1001.0 / 30000.0, 1001, 30000},     {2147483647.0, 2147483647, 1},
      {1.0 / 3.0, 1, 3},    {0.5, 1, 2},
  };
  for (const Case& c : cases) {
    const Fraction f = fraction(c.seconds);
    EXPECT_EQ(f.numerator, c.p) << c.seconds;
    EXPECT_EQ(f.denominator, c.q) << c.seconds;
  }
}

TEST(ExactTimeTest, FractionRefusesWhatHasNoSmallExactForm) {
  // 2147483648.0 is one above the largest whole number accepted in the test before.
  for (double s : {-1.0, -0.0001, 2147483648.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    expect_unsupported([s] { fraction(s); });
  }
  // A denominator above 2147483647 is needed for a binary fraction this fine.
  expect_unsupported([] { fraction(std::ldexp(1.0, -40)); });
  // The denominator would have to be near 3000000000, above the limit of 2147483647.
  expect_unsupported([] { fraction(1.0 / 3000000000.0); });
  // pi is found as 245850922 / 78256779, whose quotient rounds to the same double.
  EXPECT_EQ(fraction(3.141592653589793).denominator, 78256779);
}

// The clock's time scale is the least common multiple of the track's time scale and the start's
// denominator, and its start is counted in that unit. For 600 and 1.5 = 3/2 the multiple stays 600
// and the start is 3 x 300 = 900; for 25 and 1/10 the clock must grow to 50, where the start is 5.
TEST(ExactTimeTest, ForTrackBuildsTheLeastCommonClock) {
  struct Case {
    int ts;
    double start;
    std::int64_t clock_start;
    std::int32_t clock_ts;
  } cases[] = {
      {600, 0.0, 0, 600},
      {600, 1.5, 900, 600},
      {25, 0.1, 5, 50},  // 0.1 = 1/10; lcm(25, 10) = 50
      {30000, 1001.0 / 30000.0, 1001, 30000},
      {1, 0.0, 0, 1},
      {2147483647, 0.0, 0, 2147483647},
      {15360, 2.5, 38400, 15360},
  };
  for (const Case& c : cases) {
    const Clock clock = Clock::for_track(c.ts, c.start);
    EXPECT_EQ(clock.start, c.clock_start) << c.ts << " " << c.start;
    EXPECT_EQ(clock.timescale, c.clock_ts) << c.ts << " " << c.start;
  }
}

TEST(ExactTimeTest, ForTrackFailures) {
  // A time scale must be positive, even when the start is zero.
  expect_unsupported([] { Clock::for_track(0, 0.0); });
  expect_unsupported([] { Clock::for_track(-600, 0.0); });
  // Starts that have no fraction are refused here too, whatever the track's time scale.
  expect_unsupported([] { Clock::for_track(600, -1.0); });
  expect_unsupported([] { Clock::for_track(600, std::nan("")); });
  expect_unsupported([] { Clock::for_track(600, 2147483648.0); });
  // 1/7 s with a track time scale of 2147483647 (= 7 x 306783378 + 1): the lcm reaches 2^31.
  expect_unsupported([] { Clock::for_track(2147483647, 1.0 / 7.0); });
  // A prime time scale and a prime denominator whose product passes 2^31.
  expect_unsupported([] { Clock::for_track(65521, 1.0 / 65537.0); });
}

TEST(ExactTimeTest, RelativeAndDurationConvertExactly) {
  Clock clock = Clock::for_track(600, 1.5);  // {900, 600}
  // `relative` subtracts the clock's start and `duration` does not. 20/30 s is 400 ticks of 1/600
  // s, so its duration is 400 and its relative time 400 - 900 = -500. Negative results are valid
  // for both.
  struct Case {
    Time t;
    std::int64_t relative, duration;
  } cases[] = {
      {{20, 30}, 400 - 900, 400},
      {{3, 9}, 200 - 900, 200},  // reduced to 1/3 before the test
      {{0, 1}, -900, 0},
      {{-5, 10}, -300 - 900, -300},
      {{1800, 1200}, 0, 900},
  };
  for (const Case& c : cases) {
    const Time r = clock.relative(c.t);
    const Time d = clock.duration(c.t);
    EXPECT_EQ(r.value, c.relative) << c.t.value << "/" << c.t.timescale;
    // The result is in the clock's time scale, not that of the time passed in.
    EXPECT_EQ(r.timescale, 600);
    EXPECT_EQ(d.value, c.duration) << c.t.value << "/" << c.t.timescale;
    EXPECT_EQ(d.timescale, 600);
  }
}

TEST(ExactTimeTest, RelativeAndDurationFailures) {
  const Clock clock = Clock::for_track(600, 0.0);
  // 1/7 s would be 85.71 ticks of 1/600 s, so it has no exact value on this clock. The next two
  // have a zero and a negative time scale, and the magnitude of kMin64 does not fit in a signed
  // 64-bit integer.
  for (Time t : {Time{1, 7}, Time{1, 0}, Time{1, -600}, Time{kMin64, 600}}) {
    expect_unsupported([&] { clock.relative(t); });
    expect_unsupported([&] { clock.duration(t); });
  }
  // Overflow of the 64-bit product, and of the subtraction of the start.
  expect_unsupported([&] { clock.duration({kMax64, 1}); });
  // The start is 6000 ticks. The time below converts to kMin64 + 1 ticks without overflow, so only
  // taking away the 6000 leaves the 64-bit range.
  Clock late = Clock::for_track(600, 10.0);
  expect_unsupported([&] { late.relative({kMin64 + 1, 600}); });
}

TEST(ExactTimeTest, DifferenceUsesTheReducedCommonTimeScale) {
  Time d = difference({1001, 30000}, {0, 30000});
  EXPECT_EQ(d.value, 1001);
  EXPECT_EQ(d.timescale, 30000);
  d = difference({1024, 15360}, {512, 15360});  // 1/15 - 1/30
  EXPECT_EQ(d.value, 1);
  EXPECT_EQ(d.timescale, 30);
  // 3/6 - 2/6 = 1/6.
  d = difference({1, 2}, {1, 3});
  EXPECT_EQ(d.value, 1);
  EXPECT_EQ(d.timescale, 6);
  // A difference may be negative, and a zero operand does not coarsen the result's time scale.
  d = difference({0, 600}, {1, 600});
  EXPECT_EQ(d.value, -1);
  EXPECT_EQ(d.timescale, 600);
  // Reduced time scales whose lcm passes 2147483647.
  expect_unsupported([] { difference({1, 65521}, {1, 65537}); });
  expect_unsupported([] { difference({1, 0}, {0, 1}); });
  // Both time scales are 1, so no scaling is needed: the subtraction itself passes kMax64.
  expect_unsupported([] { difference({kMax64, 1}, {-1, 1}); });
}

TEST(ExactTimeTest, CommonTimescaleStaysBelowTwoToThe31) {
  EXPECT_EQ(common_timescale(600, 30000), 30000);
  EXPECT_EQ(common_timescale(1, 2147483647), 2147483647);
  expect_unsupported([] { common_timescale(2, 2147483647); });  // 2^32 - 2
  // 2 already divides 2^30, so the multiple is 2^30; the bound applies to the multiple, not to the
  // product of the two, which is 2^31.
  EXPECT_EQ(common_timescale(2, 1073741824), 1073741824);
  expect_unsupported([] { common_timescale(0, 5); });
  EXPECT_EQ(reduced_timescale({3000, 30000}), 10);
  // Zero seconds reduces to 0/1, whatever its time scale.
  EXPECT_EQ(reduced_timescale({0, 600}), 1);
  expect_unsupported([] { reduced_timescale({kMin64, 600}); });
}

}  // namespace
}  // namespace omb::exact_time
