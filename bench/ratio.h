// Benchmark pairs, their goals and the table bench_main prints after a run. Pure logic apart from the
// goal registry; the registry is filled during static initialisation and read after the run, both on
// the main thread.
//
// Pairs. Benchmarks come in pairs measured in the same run: "BM_<name>" (the engine's code, the
// candidate) and "BM_<name>_Baseline" (what a user would otherwise run), with the same arguments
// ("BM_<name>/920/3072" pairs with "BM_<name>_Baseline/920/3072"). Run modifiers (iterations:,
// repeats:, min_time:, real_time, manual_time, process_time, threads:) are not part of a pair's name:
// the two sides may differ there and still pair. A side left alone is printed as "unpaired".
//
// Ratios come from wall time, whatever a benchmark's own time settings (real, manual or CPU time): the
// candidate's items per wall-clock second over the baseline's when both call SetItemsProcessed,
// otherwise the baseline's wall time per iteration over the candidate's. Above 1 means the candidate
// is faster. With --benchmark_repetitions each side's median is used.
//
// Goals. Register a pair's goal beside the pair, at namespace scope:
//   OMB_BENCH_GOAL(BM_Name, 0.5, "decode vs the same run's GEMM rate");
// The goal (ratio >= 0.5) holds for "BM_Name" and for every argument of it ("BM_Name/920/3072").
// With a fourth argument omb::bench::Against::Ideal the goal applies to the ratio divided by the
// candidate's "ideal" counter, the ratio a perfect result would reach in that run:
//   OMB_BENCH_GOAL(BM_Name, 0.9, "overlap of reads and compute", omb::bench::Against::Ideal);
// A pair whose goal cannot be reached on this machine at all (say, an overlap that needs hardware the
// stand-ins run on one thread) states why instead; the table prints its ratio with "n/a here" and
// that reason, never "yes" or "NO":
//   OMB_BENCH_NOT_APPLICABLE(BM_Name, "both shares run on one CPU thread here");
//
// Figures. A benchmark with no baseline states a figure (seconds per frame, per step), not a ratio.
// Register it beside the benchmark so the run prints its median wall time instead of "unpaired":
//   OMB_BENCH_FIGURE(BM_Name, "seconds per keyframe step at 920 tokens");
// As with goals, the figure covers every argument of "BM_Name".
//
// Slow benchmarks (minutes each) register themselves only when the filter names them, i.e. when it
// contains "Full1080p" (their names start with "BM_Full1080p"):
//   OMB_BENCH_SLOW([] { benchmark::RegisterBenchmark("BM_Full1080pX", fn)->Iterations(1); });
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace omb::bench {

enum class Against { Baseline, Ideal };

struct Goal {
  std::string pair;   // candidate's name without arguments, e.g. "BM_FlashDecodeX2"
  double at_least = 0;
  std::string what;   // one line on what is compared
  Against against = Against::Baseline;
  bool applicable = true;  // false: no goal holds on this machine; `what` says why
};

// Adds `goal` to the registry; returns its index (for use in static initialisers).
int add_goal(Goal goal);
// Every registered goal, in registration order.
const std::vector<Goal>& goals();

struct Figure {
  std::string name;   // benchmark's name without arguments, e.g. "BM_WanKeyframeStep"
  std::string what;   // what its wall time per iteration is
};

// Adds `figure` to the registry; returns its index.
int add_figure(Figure figure);
// Every registered figure, in registration order.
const std::vector<Figure>& figures();

// Adds a registrar of slow benchmarks; returns its index.
int add_slow(std::function<void()> registrar);
// Whether `filter` (the --benchmark_filter value) selects the slow benchmarks.
bool slow_selected(const std::string& filter);
// Runs every slow registrar when `filter` selects them.
void register_slow(const std::string& filter);

// One run (one repetition) of one benchmark, in wall time.
struct Sample {
  std::string name;                  // as run, modifiers included
  double wall_seconds = 0;           // per iteration
  double items_per_wall_second = 0;  // 0 when the benchmark reports no items
  double ideal = 0;                  // the "ideal" counter; 0 when not reported
};

// A sample from a run's own figures. `items_per_second` is Google Benchmark's rate counter (negative
// when absent), which it divides by the time the benchmark was told to use: real or manual time
// (`time_type` "real_time" / "manual_time") or the calling thread's CPU time (empty). `real_seconds`
// is the accumulated real (or manual) time, `cpu_seconds` the accumulated CPU time.
Sample make_sample(const std::string& name, double iterations, double real_seconds, double cpu_seconds,
                   const std::string& time_type, double items_per_second, double ideal);

// `run_name` without its run modifiers.
std::string pair_name(const std::string& run_name);

struct Row {
  std::string pair;         // the candidate's pair name
  double ratio = 0;         // candidate over baseline, from medians of wall time
  int repetitions = 0;      // fewest samples of either side
  bool has_goal = false;
  Goal goal;
  double compared = 0;      // what the goal is checked against: ratio, or ratio / ideal
  bool met = false;         // never for a goal that is not applicable
};

struct FigureRow {
  std::string name;         // as paired, arguments included
  double seconds = 0;       // median wall time per iteration
  std::string what;
};

struct Table {
  std::vector<Row> rows;                 // by pair name
  std::vector<FigureRow> figures;        // registered figures that ran, by name
  std::vector<std::string> unpaired;     // pair names of candidates or baselines left alone
};

// Pairs up `samples` and applies `goals` (the goal of "BM_X" applies to "BM_X" and "BM_X/..."); a
// candidate without a baseline that `figures` names is a figure, not unpaired.
Table pair_up(const std::vector<Sample>& samples, const std::vector<Goal>& goals,
              const std::vector<Figure>& figures = {});

// The table as printed: one "ratio" line per pair, one "figure" line per figure, one "unpaired" line
// per side left alone, then the goal table (pair, ratio, goal, met).
std::string format(const Table& table);

}  // namespace omb::bench

#define OMB_BENCH_GOAL_CAT2(a, b) a##b
#define OMB_BENCH_GOAL_CAT(a, b) OMB_BENCH_GOAL_CAT2(a, b)
#define OMB_BENCH_GOAL(pair, ...)                                                                   \
  [[maybe_unused]] static const int OMB_BENCH_GOAL_CAT(omb_bench_goal_, __LINE__) =                 \
      ::omb::bench::add_goal(::omb::bench::Goal{#pair, __VA_ARGS__})
#define OMB_BENCH_NOT_APPLICABLE(pair, why)                                                         \
  [[maybe_unused]] static const int OMB_BENCH_GOAL_CAT(omb_bench_goal_, __LINE__) =                 \
      ::omb::bench::add_goal(::omb::bench::Goal{#pair, 0, why, ::omb::bench::Against::Baseline, false})
#define OMB_BENCH_FIGURE(name, what)                                                                \
  [[maybe_unused]] static const int OMB_BENCH_GOAL_CAT(omb_bench_figure_, __LINE__) =               \
      ::omb::bench::add_figure(::omb::bench::Figure{#name, what})
#define OMB_BENCH_SLOW(registrar)                                                                   \
  [[maybe_unused]] static const int OMB_BENCH_GOAL_CAT(omb_bench_slow_, __LINE__) =                  \
      ::omb::bench::add_slow(registrar)
