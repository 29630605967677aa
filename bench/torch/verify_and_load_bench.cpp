// Verified graph loading of a 512 MiB graph against the openssl program hashing the same file:
//  - BM_GraphVerify: the verification alone (one read into memory, SHA-256 over every byte);
//  - BM_VerifyAndLoad: all of load_verified (manifest checks, verification, TorchScript load from the
//    verified bytes).
// Both are compared with `openssl dgst -sha256` on the same file. The file is made in a temporary
// directory on first use and removed when the benchmark program ends.
#include "native/torch/graph.h"
#include "tests/support/graph_package.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// A package whose dit-1.pt holds a 512 MiB parameter.
struct LargePackage {
  LargePackage() {
    omb::test::PackageOptions options;
    options.frames = {1};
    options.parameters = {{"table", at::arange(128 << 20, at::kFloat)}};
    omb::test::write_package(dir.path(), options);
    graph = dir / "dit-1.pt";
    bytes = fs::file_size(graph);
    digest = omb::test::read_manifest(dir.path())["files"]["dit-1.pt"]["sha256"];
  }
  omb::test::TempDir dir;
  fs::path graph;
  std::uintmax_t bytes = 0;
  std::string digest;
};

const LargePackage& large_package() {
  static const auto package = std::make_unique<LargePackage>();
  return *package;
}

void BM_VerifyAndLoad(benchmark::State& state) {
  const LargePackage& package = large_package();
  for (auto _ : state) {
    bool offloadable = false;
    torch::jit::Module module =
        omb::torch_backend::load_verified(package.graph, offloadable, {}, false, nullptr);
    benchmark::DoNotOptimize(module);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * package.bytes));
}
BENCHMARK(BM_VerifyAndLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void OpensslDigest(benchmark::State& state) {
  const LargePackage& package = large_package();
  const std::string command = "openssl dgst -sha256 '" + package.graph.string() + "'";
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
    if (out.find(package.digest) == std::string::npos) {
      state.SkipWithError("openssl did not print the file's digest");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * package.bytes));
}
BENCHMARK(OpensslDigest)->Name("BM_VerifyAndLoad_Baseline")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(3);
BENCHMARK(OpensslDigest)->Name("BM_GraphVerify_Baseline")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(3);

void BM_GraphVerify(benchmark::State& state) {
  const LargePackage& package = large_package();
  for (auto _ : state) {
    auto bytes = omb::torch_backend::read_verified_graph(package.graph, package.bytes, package.digest);
    if (!bytes) {
      state.SkipWithError("the graph did not verify");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * package.bytes));
}
BENCHMARK(BM_GraphVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
