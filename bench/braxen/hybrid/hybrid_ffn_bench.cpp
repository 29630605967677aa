// The hybrid FFN operator at the real layer's size (1376 rows, width 6912): rows 0 to 943 through the
// Core ML model while the device computes the other 432, against the same two shares run back to
// back (a 944-row call, wholly Core ML, then a 432-row call, wholly on the device). On Apple hardware
// the split must not cost more than its parts (ratio >= 1.0). Here both shares run on the CPU
// stand-ins on one thread, so the split cannot overlap them and the ratio sits around 1.0 by noise:
// the table shows it as not applicable on this machine.
//
// The backend is built over the test build's qualified fixture package: the benchmark binary links
// the fixture digests as the tests do, and skips these benchmarks when it does not.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/platform/mps.h"
#include "native/torch/ane_gpu.h"
#include "tests/support/hybrid_models.h"
#include "tests/support/qualified_package.h"
#include "tests/support/resident_fixture.h"
#include "tests/support/temp_dir.h"

#include <ATen/Parallel.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

namespace tb = omb::torch_backend;

constexpr std::int64_t kRows = 1376, kWidth = 6912;
const int kBlock = 0;

// The package, the full-width models of one block and the backend, made once.
struct Fixture {
  Fixture() {
    try {
      omb::test::write_qualified_package(dir / "package", dir / "weights", true);
      omb::test::HybridModelOptions options;
      options.sha256 = tb::ane_gpu::dit_sha;
      options.blocks = {kBlock};
      options.ffn_width = kWidth;
      options.projections = false;
      options.vae = false;
      block = omb::test::write_hybrid_models(dir / "models", options).at(kBlock);
      backend = std::make_unique<tb::AneGpu>(dir / "package", dir / "models");
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  omb::test::TempDir dir;
  omb::test::HybridBlock block;
  std::unique_ptr<tb::AneGpu> backend;
  std::string error;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

at::Tensor ffn(const at::Tensor& x, const omb::test::HybridBlock& b) {
  static const c10::OperatorHandle op =
      c10::Dispatcher::singleton().findSchemaOrThrow("ombrel_exp::ffn", "");
  torch::jit::Stack stack{x, b.gate, b.up, b.down, static_cast<std::int64_t>(kBlock)};
  op.callBoxed(&stack);
  return stack.back().toTensor();
}

// Runs `body` under a restore scope of the fixture's backend, or skips without one.
template <typename Body>
void run(benchmark::State& state, Body body) {
  const omb::bench::ThreadScope threads(2);
  Fixture& f = fixture();
  if (!f.backend) {
    state.SkipWithError(("no hybrid backend: " + f.error).c_str());
    return;
  }
  std::atomic<bool> cancel{false};
  tb::AneGpu::RestoreScope scope(*f.backend, cancel);
  const at::Tensor x = omb::test::device_activation(kRows, 1);
  ffn(x, f.block);  // loads the block's model and makes the bridge
  for (auto _ : state) {
    body(x, f.block);
    omb::platform::mps::synchronize();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_HybridFfnSplit(benchmark::State& state) {
  run(state, [](const at::Tensor& x, const omb::test::HybridBlock& b) { benchmark::DoNotOptimize(ffn(x, b)); });
}
OMB_BENCH_NOT_APPLICABLE(BM_HybridFfnSplit,
                         "split FFN vs its two shares back to back: both shares run on one CPU thread here");
BENCHMARK(BM_HybridFfnSplit)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_HybridFfnSplit_Baseline(benchmark::State& state) {
  run(state, [](const at::Tensor& x, const omb::test::HybridBlock& b) {
    benchmark::DoNotOptimize(ffn(x.narrow(0, 0, 944), b));
    benchmark::DoNotOptimize(ffn(x.narrow(0, 944, kRows - 944), b));
  });
}
BENCHMARK(BM_HybridFfnSplit_Baseline)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
