// Wan weight streaming over 30 blocks of 4 MiB whose compute takes about as long as reading them:
// BM_BraxWanStream (every read-ahead admitted) against BM_BraxWanStream_Baseline (none admitted,
// every block read synchronously), with the file in the page cache (/0) and dropped from it before
// every block pass (/1, cold). The counter ideal_fraction is the ideal overlapped time (the first
// block's read plus 30 blocks of the longer of read and compute) over the measured time.
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "native/braxen/weights.h"
#include "native/platform/mps.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlocks = 30;
constexpr std::int64_t kBlockBytes = 4 << 20;

struct StreamFile {
  omb::test::TempDir dir;
  std::string path = (dir / "wan.safetensors").string();
  StreamFile() {
    omb::test::CheckpointSpec spec;
    for (int b = 0; b < kBlocks; ++b) {
      spec.add(omb::test::tensor_spec("blocks." + std::to_string(b) + ".self_attn.q.weight", "I8",
                                      {4, kBlockBytes / 4}, omb::test::Fill::hash(100, b)));
    }
    omb::test::write_checkpoint(path, spec);
  }
};

const StreamFile& stream_file() {
  static const StreamFile file;
  return file;
}

void drop_from_page_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// One pass over the 30 blocks; each block "computes" for `compute` after its tensor is on the device.
double pass(bool admit, bool cold, Clock::duration compute) {
  const std::string& path = stream_file().path;
  if (cold) drop_from_page_cache(path);
  bx::Weights weights(path, omb::platform::mps::device(), c10::ScalarType::BFloat16, false,
                      bx::BraxCheckpoint::Generic, false);
  weights.enable_wan_streaming({}, [admit](std::uint64_t) { return admit; });
  const auto start = Clock::now();
  for (int b = 0; b < kBlocks; ++b) {
    weights.with_wan_block(b, bx::WanBlockUse::Block, [&] {
      benchmark::DoNotOptimize(weights.get("blocks." + std::to_string(b) + ".self_attn.q.weight"));
      std::this_thread::sleep_for(compute);  // the GPU's share of the block
    });
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The time of reading one block synchronously (page cache as in the run).
Clock::duration read_time(bool cold) {
  const std::string& path = stream_file().path;
  if (cold) drop_from_page_cache(path);
  const auto start = Clock::now();
  pass(false, false, Clock::duration::zero());
  return (Clock::now() - start) / kBlocks;
}

void run(benchmark::State& state, bool admit) {
  at::set_num_threads(2);
  const bool cold = state.range(0) != 0;
  const Clock::duration read = read_time(cold);
  const Clock::duration compute = read;
  double total = 0.0;
  for (auto _ : state) total += pass(admit, cold, compute);
  const double ideal = std::chrono::duration<double>(read + kBlocks * std::max(read, compute)).count();
  state.counters["ideal_fraction"] = ideal / (total / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

void BM_BraxWanStream(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_BraxWanStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BraxWanStream_Baseline(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_BraxWanStream_Baseline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
