// The benchmark harness's pairing of runs, wall-time ratios and goal table.
#include "bench/ratio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Checks the path from raw benchmark runs to a printed verdict. make_sample turns one run into
// wall-clock figures, pair_up strips run modifiers from the names, joins each candidate to its
// _Baseline run and judges the ratio against goals, and format prints the resulting table. The
// pairing tests pass their own goals and figures, so they do not depend on what is registered. The
// registry test instead reads the shared goal list, and expects the two macros here to have filled
// its first two entries, in this order.
OMB_BENCH_GOAL(BM_FromMacro, 2.5, "stated beside its pair");
OMB_BENCH_NOT_APPLICABLE(BM_NotHere, "needs two engines");

namespace omb::bench {
namespace {

// Two sides of a pair may run with different modifiers, so these must go before names can match,
// while arguments must stay because they tell pairs apart. A modifier may carry a value after a
// colon or stand alone.
TEST(PairName, DropsRunModifiersKeepsArguments) {
  const struct {
    const char* run;
    const char* pair;
  } cases[] = {
      {"BM_A", "BM_A"},
      {"BM_A/real_time", "BM_A"},
      {"BM_FlashDecodeX2/iterations:3/real_time", "BM_FlashDecodeX2"},
      {"BM_P/920/3072/14336/min_time:2.000/repeats:5/manual_time/threads:1", "BM_P/920/3072/14336"},
      {"BM_Q_Baseline/0/process_time/real_time", "BM_Q_Baseline/0"},
      {"BM_R/iterations_like/8", "BM_R/iterations_like/8"},  // an argument that merely looks alike
  };
  for (const auto& c : cases) EXPECT_EQ(pair_name(c.run), c.pair) << c.run;
}

// Google Benchmark divides items by CPU time unless told to use real or manual time; the sample
// must give items per wall-clock second whichever it was.
TEST(MakeSample, ItemsPerWallSecondWhateverTheTimeSetting) {
  const struct {
    const char* time_type;
    double reported_rate;  // what the library printed for 100 items in 2 s real, 0.5 s CPU
  } cases[] = {{"", 100 / 0.5}, {"real_time", 100 / 2.0}, {"manual_time", 100 / 2.0}};
  for (const auto& c : cases) {
    // The reported rate is scaled back to wall time: with no time type it is 100 / 0.5 = 200 per
    // CPU second, and 200 * 0.5 / 2.0 = 50. Wall seconds are per iteration, 2.0 / 4 = 0.5. The
    // last -1 means no ideal was reported and becomes 0.
    const Sample s = make_sample("BM_A", 4, 2.0, 0.5, c.time_type, c.reported_rate, -1);
    EXPECT_DOUBLE_EQ(s.items_per_wall_second, 50.0) << c.time_type;
    EXPECT_DOUBLE_EQ(s.wall_seconds, 0.5) << c.time_type;
    EXPECT_EQ(s.ideal, 0);
  }
  // A missing rate, passed as -1, must become 0 rather than be scaled into a negative rate.
  EXPECT_EQ(make_sample("BM_A", 4, 2.0, 0.5, "", -1, -1).items_per_wall_second, 0);
}

// The zero defaults mean "not reported", the same form make_sample gives for a missing rate or
// ideal.
Sample timed(const std::string& name, double wall_seconds, double items_per_second = 0, double ideal = 0) {
  return Sample{name, wall_seconds, items_per_second, ideal};
}

TEST(PairUp, PairsDespiteDifferentModifiersAndReportsLoneSides) {
  const std::vector<Sample> samples = {
      timed("BM_Decode/iterations:3/real_time", 2.0, 10),
      timed("BM_Decode_Baseline/real_time", 1.0, 40),
      timed("BM_Proj/920/3072/real_time", 1.0),
      timed("BM_Proj_Baseline/920/3072/real_time", 3.0),
      timed("BM_Proj_Baseline/1200/3072/real_time", 3.0),  // its candidate was not run
      timed("BM_Alone/real_time", 1.0),
      timed("BM_Other", 1.0),
  };
  const Table t = pair_up(samples, {});
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0].pair, "BM_Decode");
  // Items take precedence when both sides have them; by time this pair would give 1.0 / 2.0 = 0.5.
  EXPECT_DOUBLE_EQ(t.rows[0].ratio, 0.25);  // by items: 10 / 40
  EXPECT_EQ(t.rows[1].pair, "BM_Proj/920/3072");
  // Time is divided the other way round, baseline by candidate, so above 1 means a faster
  // candidate under either measure.
  EXPECT_DOUBLE_EQ(t.rows[1].ratio, 3.0);  // by time: 3 s / 1 s
  // Lone sides come in name order, not run order, without modifiers; a baseline keeps its suffix,
  // which shows the side that did run.
  EXPECT_EQ(t.unpaired, (std::vector<std::string>{"BM_Alone", "BM_Other", "BM_Proj_Baseline/1200/3072"}));
  EXPECT_NE(format(t).find("unpaired BM_Proj_Baseline/1200/3072\n"), std::string::npos);
}

TEST(PairUp, RegisteredFiguresAreReportedNotUnpaired) {
  // A figure is registered by function name alone, so it also covers runs with arguments, such as
  // BM_Step/920.
  const std::vector<omb::bench::Figure> figures = {{"BM_Step", "seconds per step"}};
  const std::string step = "BM_Step/920/iterations:1/real_time";
  const Table t = pair_up({timed(step, 3.0), timed(step, 5.0), timed(step, 4.0), timed("BM_Lone", 1.0),
                           timed("BM_Step_Baseline/7", 1.0)},  // a baseline alone is never a figure
                          {}, figures);
  EXPECT_TRUE(t.rows.empty());
  ASSERT_EQ(t.figures.size(), 1u);
  EXPECT_EQ(t.figures[0].name, "BM_Step/920");
  EXPECT_DOUBLE_EQ(t.figures[0].seconds, 4.0);  // median
  EXPECT_EQ(t.unpaired, (std::vector<std::string>{"BM_Lone", "BM_Step_Baseline/7"}));
  EXPECT_NE(format(t).find("figure BM_Step/920: 4.000 s (seconds per step)\n"), std::string::npos);
}

TEST(PairUp, FallsBackToTimeWhenOneSideHasNoItems) {
  // A rate on one side only cannot form a ratio, so the times decide: 1.0 / 2.0.
  const Table t = pair_up({timed("BM_A", 2.0, 100), timed("BM_A_Baseline", 1.0)}, {});
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_DOUBLE_EQ(t.rows[0].ratio, 0.5);
}

TEST(PairUp, MediansOfRepetitions) {
  // Candidate 1, 1, 9 s (median 1); baseline 2, 4 s (median 3): an outlier does not move the ratio.
  const Table t = pair_up({timed("BM_A/repeats:3", 1), timed("BM_A/repeats:3", 9), timed("BM_A/repeats:3", 1),
                           timed("BM_A_Baseline/repeats:2", 2), timed("BM_A_Baseline/repeats:2", 4)},
                          {});
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_DOUBLE_EQ(t.rows[0].ratio, 3.0);
  // Three candidate runs and two baseline runs count as 2, not as their total.
  EXPECT_EQ(t.rows[0].repetitions, 2);
}

TEST(PairUp, GoalsApplyByFunctionNameAndAgainstIdeal) {
  const std::vector<Goal> goals = {
      {"BM_Proj", 1.5, "int8 vs bf16"},
      {"BM_ProjGelu", 2.0, "fused gelu"},  // must not take BM_Proj's rows, nor give them its own
      {"BM_Ahead", 0.9, "overlap", Against::Ideal},
  };
  const Table t = pair_up(
      {
          timed("BM_Proj/1/real_time", 1.0), timed("BM_Proj_Baseline/1/real_time", 2.0),  // 2.0: met
          timed("BM_Proj/2/real_time", 1.0), timed("BM_Proj_Baseline/2/real_time", 1.2),  // 1.2: not met
          timed("BM_ProjGelu/1", 1.0), timed("BM_ProjGelu_Baseline/1", 1.8),              // 1.8: not met
          timed("BM_Ahead", 1.0, 0, 2.0), timed("BM_Ahead_Baseline", 1.9),                // 1.9 / 2 = 0.95
          timed("BM_NoGoal", 1.0), timed("BM_NoGoal_Baseline", 1.0),
      },
      goals);
  // The loop below indexes expected by row, so the count must match before it starts. Rows come in
  // name order, which puts BM_Ahead first although it ran later.
  ASSERT_EQ(t.rows.size(), 5u);
  const struct {
    const char* pair;
    bool has_goal;
    double at_least;
    bool met;
  } expected[] = {{"BM_Ahead", true, 0.9, true},
                  {"BM_NoGoal", false, 0, false},
                  {"BM_Proj/1", true, 1.5, true},
                  {"BM_Proj/2", true, 1.5, false},
                  {"BM_ProjGelu/1", true, 2.0, false}};
  for (std::size_t i = 0; i < t.rows.size(); ++i) {
    const Row& row = t.rows[i];
    EXPECT_EQ(row.pair, expected[i].pair);
    EXPECT_EQ(row.has_goal, expected[i].has_goal) << row.pair;
    if (row.has_goal) {
      EXPECT_EQ(row.goal.at_least, expected[i].at_least) << row.pair;
    }
    EXPECT_EQ(row.met, expected[i].met) << row.pair;
  }
  // The ratio 1.9 is divided by the candidate's ideal of 2.0 before it meets the 0.9 goal. The
  // plain ratio would pass as well, so only this value shows that the ideal was used.
  EXPECT_DOUBLE_EQ(t.rows[0].compared, 0.95);
  const std::string text = format(t);
  EXPECT_NE(text.find("ratio BM_Proj/2: 1.200\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NO"), std::string::npos) << text;
  EXPECT_NE(text.find("x ideal"), std::string::npos) << text;
}

TEST(PairUp, IdealGoalWithoutIdealCounterIsNotMet) {
  // The ratio of 5 would easily beat 0.9 if it were compared directly; without an ideal there is
  // nothing to divide by, and the goal counts as missed.
  const Table t = pair_up({timed("BM_A", 1.0), timed("BM_A_Baseline", 5.0)}, {{"BM_A", 0.9, "", Against::Ideal}});
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_FALSE(t.rows[0].met);
}

// A pair no goal applies to on this machine shows its ratio and the reason, never "yes" or "NO",
// however the ratio falls.
TEST(PairUp, NotApplicableGoalShowsItsReasonNotAVerdict) {
  // With a threshold of 0 any ratio here would pass, so a false met can only come from the goal
  // being marked not applicable.
  const std::vector<Goal> goals = {{"BM_Split", 0, "one CPU thread here", Against::Baseline, false}};
  for (const double baseline : {0.5, 3.0}) {
    const Table t = pair_up({timed("BM_Split", 1.0), timed("BM_Split_Baseline", baseline)}, goals);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_TRUE(t.rows[0].has_goal);
    EXPECT_FALSE(t.rows[0].met);
    const std::string text = format(t);
    // Starting at the table row, found by its leading newline and trailing space, skips earlier
    // text such as a "ratio BM_Split:" line, so the searches below do not match words printed
    // before it.
    const std::string row = text.substr(text.find("\nBM_Split "));
    EXPECT_NE(row.find("n/a here"), std::string::npos) << text;
    EXPECT_NE(row.find("one CPU thread here"), std::string::npos) << text;
    EXPECT_EQ(row.find("yes"), std::string::npos) << text;
    EXPECT_EQ(row.find("NO"), std::string::npos) << text;
  }
}

TEST(Registry, GoalMacroRegistersAndSlowBenchmarksWaitForTheirFilter) {
  // Stops the test here if nothing was registered, since front() on an empty vector is undefined.
  ASSERT_FALSE(goals().empty());
  EXPECT_EQ(goals().front().pair, "BM_FromMacro");
  EXPECT_EQ(goals().front().at_least, 2.5);
  EXPECT_EQ(goals().front().against, Against::Baseline);
  EXPECT_TRUE(goals().front().applicable);
  ASSERT_GE(goals().size(), 2u);
  EXPECT_EQ(goals()[1].pair, "BM_NotHere");
  EXPECT_FALSE(goals()[1].applicable);
  EXPECT_EQ(goals()[1].what, "needs two engines");

  const std::size_t before = goals().size();
  // add_goal returns the index at which the goal lands, which equals the size before the call.
  const int index = add_goal({"BM_Registered", 2.5, "decode"});
  EXPECT_EQ(static_cast<std::size_t>(index), before);
  EXPECT_EQ(goals().back().pair, "BM_Registered");

  int registered = 0;
  add_slow([&registered] { ++registered; });
  // Broad filters, and even one naming another benchmark in full, must not run the stored
  // callback; add_slow alone does not run it either.
  for (const char* filter : {".", "", "all", "Flash", "BM_FlashDecodeX2"}) register_slow(filter);
  EXPECT_EQ(registered, 0);
  register_slow("BM_Full1080pWan");
  EXPECT_EQ(registered, 1);
}

}  // namespace
}  // namespace omb::bench
