// The surface bridge's pack and unpack at the engine's sizes, against a memcpy of the same bytes and
// against libtorch's transpose-and-convert of the activation.
#include "bench/common/surface_bridge_bound.h"
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/common/surface_bridge.h"
#include "native/platform/cpu_form.h"
#include "native/platform/metal.h"
#include "native/platform/mps.h"

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace metal = omb::platform::metal;

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({944, 2560})->Args({1376, 7680})->Unit(benchmark::kMicrosecond);
}

at::Tensor activation(std::int64_t rows, std::int64_t channels) {
  return at::linspace(-3, 3, rows * channels).view({rows, channels}).to(at::kBFloat16);
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1) * 2);
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

void BM_SurfaceBridgePack(benchmark::State& state) {
  const omb::bench::ThreadScope threads(4);
  bx::BFloat16SurfaceBridge bridge(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const at::Tensor x = activation(state.range(0), state.range(1));
  for (auto _ : state) bridge.pack(x);
  set_bytes(state);
}
OMB_BENCH_GOAL(BM_SurfaceBridgePack, 0.5, "bridge pack vs memcpy");
BENCHMARK(BM_SurfaceBridgePack)->Apply(sizes);

void BM_SurfaceBridgeUnpack(benchmark::State& state) {
  const omb::bench::ThreadScope threads(4);
  bx::BFloat16SurfaceBridge bridge(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  at::Tensor y = at::empty({state.range(0), state.range(1)}, at::kBFloat16);
  for (auto _ : state) {
    bridge.encode(y, false);
    omb::platform::mps::synchronize();
  }
  set_bytes(state);
}
OMB_BENCH_GOAL(BM_SurfaceBridgeUnpack, 0.5, "bridge unpack vs memcpy");
BENCHMARK(BM_SurfaceBridgeUnpack)->Apply(sizes);

// The baseline: a memcpy of the same bytes run as a kernel on the same pool, with the bridge's grid
// and, like the bridge, no memory mover's bytes per threadgroup, so that it takes as many workers as
// the bridge (every intra-op thread) and the same runs of threadgroups, each copying its own 512
// bytes a threadgroup, contiguously. Buffer 0 to buffer 1.
constexpr std::uint64_t kTileBytes = 16 * 16 * 2;
const metal::KernelRegistration kCopyKernel{metal::KernelDefinition{
    "bench_copy_tiles", {}, false, [](const metal::Macros&) {
      metal::KernelInstance instance;
      instance.max_total_threads_per_threadgroup = 256;
      instance.run_body = [](const metal::ThreadgroupRun& run) {
        const auto* from = run.arguments.buffer_as<const char>(0);
        auto* to = run.arguments.buffer_as<char>(1);
        std::memcpy(to + run.first * kTileBytes, from + run.first * kTileBytes, (run.last - run.first) * kTileBytes);
      };
      return instance;
    }}};

// The bounds: the bridge's blocks (64 rows x 64 channels, the activation side through a contiguous
// copy, the same runs) without its conversions, once with plain 16-bit transposes in registers and
// once with no transpose at all (the copy's row r to texture line r, 128 bytes each): what this
// processor allows a blocked transpose here, and what it allows the access pattern alone.
metal::KernelDefinition block_kernel(const char* name, bool transpose) {
  return {name, {{"CHANNELS", "", {}}}, false, [transpose](const metal::Macros& resolved) {
            const std::uint64_t channels = std::stoull(resolved.at("CHANNELS"));
            metal::KernelInstance instance;
            instance.max_total_threads_per_threadgroup = 256;
            instance.run_body = [channels, transpose](const metal::ThreadgroupRun& run) {
              const auto* from = run.arguments.buffer_as<const std::uint16_t>(0);
              const metal::Texture& tex = run.arguments.texture(0);
              const std::uint64_t width = run.threadgroups_per_grid.width;
              alignas(64) std::uint16_t copy[64 * 64];
              // Whole grid rows only (the runs are, at these sizes): bands of 4 grid rows, blocks of
              // 4 x 4 tiles.
              for (std::uint64_t gy0 = run.first / width; gy0 < run.last / width; gy0 += 4) {
                const std::uint64_t lines = (std::min(gy0 + 4, run.last / width) - gy0) * 16;
                for (std::uint64_t gx0 = 0; gx0 < width; gx0 += 4) {
                  const std::uint64_t rows = (std::min(gx0 + 4, width) - gx0) * 16;
                  for (std::uint64_t r = 0; r < rows; ++r)
                    std::memcpy(copy + r * lines, from + (gx0 * 16 + r) * channels + gy0 * 16, lines * 2);
                  auto* first = static_cast<std::uint8_t*>(tex.base) + gy0 * 16 * tex.bytes_per_row + gx0 * 32;
                  if (transpose) {
                    omb::bench::transpose_block_avx2(copy, lines, first, tex.bytes_per_row, rows, lines);
                  } else {
                    for (std::uint64_t l = 0; l < lines; ++l)
                      std::memcpy(first + l * tex.bytes_per_row, copy + l * rows, rows * 2);
                  }
                }
              }
            };
            return instance;
          }};
}
const metal::KernelRegistration kBlockCopyKernel{block_kernel("bench_copy_blocks", false)};
const metal::KernelRegistration kBlockTransposeKernel{block_kernel("bench_transpose_blocks", true)};

// Runs one dispatch of `kernel` (channels as its CHANNELS) over the bridge's grid: buffer 0 `from`,
// buffer 1 `to` when given, texture 0 the bridge's input surface.
class Dispatcher {
 public:
  Dispatcher(const char* kernel, std::int64_t channels) {
    metal::Device& device = omb::platform::mps::current_stream().device();
    metal::Error error;
    const auto library = device.new_library_with_source(
        std::string("#define CHANNELS ") + std::to_string(channels) + "\nkernel " + kernel + "\n", {}, &error);
    if (!library) throw std::runtime_error(error.localized_description);
    pipeline_ = device.new_compute_pipeline_state(library->new_function(kernel), &error);
    if (!pipeline_) throw std::runtime_error(error.localized_description);
  }

  void run(const at::Tensor& from, const at::Tensor* to, const metal::Texture& texture) {
    omb::platform::mps::Stream& stream = omb::platform::mps::current_stream();
    stream.dispatch_sync([&] {
      metal::ComputeCommandEncoder& encoder = stream.command_encoder();
      encoder.set_compute_pipeline_state(pipeline_);
      encoder.set_buffer(omb::platform::mps::buffer_of(from), 0, 0);
      if (to) encoder.set_buffer(omb::platform::mps::buffer_of(*to), 0, 1);
      encoder.set_texture(texture, 0);
      encoder.dispatch_threadgroups(
          {static_cast<std::uint64_t>(from.size(0) / 16), static_cast<std::uint64_t>(from.size(1) / 16), 1},
          {16, 16, 1});
    });
    omb::platform::mps::synchronize();
  }

 private:
  std::shared_ptr<const metal::ComputePipelineState> pipeline_;
};

void copy_baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(4);
  bx::BFloat16SurfaceBridge bridge(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const at::Tensor from = activation(state.range(0), state.range(1));
  const at::Tensor to = at::empty_like(from);
  Dispatcher copy("bench_copy_tiles", state.range(1));
  for (auto _ : state) copy.run(from, &to, bridge.input.texture);
  set_bytes(state);
}
void BM_SurfaceBridgePack_Baseline(benchmark::State& state) { copy_baseline(state); }
BENCHMARK(BM_SurfaceBridgePack_Baseline)->Apply(sizes);
void BM_SurfaceBridgeUnpack_Baseline(benchmark::State& state) { copy_baseline(state); }
BENCHMARK(BM_SurfaceBridgeUnpack_Baseline)->Apply(sizes);

// The bounds against the same memcpy baseline.
void blocked(benchmark::State& state, const char* kernel) {
  const omb::bench::ThreadScope threads(4);
  bx::BFloat16SurfaceBridge bridge(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const at::Tensor from = activation(state.range(0), state.range(1));
  Dispatcher dispatcher(kernel, state.range(1));
  for (auto _ : state) dispatcher.run(from, nullptr, bridge.input.texture);
  set_bytes(state);
}
void BM_SurfaceBridgeBlockedTranspose(benchmark::State& state) {
  if (!omb::platform::cpu::processor_runs(omb::platform::cpu::Form::avx2)) {
    state.SkipWithError("the plain transpose needs AVX2");
    return;
  }
  blocked(state, "bench_transpose_blocks");
}
OMB_BENCH_NOT_APPLICABLE(BM_SurfaceBridgeBlockedTranspose,
                         "a bound: the bridge's blocks with plain 16-bit transposes, no conversion, vs memcpy");
BENCHMARK(BM_SurfaceBridgeBlockedTranspose)->Apply(sizes);
void BM_SurfaceBridgeBlockedTranspose_Baseline(benchmark::State& state) { copy_baseline(state); }
BENCHMARK(BM_SurfaceBridgeBlockedTranspose_Baseline)->Apply(sizes);

void BM_SurfaceBridgeBlockedCopy(benchmark::State& state) { blocked(state, "bench_copy_blocks"); }
OMB_BENCH_NOT_APPLICABLE(BM_SurfaceBridgeBlockedCopy,
                         "a bound: the bridge's blocked reads and writes, no transpose, vs memcpy");
BENCHMARK(BM_SurfaceBridgeBlockedCopy)->Apply(sizes);
void BM_SurfaceBridgeBlockedCopy_Baseline(benchmark::State& state) { copy_baseline(state); }
BENCHMARK(BM_SurfaceBridgeBlockedCopy_Baseline)->Apply(sizes);

void BM_SurfaceBridgePackVsTranspose(benchmark::State& state) { BM_SurfaceBridgePack(state); }
BENCHMARK(BM_SurfaceBridgePackVsTranspose)->Apply(sizes);
void BM_SurfaceBridgePackVsTranspose_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(4);
  const at::Tensor x = activation(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(x.t().to(at::kHalf).contiguous());
  set_bytes(state);
}
BENCHMARK(BM_SurfaceBridgePackVsTranspose_Baseline)->Apply(sizes);

}  // namespace
