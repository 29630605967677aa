// Wan weight streaming over 30 blocks of 32 MiB (three tensors each, read in 4 MiB pieces) whose
// compute takes as long as reading them: BM_BraxWanStream (every read-ahead admitted) against
// BM_BraxWanStream_Baseline (none admitted, every block read synchronously), with the file in the page
// cache (/0) and dropped from it before every pass (/1, cold).
//
// The read time of a block is calibrated once per cache state, before either side runs, so both sides
// compute for the same time: after a warm-up pass, the median per block over several synchronous
// passes with no compute. The compute stands for the GPU's share of a block, which leaves the processor
// to the reads: the block's thread sleeps until its deadline.
//
// Each side's time is the median of seven passes. Counters: read_ms (calibrated read per block),
// ideal_fraction (the ideal overlapped time, the first block's read plus 30 blocks of the longer of
// read and compute, over the measured time; meaningful for the read-ahead side) and hidden_fraction
// (the stream's own figure: read-ahead time that overlapped the previous block's compute over all
// read-ahead time). On a machine whose cores are all busy, starting the read-ahead thread alone can
// take milliseconds: compare runs on a quiet machine.
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/braxen/layers/weights.h"
#include "native/platform/mps.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlocks = 30;
constexpr std::int64_t kMiB = 1 << 20;
// One block's tensors: 32 MiB in all, the first read in 4 MiB pieces and a last piece of 1 MiB.
constexpr std::array<std::int64_t, 3> kTensorBytes{17 * kMiB, 11 * kMiB, 4 * kMiB};

std::string tensor_name(int block, std::size_t t) {
  return "blocks." + std::to_string(block) + ".self_attn.w" + std::to_string(t) + ".weight";
}

struct StreamFile {
  omb::test::TempDir dir;
  std::string path = (dir / "wan.safetensors").string();
  StreamFile() {
    omb::test::CheckpointSpec spec;
    for (int b = 0; b < kBlocks; ++b) {
      for (std::size_t t = 0; t < kTensorBytes.size(); ++t) {
        spec.add(omb::test::tensor_spec(tensor_name(b, t), "I8", {4, kTensorBytes[t] / 4},
                                        omb::test::Fill::hash(100, static_cast<std::uint64_t>(b * 8 + t))));
      }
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

struct PassResult {
  double seconds = 0;
  std::vector<double> block_reads;  // seconds spent getting each block's tensors
  bx::WanStreamStats stats;
};

// One pass over the 30 blocks; each block "computes" for `compute` after its tensors are on the device.
PassResult pass(bool admit, bool cold, Clock::duration compute) {
  const std::string& path = stream_file().path;
  if (cold) drop_from_page_cache(path);
  bx::Weights weights(path, omb::platform::mps::device(), c10::ScalarType::BFloat16, false,
                      bx::BraxCheckpoint::Generic, false);
  weights.enable_wan_streaming({}, [admit](std::uint64_t) { return admit; });
  PassResult result;
  const auto start = Clock::now();
  for (int b = 0; b < kBlocks; ++b) {
    weights.with_wan_block(b, bx::WanBlockUse::Block, [&] {
      const auto got = Clock::now();
      const auto deadline = got + compute;
      for (std::size_t t = 0; t < kTensorBytes.size(); ++t) benchmark::DoNotOptimize(weights.get(tensor_name(b, t)));
      result.block_reads.push_back(std::chrono::duration<double>(Clock::now() - got).count());
      std::this_thread::sleep_until(deadline);
    });
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.stats = weights.wan_stream_stats();
  return result;
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// The synchronous read time of one block, measured once per cache state: the median over the blocks
// of several passes (a block whose fresh buffers page-fault does not set the figure).
Clock::duration read_time(bool cold) {
  static const std::array<Clock::duration, 2> calibrated = [] {
    std::array<Clock::duration, 2> times{};
    for (const bool c : {false, true}) {
      pass(false, c, Clock::duration::zero());  // warm-up: allocator, thread pool, page cache
      std::vector<double> reads;
      for (int i = 0; i < 5; ++i) {
        const PassResult result = pass(false, c, Clock::duration::zero());
        reads.insert(reads.end(), result.block_reads.begin(), result.block_reads.end());
      }
      times[c ? 1 : 0] = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(median(reads)));
    }
    return times;
  }();
  return calibrated[cold ? 1 : 0];
}

constexpr int kPasses = 7;

// Each side's time is the median of kPasses passes.
void run(benchmark::State& state, bool admit) {
  const omb::bench::ThreadScope threads(2);
  const bool cold = state.range(0) != 0;
  const Clock::duration read = read_time(cold);
  const Clock::duration compute = read;
  double prefetched_ms = 0.0, overlapped_ms = 0.0, seconds = 0.0;
  for (auto _ : state) {
    std::vector<double> passes;
    for (int i = 0; i < kPasses; ++i) {
      const PassResult result = pass(admit, cold, compute);
      passes.push_back(result.seconds);
      prefetched_ms += result.stats.prefetched_read_ms;
      overlapped_ms += result.stats.overlapped_read_ms;
    }
    seconds = median(passes);
    state.SetIterationTime(seconds);
  }
  const double ideal = std::chrono::duration<double>(read + kBlocks * std::max(read, compute)).count();
  state.counters["read_ms"] = std::chrono::duration<double, std::milli>(read).count();
  state.counters["ideal_fraction"] = ideal / seconds;
  state.counters["hidden_fraction"] = prefetched_ms > 0 ? overlapped_ms / prefetched_ms : 0.0;
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

void BM_BraxWanStream(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_BraxWanStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_BraxWanStream_Baseline(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_BraxWanStream_Baseline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
