// Host side of the Metal local attention: argument checks, the process-wide pipeline, the encoding
// of one dispatch; and the registration of the kernel local_attention_block32 with the Metal
// stand-in (its body is in local_attention_kernel.cpp).
#include "native/braxen/flash/metal_attention.h"

#include "native/braxen/flash/local_attention_kernel.h"
#include "native/platform/metal.h"
#include "native/platform/mps.h"

#include <c10/util/Exception.h>

#include <memory>

namespace bx {
namespace {

namespace metal = omb::platform::metal;
namespace mps = omb::platform::mps;
using detail::local_attention::Geometry;

constexpr int kSimdGroups = 8;
// 8 SIMD groups of 32 lanes make the 256 threads of a threadgroup, which is why build_pipeline
// insists on an execution width of 32.
constexpr std::uint64_t kThreads = 256;

// Kernel buffer indices.
constexpr std::uint32_t kQuery = 0, kKey = 1, kValue = 2, kOutput = 3, kGeometry = 4;

// The program: the common prelude (Geometry and the BF16 helpers) and the tiled kernel.
constexpr const char* kSource =
    "// Braxen local attention: Geometry record, BF16 widening and rounding helpers\n"
    "// tiled kernel: 8 SIMD groups, 8 x 8 queries per threadgroup, 32-key tiles\n"
    "kernel local_attention_block32\n";

// Threadgroup memory the tiled kernel declares: query/key tile 64 x 64 half, value tile 32 x 64
// half, probability tile 64 x 32 half, score tile 64 x 32 float.
constexpr std::uint64_t kStaticThreadgroupMemory = 64 * 64 * 2 + 32 * 64 * 2 + 64 * 32 * 2 + 64 * 32 * 4;

// Supplies the body that runs for one threadgroup. The macros are not read, because the
// registration below already limits which values are accepted. The lambda captures nothing and
// takes its buffers and the geometry record from the arguments bound at dispatch.
metal::KernelInstance instantiate(const metal::Macros&) {
  metal::KernelInstance instance;
  // The four tiles add up to 8192 + 4096 + 4096 + 8192 = 24576 bytes.
  instance.static_threadgroup_memory_length = kStaticThreadgroupMemory;
  instance.body = [](const metal::Threadgroup& group) {
    const metal::Arguments& a = group.arguments;
    const detail::local_attention::Buffers buffers{
        a.buffer_as<const std::uint16_t>(kQuery), a.buffer_as<const std::uint16_t>(kKey),
        a.buffer_as<const std::uint16_t>(kValue), a.buffer_as<std::uint16_t>(kOutput)};
    // The position's width, height and depth are the query block, the query head and the batch
    // item. The grid in metal_local_attention must list its sizes in the same order, or the body
    // would address other queries.
    detail::local_attention::run_threadgroup(buffers, a.bytes_as<Geometry>(kGeometry),
                                             group.position.width, group.position.height,
                                             group.position.depth,
                                             detail::local_attention::Kernel::automatic);
  };
  return instance;
}

// This build carries the form the engine compiles: 8 SIMD groups with the scale kept in registers.
const metal::KernelRegistration kRegistration{metal::KernelDefinition{
    "local_attention_block32",
    {{"BX_SIMD_GROUPS", "4", {"8"}}, {"BX_REGISTER_SCALE", "0", {"true", "1"}}},
    false,
    instantiate}};

struct Pipeline {
  std::shared_ptr<const metal::ComputePipelineState> state;
  bool block32 = true;
  std::int32_t simd_groups = kSimdGroups;
  std::uint64_t threads = kThreads;
};

Pipeline build_pipeline() {
  metal::Device& device = mps::current_stream().device();
  metal::CompileOptions options;
  // Both values must be among those the registration lists, here "true" and "8".
  options.preprocessor_macros = {{"BX_REGISTER_SCALE", "true"}, {"BX_SIMD_GROUPS", "8"}};
  metal::Error error;
  const auto library = device.new_library_with_source(kSource, options, &error);
  TORCH_CHECK(library != nullptr, "Metal Flash attention compilation failed: ", error.localized_description);
  metal::Error pipeline_error{"unexpected SIMD width"};
  Pipeline pipeline;
  pipeline.state = device.new_compute_pipeline_state(library->new_function("local_attention_block32"),
                                                     &pipeline_error);
  // The state is tested for null before its properties are read. The failure text follows the same
  // split: a null state reports the error of the pipeline call, any other failure the fixed text.
  TORCH_CHECK(pipeline.state != nullptr && pipeline.state->thread_execution_width() == 32 &&
                  pipeline.state->max_total_threads_per_threadgroup() >= kThreads,
              "Metal Flash attention pipeline failed: ",
              pipeline.state == nullptr ? pipeline_error.localized_description : "unexpected SIMD width");
  return pipeline;
}

// The function-local static is initialised once even when several threads arrive together; the
// others wait for the build to end.
const Pipeline& pipeline() {
  // A throwing initialiser leaves the static unbuilt: the next call tries again.
  static const Pipeline built = build_pipeline();
  return built;
}

}  // namespace

at::Tensor metal_local_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, int h, int w,
                                 bool condition) {
  const auto bf16 = at::kBFloat16;
  // The order matters: the dimension counts are tested before any size is read, and k.size(1) >= 1
  // before it serves as a divisor.
  TORCH_CHECK(h >= 1 && w >= 1 && q.dim() == 4 && k.dim() == 4 && v.sizes() == k.sizes() &&
                  q.size(0) == k.size(0) && q.size(3) == 64 && k.size(3) == 64 && q.size(1) >= 1 &&
                  k.size(1) >= 1 && q.size(1) % k.size(1) == 0 && q.device() == mps::device() &&
                  k.device() == q.device() && v.device() == q.device() && q.scalar_type() == bf16 &&
                  k.scalar_type() == bf16 && v.scalar_type() == bf16,
              "unsupported Metal Flash attention tensors");
  // Widened before the product, so that large h and w do not overflow int.
  const std::int64_t tokens = static_cast<std::int64_t>(h) * w;
  // The plane count is not passed in but follows from the key length: a 30 x 40 grid has 1200
  // tokens, so 4800 keys mean 4 planes. A remainder, or a count outside 1 to 4, is refused.
  TORCH_CHECK(q.size(2) == tokens && k.size(2) % tokens == 0 && k.size(2) / tokens >= 1 &&
                  k.size(2) / tokens <= 4,
              "invalid Flash attention geometry");

  // Fetched after the checks, so bad arguments fail without a compilation.
  const Pipeline& built = pipeline();
  // The kernel indexes densely packed memory, so strided inputs are copied here; tensors already
  // contiguous are used as they are. The handles stay in scope until the dispatch has been
  // encoded.
  const at::Tensor qc = q.contiguous(), kc = k.contiguous(), vc = v.contiguous();
  at::Tensor y = at::empty(q.sizes(), q.options());
  const Geometry geometry{static_cast<std::uint32_t>(h),
                          static_cast<std::uint32_t>(w),
                          static_cast<std::uint32_t>(k.size(2) / tokens),
                          static_cast<std::uint32_t>(q.size(1)),
                          static_cast<std::uint32_t>(k.size(1)),
                          condition ? 1u : 0u};
  // Blocks of 8 x 8 queries, rounded up in both directions: a 30 x 40 grid gives 4 x 5 = 20
  // groups, the last row of blocks being only partly inside the grid.
  const std::uint64_t groups = static_cast<std::uint64_t>((h + built.simd_groups - 1) / built.simd_groups) *
                               static_cast<std::uint64_t>((w + built.simd_groups - 1) / built.simd_groups);
  const metal::Size grid{groups, static_cast<std::uint64_t>(q.size(1)), static_cast<std::uint64_t>(q.size(0))};

  mps::Stream& stream = mps::current_stream();
  // The lambda captures locals by reference, which relies on dispatch_sync returning after it has
  // run.
  stream.dispatch_sync([&] {
    metal::ComputeCommandEncoder& encoder = stream.command_encoder();
    encoder.set_compute_pipeline_state(built.state);
    encoder.set_buffer(mps::buffer_of(qc), mps::byte_offset_of(qc), kQuery);
    encoder.set_buffer(mps::buffer_of(kc), mps::byte_offset_of(kc), kKey);
    encoder.set_buffer(mps::buffer_of(vc), mps::byte_offset_of(vc), kValue);
    encoder.set_buffer(mps::buffer_of(y), mps::byte_offset_of(y), kOutput);
    encoder.set_bytes(&geometry, sizeof geometry, kGeometry);
    // The first size counts threadgroups, the second the threads inside one of them.
    encoder.dispatch_threadgroups(grid, metal::Size{built.threads, 1, 1});
  });
  return y;
}

}  // namespace bx
