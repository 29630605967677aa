// Benchmark entry point: runs every registered benchmark, then prints the ratio of each pair.
#include "bench/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Measurement {
  double seconds_per_iteration = 0;
  double items_per_second = 0;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Measurement m;
      m.seconds_per_iteration = run.GetAdjustedRealTime();
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) m.items_per_second = items->second.value;
      results_[run.benchmark_name()] = m;
    }
  }

  void print_ratios() const {
    const std::string suffix = "_Baseline";
    for (const auto& [name, baseline] : results_) {
      const std::size_t at = name.find(suffix);
      if (at == std::string::npos) continue;
      const std::string candidate_name = name.substr(0, at) + name.substr(at + suffix.size());
      const auto candidate = results_.find(candidate_name);
      if (candidate == results_.end()) continue;
      const double ratio =
          baseline.items_per_second > 0 && candidate->second.items_per_second > 0
              ? candidate->second.items_per_second / baseline.items_per_second
              : baseline.seconds_per_iteration / candidate->second.seconds_per_iteration;
      std::printf("ratio %s: %.3f\n", candidate_name.c_str(), ratio);
    }
  }

 private:
  std::map<std::string, Measurement> results_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
