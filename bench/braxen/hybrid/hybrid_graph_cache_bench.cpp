// The Core ML asset cache: a warm call (every digest memoised) against a cold one (the same valid
// entry, digests forgotten), and the entry test hashing its files in parallel against one at a time.
// The fixture: two 8 MiB checkpoints and 40 blocks whose blobs copy 4 MiB of INT8 values each.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/braxen/hybrid/hybrid_graph_cache.h"
#include "native/platform/common_crypto.h"
#include "native/platform/foundation.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Both sizes are in bytes: 8 << 20 is 8388608, and each of the kBlobValues I8 values takes one
// byte.
constexpr std::size_t kCheckpointBytes = 8 << 20;
constexpr std::size_t kBlobValues = 4 << 20;

// Lays out templates, checkpoints and recipe in a temporary directory. `dir` must stay the first
// member, because the initialisers of `templates` and `weights` read it.
struct Fixture {
  omb::test::TempDir dir;
  fs::path templates = dir / "BraxenANE";
  fs::path weights = dir / "models";

  Fixture() {
    omb::platform::foundation::set_user_caches_directories_for_testing(std::vector<fs::path>{dir / "caches"});
    fs::create_directories(weights);
    json recipe = {{"version", 1}};
    for (const auto& [name, blocks] : {std::pair<std::string, int>{"wan", 30}, {"flash", 10}}) {
      std::string checkpoint(kCheckpointBytes, '\0');
      // Fills the checkpoint with a repeatable byte pattern by keeping bits 24 to 31 of the
      // product: i = 1 gives 0x9E, i = 2 gives 0x3C.
      for (std::size_t i = 0; i < checkpoint.size(); ++i) checkpoint[i] = static_cast<char>((i * 2654435761u) >> 24);
      std::ofstream(weights / (name + ".safetensors"), std::ios::binary) << checkpoint;
      fs::create_directories(templates / name);
      std::ofstream(templates / name / "manifest.json") << "{}";
      json entries = json::array();
      for (int b = 0; b < blocks; ++b) {
        fs::create_directories(templates / name / ("block-" + std::to_string(b) + ".mlmodelc"));
        std::ofstream(templates / name / ("block-" + std::to_string(b) + ".mlmodelc") / "model.json") << "{}";
        // Blocks start 64 KiB apart, so their spans overlap. The last wan block, b = 29, starts at
        // 1900544 and ends at 6094848, inside the 8388608-byte checkpoint, so substr never returns
        // a short span.
        const std::size_t offset = static_cast<std::size_t>(b) * 65536;
        // The blob must equal what the recipe entry below describes, a 0x01 prefix byte and then
        // the copied span, since its digest is recorded there.
        const std::string blob = "\x01" + checkpoint.substr(offset, kBlobValues);
        entries.push_back({{"sha256", omb::platform::sha256_hex(blob.data(), blob.size())},
                           {"spans", {{{"prefix", "01"}, {"offset", offset}, {"type", "I8"}, {"count", kBlobValues}}}}});
      }
      recipe[name] = {{"source_size", kCheckpointBytes},
                      {"source_sha256", omb::platform::sha256_hex(checkpoint.data(), checkpoint.size())},
                      {"blocks", entries}};
    }
    std::ofstream(templates / "recipe.json") << recipe.dump();
    // Runs once here so that the first timed call does not have to build the entry.
    braxen::PrepareHybridGraphs(templates, weights);
  }
  // Drops the override in the destructor body, which runs before `dir` is destroyed.
  ~Fixture() { omb::platform::foundation::set_user_caches_directories_for_testing(std::nullopt); }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Clears the digests inside the timed loop, so every iteration hashes again, not only the first.
// The thread setting outlives the call, hence the reset to 0 at the end; without it a run with 1
// would slow later benchmarks.
void cold_call(benchmark::State& state, unsigned threads) {
  Fixture& f = fixture();
  braxen::detail::set_hybrid_cache_hash_threads(threads);
  for (auto _ : state) {
    braxen::detail::clear_hybrid_cache_digests();
    benchmark::DoNotOptimize(braxen::PrepareHybridGraphs(f.templates, f.weights));
  }
  braxen::detail::set_hybrid_cache_hash_threads(0);
}

void BM_HybridCacheWarmCall(benchmark::State& state) {
  Fixture& f = fixture();
  // Fills the digests before timing, as an earlier cold benchmark may have left them cleared.
  braxen::PrepareHybridGraphs(f.templates, f.weights);
  const std::uint64_t hashed = braxen::detail::hybrid_cache_hashed_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(braxen::PrepareHybridGraphs(f.templates, f.weights));
  // Bytes hashed over the whole loop, not per iteration; anything above 0 means a warm call
  // recomputed a digest.
  state.counters["hashed_bytes"] = static_cast<double>(braxen::detail::hybrid_cache_hashed_bytes() - hashed);
}
OMB_BENCH_GOAL(BM_HybridCacheWarmCall, 100, "asset cache warm call vs cold");
BENCHMARK(BM_HybridCacheWarmCall)->Unit(benchmark::kMillisecond);

void BM_HybridCacheWarmCall_Baseline(benchmark::State& state) { cold_call(state, 0); }
BENCHMARK(BM_HybridCacheWarmCall_Baseline)->Unit(benchmark::kMillisecond);

void BM_HybridCacheParallelHashing(benchmark::State& state) { cold_call(state, 0); }
BENCHMARK(BM_HybridCacheParallelHashing)->Unit(benchmark::kMillisecond);

// Differs from its counterpart only in the thread count, 1 instead of 0.
void BM_HybridCacheParallelHashing_Baseline(benchmark::State& state) { cold_call(state, 1); }
BENCHMARK(BM_HybridCacheParallelHashing_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
