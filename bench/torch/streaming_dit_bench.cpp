// The streamed DiT:
//  - BM_StageReadVerify: reading and verifying one 256 MiB stage into fresh tensors, against
//    `openssl dgst -sha256` of the same bytes;
//  - BM_StagedNoReadAhead: the 34 stages with read-ahead off (weights read, verified, installed and
//    removed per stage), against the unsegmented forward of the same graph with its weights bound;
//    both sides warmed by untimed calls first (the first TorchScript calls take seconds);
//  - BM_ReadAheadOn: the staged DiT with read-ahead on, against read-ahead off, when each stage
//    computes about as long as its weights take to read (24 MiB per block stage; the pause operator
//    runs float32 matrix products calibrated to the measured read time, so the reads compete with a
//    busy processor). It also reports `ideal`, the ratio a perfect overlap would reach by the
//    per-stage figures of the run without read-ahead, and `of_ideal`, the ratio over it.
// Every side runs on kThreads threads (libtorch, OpenMP, OpenBLAS).
// Fixtures are written to a temporary directory on first use and removed when the program ends.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/platform/mach_host.h"
#include "native/platform/mach_task.h"
#include "native/platform/sysctl.h"
#include "native/torch/dit_segments.h"
#include "native/torch/dit_weights.h"
#include "native/torch/graph.h"
#include "native/torch/staged_dit.h"
#include "tests/support/dit_fixture.h"
#include "tests/support/temp_dir.h"

#include <ATen/Parallel.h>
#include <torch/csrc/jit/runtime/graph_executor.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using omb::streaming::Prefetch;
using omb::streaming::Segments;
using omb::streaming::StageContext;
using omb::streaming::Weights;

constexpr std::uint64_t kBudget = 671088640;
constexpr int kThreads = 2;

// A streaming package and its DiT loaded for streaming, with the pieces of the staged run.
struct StreamedDit {
  explicit StreamedDit(const omb::test::DitFixtureOptions& options) {
    omb::test::StreamingPackageOptions package;
    package.dit = options;
    omb::test::write_streaming_package(dir / "package", dir / "weights", package);
    nlohmann::json record;
    bool offloadable = false;
    module = omb::torch_backend::load_verified(dir / "package" / "dit-1.pt", offloadable,
                                               dir / "weights", true, &record);
    module.eval();
    segments = std::make_shared<Segments>(module);
    weights = std::make_shared<const Weights>(module, record, dir / "weights", kBudget);
  }
  // One staged call; the per-stage lines go to `lines` when given.
  at::Tensor run(const at::Tensor& latent, const at::Tensor& noise, bool prefetch,
                 std::vector<std::string>* lines = nullptr) {
    c10::AutoGradMode no_grad(false);
    Prefetch state;
    state.enabled = prefetch;
    StageContext context{lines == nullptr ? std::function<void(const std::string&)>()
                                          : [lines](const std::string& l) { lines->push_back(l); },
                         weights, state, [] { return false; }};
    return segments->run(module, latent, noise, context);
  }
  omb::test::TempDir dir;
  torch::jit::Module module;
  std::shared_ptr<Segments> segments;
  std::shared_ptr<const Weights> weights;
};

// Read-ahead is always admitted in these benchmarks: the machine's free memory is not what they
// measure.
void plentiful_memory() {
  omb::platform::task::set_vm_info_for_testing(0);
  omb::platform::sysctl::override_u64_for_testing("hw.memsize", 1ull << 40);
  omb::platform::host::set_free_pages_for_testing(1ull << 30);
}

// ---- one 256 MiB stage ------------------------------------------------------------------------

struct LargeStage {
  LargeStage() {
    omb::test::DitFixtureOptions options;
    options.large_block = 0;
    options.large_block_elements = 64ll << 20;  // 256 MiB of F32
    dit = std::make_unique<StreamedDit>(options);
    const at::Tensor big = omb::test::dit_parameters(options)[2].value.contiguous();
    bytes = static_cast<std::uint64_t>(big.numel() * big.element_size());
    std::ofstream(copy.path() / "stage.bin", std::ios::binary)
        .write(static_cast<const char*>(big.data_ptr()), static_cast<std::streamsize>(bytes));
  }
  std::unique_ptr<StreamedDit> dit;
  omb::test::TempDir copy;
  std::uint64_t bytes = 0;
};

LargeStage& large_stage() {
  static const auto stage = std::make_unique<LargeStage>();
  return *stage;
}

void BM_StageReadVerify(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  LargeStage& stage = large_stage();
  for (auto _ : state) {
    Weights::Prepared prepared = stage.dit->weights->prepare(1, [] { return false; });
    benchmark::DoNotOptimize(prepared.tensors.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stage.bytes));
}
OMB_BENCH_GOAL(BM_StageReadVerify, 0.95, "stage read + verify vs openssl dgst of the same bytes");
BENCHMARK(BM_StageReadVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_StageReadVerify_Baseline(benchmark::State& state) {
  LargeStage& stage = large_stage();
  const std::string command = "openssl dgst -sha256 '" + (stage.copy.path() / "stage.bin").string() + "'";
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stage.bytes));
}
BENCHMARK(BM_StageReadVerify_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// ---- staged without read-ahead against the unsegmented forward ---------------------------------

struct ComputeDit {
  ComputeDit() : dit(omb::test::DitFixtureOptions{}) {
    latent = at::linspace(-1, 1, 4 * 512 * 688).reshape({1, 4, 1, 512, 688}).to(at::kBFloat16);
    noise = at::linspace(1, -1, 4 * 512 * 688).reshape({1, 4, 1, 512, 688}).to(at::kBFloat16);
    bound = omb::test::make_dit_module();
    bound.eval();
  }
  StreamedDit dit;
  torch::jit::Module bound;
  at::Tensor latent, noise;
};

ComputeDit& compute_dit() {
  static const auto dit = std::make_unique<ComputeDit>();
  return *dit;
}

constexpr int kWarmCalls = 3;

void BM_StagedNoReadAhead(benchmark::State& state) {
  const omb::bench::ThreadScope threads(1);
  ComputeDit& d = compute_dit();
  for (int i = 0; i < kWarmCalls; ++i) benchmark::DoNotOptimize(d.dit.run(d.latent, d.noise, false));
  for (auto _ : state) benchmark::DoNotOptimize(d.dit.run(d.latent, d.noise, false));
}
OMB_BENCH_GOAL(BM_StagedNoReadAhead, 0.95, "staged DiT without read-ahead vs the unsegmented forward");
BENCHMARK(BM_StagedNoReadAhead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_StagedNoReadAhead_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(1);
  ComputeDit& d = compute_dit();
  c10::AutoGradMode no_grad(false);
  torch::jit::GraphOptimizerEnabledGuard no_optimization(false);
  for (int i = 0; i < kWarmCalls; ++i) benchmark::DoNotOptimize(d.bound.forward({d.latent, d.noise}));
  for (auto _ : state) benchmark::DoNotOptimize(d.bound.forward({d.latent, d.noise}));
}
BENCHMARK(BM_StagedNoReadAhead_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// ---- read-ahead on against off, compute about equal to reading ---------------------------------

// Real work standing for a stage's compute: a fixed number of float32 matrix products, calibrated
// once so that they take about `seconds` on kThreads threads.
class StageCompute {
 public:
  explicit StageCompute(double seconds) {
    const double unit = median_seconds(kCalibrationUnits) / kCalibrationUnits;
    units_ = std::max(1, static_cast<int>(std::lround(seconds / unit)));
  }
  void run() {
    for (int i = 0; i < units_; ++i) at::mm_out(c_, a_, b_);
  }
  int units() const { return units_; }

 private:
  static constexpr int kCalibrationUnits = 64;
  double median_seconds(int units) {
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) {
      const auto start = std::chrono::steady_clock::now();
      for (int u = 0; u < units; ++u) at::mm_out(c_, a_, b_);
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }
  at::Tensor a_ = at::linspace(-1, 1, 192 * 192).reshape({192, 192});
  at::Tensor b_ = at::linspace(1, -1, 192 * 192).reshape({192, 192});
  at::Tensor c_ = at::empty({192, 192});
  int units_ = 1;
};

// Installs `hook` as the pause operator's hook for its lifetime.
class PauseHookScope {
 public:
  explicit PauseHookScope(omb::test::PauseHook hook) { omb::test::set_pause_hook(std::move(hook)); }
  ~PauseHookScope() { omb::test::set_pause_hook(nullptr); }
  PauseHookScope(const PauseHookScope&) = delete;
  PauseHookScope& operator=(const PauseHookScope&) = delete;
};

struct OverlapDit {
  OverlapDit() {
    omb::test::DitFixtureOptions options;
    // 24 MiB per block stage: its read, and so its compute, stay above the short compute window
    // under which the staged DiT does not read ahead.
    options.block_elements = 6 << 20;
    dit = std::make_unique<StreamedDit>(options);
    latent = at::zeros({1, 4, 1, 8, 8}, at::kBFloat16);
    noise = latent;
    plentiful_memory();
    // The mean read-and-verify time of a block stage, then every stage computes that long.
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) dit->run(latent, noise, false, &lines);
    const std::vector<Figures> figures = parse(lines);
    double read = 0;
    int blocks = 0;
    for (const Figures& f : figures) {
      if (f.stage >= 1 && f.stage <= 32) read += f.read, ++blocks;
    }
    compute = std::make_unique<StageCompute>(read / blocks);
    const PauseHookScope hook = busy_stages();
    for (int i = 0; i < 2; ++i) dit->run(latent, noise, false);  // warm-up with the compute in place
    // The ideal time with read-ahead: stage 0's read, then per stage its upload and compute, with
    // the next stage's read hidden behind the compute (any excess adds up).
    lines.clear();
    dit->run(latent, noise, false, &lines);
    const std::vector<Figures> off = parse(lines);
    double serial = 0, ideal = off[0].read;
    for (std::size_t i = 0; i < off.size(); ++i) {
      serial += off[i].read + off[i].upload + off[i].compute;
      ideal += off[i].upload + off[i].compute;
      if (i + 1 < off.size()) ideal += std::max(0.0, off[i + 1].read - off[i].compute);
    }
    ideal_ratio = serial / ideal;
  }
  struct Figures {
    int stage;
    double read, upload, compute;
  };
  static std::vector<Figures> parse(const std::vector<std::string>& lines) {
    static const std::regex complete(
        "dit_stage_complete stage=([0-9]+) readVerifySeconds=(\\S+) uploadSeconds=(\\S+) "
        "computeSyncSeconds=(\\S+) .*");
    std::vector<Figures> figures;
    for (const std::string& l : lines) {
      std::smatch m;
      if (std::regex_match(l, m, complete))
        figures.push_back({std::stoi(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])});
    }
    return figures;
  }
  // Every block stage (1 to 32) computes for the calibrated time while the returned scope lives.
  PauseHookScope busy_stages() {
    return PauseHookScope([this](int stage, at::Tensor&) {
      if (stage >= 1 && stage <= 32) compute->run();
    });
  }
  std::unique_ptr<StreamedDit> dit;
  at::Tensor latent, noise;
  std::unique_ptr<StageCompute> compute;
  double ideal_ratio = 1;
};

OverlapDit& overlap_dit() {
  static const auto dit = std::make_unique<OverlapDit>();
  return *dit;
}

// Off first, then on: the ratio and its share of the ideal are reported on the candidate.
double g_off_seconds = 0;

void BM_ReadAheadOn_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  OverlapDit& d = overlap_dit();
  const PauseHookScope hook = d.busy_stages();
  plentiful_memory();
  benchmark::DoNotOptimize(d.dit->run(d.latent, d.noise, false));  // warm-up
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(d.dit->run(d.latent, d.noise, false));
  g_off_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                  static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadAheadOn_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_ReadAheadOn(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  OverlapDit& d = overlap_dit();
  const PauseHookScope hook = d.busy_stages();
  plentiful_memory();
  std::vector<std::string> lines;
  benchmark::DoNotOptimize(d.dit->run(d.latent, d.noise, true, &lines));  // warm-up
  // Stage 0 computes too briefly for stage 2 to be read ahead; every later stage must be.
  const auto read_ahead = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("dit_prefetch stage=", 0) == 0;
  });
  if (read_ahead < 31) {
    state.SkipWithError(("only " + std::to_string(read_ahead) + " stages were read ahead").c_str());
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(d.dit->run(d.latent, d.noise, true));
  const double on = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["ideal"] = d.ideal_ratio;
  if (g_off_seconds > 0) state.counters["of_ideal"] = (g_off_seconds / on) / d.ideal_ratio;
}
OMB_BENCH_GOAL(BM_ReadAheadOn, 0.9, "read-ahead on vs off, share of the ideal overlap", omb::bench::Against::Ideal);
BENCHMARK(BM_ReadAheadOn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
