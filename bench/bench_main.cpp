// Benchmark entry point: registers the slow benchmarks when the filter names them, runs the selected
// benchmarks with the process's thread counts put back after each one, then prints the ratio of each
// pair from wall time and the goal table (bench/ratio.h).
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/platform/cpu_form.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(omb::bench::ThreadCounts defaults) : defaults_(defaults) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto counter = [&run](const char* name) {
        const auto it = run.counters.find(name);
        return it == run.counters.end() ? -1.0 : it->second.value;
      };
      samples_.push_back(omb::bench::make_sample(run.benchmark_name(), static_cast<double>(run.iterations),
                                                 run.real_accumulated_time, run.cpu_accumulated_time,
                                                 run.run_name.time_type, counter("items_per_second"),
                                                 counter("ideal")));
    }
    // Whatever a benchmark left set, the next one starts from the process's defaults.
    omb::bench::restore_threads(defaults_);
  }

  const std::vector<omb::bench::Sample>& samples() const { return samples_; }

 private:
  omb::bench::ThreadCounts defaults_;
  std::vector<omb::bench::Sample> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  omb::bench::register_slow(benchmark::GetBenchmarkFilter());
  RatioReporter reporter(omb::bench::current_threads());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const omb::bench::Table table = omb::bench::pair_up(reporter.samples(), omb::bench::goals(), omb::bench::figures());
  // Which kernels ran: the processor's features and the process-wide kernel form every row used.
  std::printf("\nprocessor: %s (every row ran the %s kernel form)\n", omb::platform::cpu::describe(),
              omb::platform::cpu::form_name(omb::platform::cpu::active_form()));
  std::fputs(omb::bench::format(table).c_str(), stdout);
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}
