// The FFN probe's pack of one 344-row chunk of the [1376, 2560] activation into its FP16 Core ML
// input, against a memcpy of the chunk's float32 rows.
#include "bench/ratio.h"
#include "native/torch/ane_ffn.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kRows = 1376, kHidden = 2560, kBucket = 344;

std::vector<float> activation() {
  std::vector<float> x(static_cast<std::size_t>(kRows) * kHidden);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 1000) / 100 - 5;
  return x;
}

void set_items(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kBucket * kHidden);
}

// Into an input that already exists, as the probe packs its Core ML inputs; the baseline copies into
// an existing buffer too.
void BM_FfnProbePack(benchmark::State& state) {
  const std::vector<float> x = activation();
  std::vector<std::uint16_t> packed(static_cast<std::size_t>(kBucket) * kHidden);
  for (auto _ : state) {
    omb::torch_backend::ffn_probe::pack_into(x.data(), kRows, kHidden, kBucket, kBucket, packed.data());
    benchmark::ClobberMemory();
  }
  set_items(state);
}
OMB_BENCH_GOAL(BM_FfnProbePack, 0.5, "FFN probe pack (float32 to FP16) vs memcpy");
BENCHMARK(BM_FfnProbePack)->Unit(benchmark::kMicrosecond);

void BM_FfnProbePack_Baseline(benchmark::State& state) {
  const std::vector<float> x = activation();
  std::vector<float> to(static_cast<std::size_t>(kBucket) * kHidden);
  for (auto _ : state) {
    std::memcpy(to.data(), x.data() + static_cast<std::size_t>(kBucket) * kHidden, to.size() * 4);
    benchmark::ClobberMemory();
  }
  set_items(state);
}
BENCHMARK(BM_FfnProbePack_Baseline)->Unit(benchmark::kMicrosecond);

}  // namespace
