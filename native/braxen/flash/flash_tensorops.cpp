// Host side of the tensor-ops window attention: the process-wide kernel (built once; a failed or
// refused build is final), the argument checks, the alignment of the inputs, the encoding of one
// dispatch, and the registration of flash_tensorops_window with the Metal stand-in (its body is in
// flash_tensorops_kernel.cpp; the kernel keeps a pool of staged planes, one per dispatch running at
// once, for the process's life). Any thread may call these functions.
#include "native/braxen/flash/flash_tensorops.h"

#include "native/braxen/layers/convrot.h"
#include "native/braxen/flash/flash_tensorops_kernel.h"
#include "native/platform/metal.h"
#include "native/platform/mps.h"
#include "native/platform/process_info.h"

#include <c10/util/Exception.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bx {
namespace {

namespace metal = omb::platform::metal;
namespace mps = omb::platform::mps;
namespace kernel = detail::flash_tensorops;
using kernel::FlashGeometry;

constexpr std::uint64_t kThreads = 256;  // 8 SIMD groups of 32

// Kernel buffer indices: keys of planes 0 to 3 at 3 to 6, values at 7 to 10.
constexpr std::uint32_t kQuery = 0, kOutput = 1, kGeometry = 2, kKeys = 3, kValues = 7;

constexpr const char* kFunction = "flash_tensorops_window";

constexpr const char* kSource =
    "// Braxen Flash: window attention over separate key/value planes with Metal 4 tensor operations\n"
    "// FLASH_QUERY_ROWS x 8 queries per threadgroup, FLASH_KEY_ROWS-key tiles, FLASH_SIMDGROUPS SIMD groups\n"
    "// QK and PV by matmul2d (32 x 64 x 64), float accumulators, online softmax per tile\n"
    "kernel flash_tensorops_window\n";

// Threadgroup memory the kernel declares: query tile 32 x 64 half, key and value tiles 64 x 64 half
// each, logit tile 32 x 64 float, and a maximum, a sum and a correction per query.
constexpr std::uint64_t kStaticThreadgroupMemory = 32 * 64 * 2 + 2 * (64 * 64 * 2) + 32 * 64 * 4 + 3 * 32 * 4;

kernel::Buffers buffers_of(const metal::Arguments& a) {
  const FlashGeometry& g = a.bytes_as<FlashGeometry>(kGeometry);
  kernel::Buffers buffers;
  buffers.q = a.buffer_as<const std::uint16_t>(kQuery);
  buffers.y = a.buffer_as<std::uint16_t>(kOutput);
  for (std::uint32_t p = 0; p < g.planes && p < kernel::kMaxPlanes; ++p) {
    buffers.k[p] = a.buffer_as<const std::uint16_t>(kKeys + p);
    buffers.v[p] = a.buffer_as<const std::uint16_t>(kValues + p);
  }
  return buffers;
}

// Staged planes kept for later dispatches: a dispatch takes one (or makes one) and gives it back
// when it returns, so that the staging memory of one frame's blocks is the previous block's.
class StagingPool {
 public:
  // Stages the dispatch's planes into a kept object; the result goes back to `pool` when released.
  static std::shared_ptr<const void> stage(const std::shared_ptr<StagingPool>& pool, const metal::Arguments& a,
                                           std::uint64_t batches) {
    std::unique_ptr<kernel::StagedPlanes> planes;
    {
      const std::lock_guard<std::mutex> lock(pool->mutex_);
      if (!pool->free_.empty()) {
        planes = std::move(pool->free_.back());
        pool->free_.pop_back();
      }
    }
    if (!planes) planes = std::make_unique<kernel::StagedPlanes>();
    planes->stage(buffers_of(a), a.bytes_as<FlashGeometry>(kGeometry), batches, kernel::Kernel::automatic);
    return std::shared_ptr<kernel::StagedPlanes>(planes.release(), [pool](kernel::StagedPlanes* p) {
      std::unique_ptr<kernel::StagedPlanes> owned(p);
      const std::lock_guard<std::mutex> lock(pool->mutex_);
      pool->free_.push_back(std::move(owned));
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<kernel::StagedPlanes>> free_;  // guarded by mutex_
};

metal::KernelInstance instantiate(const metal::Macros&) {
  metal::KernelInstance instance;
  instance.static_threadgroup_memory_length = kStaticThreadgroupMemory;
  // Every threadgroup stages the keys and values of its windows, which overlap the neighbouring
  // threadgroups' windows: the planes are staged once per dispatch instead.
  const auto pool = std::make_shared<StagingPool>();
  instance.prepare = [pool](const metal::Arguments& a, metal::Size grid) {
    return StagingPool::stage(pool, a, grid.depth);
  };
  instance.body = [](const metal::Threadgroup& group) {
    const metal::Arguments& a = group.arguments;
    kernel::run_threadgroup(buffers_of(a), *static_cast<const kernel::StagedPlanes*>(group.prepared),
                            a.bytes_as<FlashGeometry>(kGeometry), group.position.width, group.position.height,
                            group.position.depth, kernel::Kernel::automatic);
  };
  return instance;
}

// The source requires its three tile macros and compiles only with the sizes above.
const metal::KernelRegistration kRegistration{metal::KernelDefinition{kFunction,
                                                                      {{"FLASH_QUERY_ROWS", "", {"4"}},
                                                                       {"FLASH_KEY_ROWS", "", {"64"}},
                                                                       {"FLASH_SIMDGROUPS", "", {"8"}}},
                                                                      true,
                                                                      instantiate}};

// The pipeline, or null when the path is unavailable.
struct Kernel {
  std::shared_ptr<const metal::ComputePipelineState> pipeline;
};

std::shared_ptr<const metal::ComputePipelineState> build_pipeline() {
  if (!omb::platform::process_info::is_operating_system_at_least({26, 4, 0})) return nullptr;
  if (!tensorops_hardware_available()) return nullptr;
  metal::Error error;
  std::shared_ptr<const metal::ComputePipelineState> pipeline;
  try {
    metal::Device& device = mps::current_stream().device();
    metal::CompileOptions options;
    options.language_version = metal::LanguageVersion::version_4_0;
    options.preprocessor_macros = {{"FLASH_QUERY_ROWS", "4"}, {"FLASH_KEY_ROWS", "64"}, {"FLASH_SIMDGROUPS", "8"}};
    const auto library = device.new_library_with_source(kSource, options, &error);
    if (library != nullptr) pipeline = device.new_compute_pipeline_state(library->new_function(kFunction), &error);
  } catch (const std::exception& e) {
    // Construction reports instead of throwing: the decoder then takes the Metal window kernel.
    pipeline = nullptr;
    error.localized_description = e.what();
  }
  if (pipeline != nullptr && pipeline->thread_execution_width() == 32 &&
      pipeline->max_total_threads_per_threadgroup() >= kThreads)
    return pipeline;
  std::fprintf(stderr, "Braxen Flash TensorOps initialization failed: %s\n",
               error.localized_description.empty() ? "unsupported pipeline resources"
                                                    : error.localized_description.c_str());
  return nullptr;
}

const Kernel& kernel_state() {
  static const Kernel built{build_pipeline()};
  return built;
}

// Contiguous, starting at an element offset that is a multiple of 4 (the kernel reads every buffer
// in 8-byte groups of four BF16 values).
at::Tensor aligned(const at::Tensor& t) {
  at::Tensor c = t.contiguous();
  if (c.storage_offset() % 4 != 0) c = c.clone();
  return c;
}

void bind(metal::ComputeCommandEncoder& encoder, const at::Tensor& t, std::uint32_t index) {
  encoder.set_buffer(mps::buffer_of(t), mps::byte_offset_of(t), index);
}

}  // namespace

bool flash_tensorops_available() { return mps::is_available() && kernel_state().pipeline != nullptr; }

at::Tensor tensorops_window_attention(const at::Tensor& q, c10::ArrayRef<FlashKV> planes, int h, int w,
                                      bool condition) {
  const std::int64_t tokens = static_cast<std::int64_t>(h) * w;
  TORCH_CHECK(h > 0 && w > 0 && q.defined() && q.device() == mps::device() && q.scalar_type() == at::kBFloat16 &&
                  q.dim() == 4 && q.size(2) == tokens && q.size(3) == kernel::kHeadDim && !planes.empty() &&
                  planes.size() <= static_cast<std::size_t>(kernel::kMaxPlanes) && flash_tensorops_available(),
              "Unsupported Flash TensorOps attention");
  const at::Tensor& k0 = planes[0].k;
  TORCH_CHECK(k0.defined() && k0.dim() == 4 && k0.size(1) >= 1 && q.size(1) % k0.size(1) == 0 &&
                  k0.size(0) == q.size(0) && k0.size(2) == q.size(2) && k0.size(3) == kernel::kHeadDim,
              "Invalid Flash key geometry");
  for (const FlashKV& plane : planes) {
    for (const at::Tensor* t : {&plane.k, &plane.v}) {
      TORCH_CHECK(t->defined() && t->sizes() == k0.sizes() && t->device() == q.device() &&
                      t->scalar_type() == q.scalar_type(),
                  "Invalid Flash K/V planes");
    }
  }

  const at::Tensor qa = aligned(q);
  std::vector<at::Tensor> keys, values;
  for (const FlashKV& plane : planes) {
    keys.push_back(aligned(plane.k));
    values.push_back(aligned(plane.v));
  }
  at::Tensor y = at::empty(qa.sizes(), qa.options());
  const FlashGeometry geometry{static_cast<std::uint32_t>(h),
                               static_cast<std::uint32_t>(w),
                               static_cast<std::uint32_t>(planes.size()),
                               static_cast<std::uint32_t>(q.size(1)),
                               static_cast<std::uint32_t>(k0.size(1)),
                               condition ? 1u : 0u};
  const metal::Size grid{kernel::tiles_of(static_cast<std::uint64_t>(h), static_cast<std::uint64_t>(w)),
                         static_cast<std::uint64_t>(q.size(1)), static_cast<std::uint64_t>(q.size(0))};

  const auto& pipeline = kernel_state().pipeline;
  mps::Stream& stream = mps::current_stream();
  stream.dispatch_sync([&] {
    metal::ComputeCommandEncoder& encoder = stream.command_encoder();
    encoder.set_compute_pipeline_state(pipeline);
    bind(encoder, qa, kQuery);
    bind(encoder, y, kOutput);
    encoder.set_bytes(&geometry, sizeof geometry, kGeometry);
    for (std::uint32_t p = 0; p < static_cast<std::uint32_t>(kernel::kMaxPlanes); ++p) {
      // Unused planes are bound to plane 0 (the kernel reads only the planes the geometry counts).
      const std::size_t used = p < keys.size() ? p : 0;
      bind(encoder, keys[used], kKeys + p);
      bind(encoder, values[used], kValues + p);
    }
    encoder.dispatch_threadgroups(grid, metal::Size{kThreads, 1, 1});
    encoder.memory_barrier_buffers();
  });
  return y;
}

}  // namespace bx
