// The Metal stand-in: kernel registration and compilation (with its failures), pipeline and device
// answers with their test overrides, and dispatch with the recorder. Also the OS version query.
#include "native/platform/metal.h"
#include "native/platform/process_info.h"
#include "tests/support/failure.h"

#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace omb::platform::metal {
namespace {

using omb::test::failure_of;

struct Marks {
  std::uint32_t base;
  std::uint32_t scale;
};

// Threadgroup (x, y, z) writes base + scale * linear index + TEST_ADD into out[linear index], and
// fills its threadgroup memory (the argument at index 0) to show that it is usable.
const KernelRegistration kMarkKernel{KernelDefinition{
    "test_mark_threadgroups",
    {{"TEST_ADD", "0", {"0", "1", "2"}}, {"TEST_THREADS", "1024", {}}},
    false,
    [](const Macros& macros) {
      const std::uint32_t add = static_cast<std::uint32_t>(std::stoul(macros.at("TEST_ADD")));
      const std::uint64_t threads = std::stoull(macros.at("TEST_THREADS"));
      if (threads == 0) throw CompileError("TEST_THREADS must be positive");
      KernelInstance instance;
      instance.static_threadgroup_memory_length = 1024;
      instance.max_total_threads_per_threadgroup = threads;
      instance.threadgroup_memory_indices = {0};
      instance.body = [add](const Threadgroup& g) {
        const auto& marks = g.arguments.bytes_as<Marks>(1);
        auto* out = g.arguments.buffer_as<std::uint32_t>(0);
        const std::uint64_t linear = g.linear_position();
        std::memset(g.threadgroup_memory.at(0), 0xAB, g.arguments.threadgroup_memory_length(0));
        out[linear] = marks.base + marks.scale * static_cast<std::uint32_t>(linear) + add;
      };
      return instance;
    }}};

// Declares 2048 static bytes and threadgroup-memory arguments at indices 1 and 2; counts into
// out[0] the threadgroups that saw exactly those two, of the lengths set, and fills both.
const KernelRegistration kTwoArgumentKernel{KernelDefinition{
    "test_two_threadgroup_arguments", {}, false, [](const Macros&) {
      KernelInstance instance;
      instance.static_threadgroup_memory_length = 2048;
      instance.threadgroup_memory_indices = {2, 1};
      instance.body = [](const Threadgroup& g) {
        const bool only_these = g.threadgroup_memory.size() == 2;
        for (const std::uint32_t index : {1u, 2u}) {
          const auto memory = g.threadgroup_memory.find(index);
          if (memory == g.threadgroup_memory.end()) return;
          std::memset(memory->second, 0xCD, g.arguments.threadgroup_memory_length(index));
        }
        if (only_these) static_cast<std::atomic<std::uint32_t>*>(g.arguments.buffer(0))->fetch_add(1);
      };
      return instance;
    }}};

// A run kernel: for every threadgroup of a run, counts it in counts[linear] (buffer 0) and writes
// its position as x + 100 y + 10000 z into positions[linear] (buffer 1). Reads its stride from the
// bytes at index 2, so a dispatch without them fails inside the kernel.
const KernelRegistration kRunKernel{KernelDefinition{
    "test_mark_runs", {}, false, [](const Macros&) {
      KernelInstance instance;
      instance.max_total_threads_per_threadgroup = 256;
      instance.run_body = [](const ThreadgroupRun& run) {
        auto* counts = run.arguments.buffer_as<std::atomic<std::uint32_t>>(0);
        auto* positions = run.arguments.buffer_as<std::uint32_t>(1);
        const std::uint32_t stride = run.arguments.bytes_as<std::uint32_t>(2);
        for (std::uint64_t linear = run.first; linear < run.last; ++linear) {
          const Size p = run.position(linear);
          counts[linear * stride].fetch_add(1);
          positions[linear] = static_cast<std::uint32_t>(p.width + 100 * p.height + 10000 * p.depth);
        }
      };
      return instance;
    }}};

// A kernel with a prepare step: prepare reads a uint32 at bytes index 1 (throwing on 0) and hands
// every threadgroup twice that value, which each writes into out[linear] (buffer 0); per-threadgroup
// calls or runs (TEST_FORM). Counts prepares and releases of the prepared value.
std::atomic<int> g_prepares{0};
std::atomic<int> g_released{0};
const KernelRegistration kPreparedKernel{KernelDefinition{
    "test_prepared", {{"TEST_FORM", "body", {"body", "runs"}}}, false, [](const Macros& macros) {
      KernelInstance instance;
      instance.prepare = [](const Arguments& a, Size) -> std::shared_ptr<const void> {
        ++g_prepares;
        const std::uint32_t value = a.bytes_as<std::uint32_t>(1);
        if (value == 0) throw std::runtime_error("nothing to prepare");
        return std::shared_ptr<const std::uint32_t>(new std::uint32_t(2 * value), [](const std::uint32_t* p) {
          ++g_released;
          delete p;
        });
      };
      auto write = [](const Arguments& a, const void* prepared, std::uint64_t linear) {
        a.buffer_as<std::uint32_t>(0)[linear] = *static_cast<const std::uint32_t*>(prepared);
      };
      if (macros.at("TEST_FORM") == "runs") {
        instance.run_body = [write](const ThreadgroupRun& run) {
          for (std::uint64_t linear = run.first; linear < run.last; ++linear) write(run.arguments, run.prepared, linear);
        };
      } else {
        instance.body = [write](const Threadgroup& g) { write(g.arguments, g.prepared, g.linear_position()); };
      }
      return instance;
    }}};

// A memory-moving run kernel of 1 MiB a threadgroup: each run waits 2 ms (so that any worker the
// dispatch started takes some) and adds the thread it ran on to the set at buffer 0 (under the mutex
// at buffer 1).
const KernelRegistration kMovingKernel{KernelDefinition{
    "test_moving", {}, false, [](const Macros&) {
      KernelInstance instance;
      instance.bytes_per_threadgroup = std::uint64_t{1} << 20;
      instance.run_body = [](const ThreadgroupRun& run) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::lock_guard<std::mutex> lock(*run.arguments.buffer_as<std::mutex>(1));
        run.arguments.buffer_as<std::set<std::thread::id>>(0)->insert(std::this_thread::get_id());
      };
      return instance;
    }}};

const KernelRegistration kTensorKernel{KernelDefinition{
    "test_tensor_ops", {}, true, [](const Macros&) { return KernelInstance{[](const Threadgroup&) {}}; }}};

std::string compile_error(const std::string& source, const CompileOptions& options = {}) {
  Error error;
  const auto library = system_default_device().new_library_with_source(source, options, &error);
  EXPECT_EQ(library, nullptr) << source;
  return error.localized_description;
}

class MetalStandInTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_pipeline_properties_for_testing(std::nullopt);
    set_gpu_family_for_testing(std::nullopt);
    set_pipeline_failure_for_testing("");
    set_recording_for_testing(false);
  }

  static std::shared_ptr<const ComputePipelineState> pipeline(const std::string& source,
                                                              const CompileOptions& options = {}) {
    Error error;
    const auto library = system_default_device().new_library_with_source(source, options, &error);
    EXPECT_NE(library, nullptr) << error.localized_description;
    if (!library) return nullptr;
    return system_default_device().new_compute_pipeline_state(
        library->new_function("test_mark_threadgroups"), &error);
  }
};

TEST_F(MetalStandInTest, CompilesRegisteredKernelsWithTheirMacros) {
  CompileOptions options;
  options.preprocessor_macros = {{"TEST_ADD", "1"}, {"UNRELATED", "7"}};
  Error error;
  const auto library = system_default_device().new_library_with_source(
      "// marks\n  kernel test_mark_threadgroups\n\n#define TEST_ADD 2\n", options, &error);
  ASSERT_NE(library, nullptr) << error.localized_description;
  EXPECT_EQ(library->function_names(), std::vector<std::string>{"test_mark_threadgroups"});
  EXPECT_EQ(library->new_function("other"), nullptr);
  const auto function = library->new_function("test_mark_threadgroups");
  ASSERT_NE(function, nullptr);
  // The source's #define wins over the options; macros the kernel does not read are not kept.
  EXPECT_EQ(function->macros(), (Macros{{"TEST_ADD", "2"}, {"TEST_THREADS", "1024"}}));

  const auto state = system_default_device().new_compute_pipeline_state(function, &error);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->thread_execution_width(), 32u);
  EXPECT_EQ(state->max_total_threads_per_threadgroup(), 1024u);
  EXPECT_EQ(state->static_threadgroup_memory_length(), 1024u);
  EXPECT_EQ(system_default_device().max_threadgroup_memory_length(), 32768u);
}

TEST_F(MetalStandInTest, FailsLikeACompiler) {
  CompileOptions bad_add;
  bad_add.preprocessor_macros = {{"TEST_ADD", "3"}};
  CompileOptions zero_threads;
  zero_threads.preprocessor_macros = {{"TEST_THREADS", "0"}};
  const struct {
    std::string source;
    CompileOptions options;
    std::string message;
  } cases[] = {
      {"kernel test_mark_threadgroups\nkernel no_such_kernel\n", {},
       "program_source:2:8: error: use of undeclared identifier 'no_such_kernel'"},
      {"  float x;\n", {}, "program_source:1:3: error: unknown type name 'float'"},
      {"kernel test_mark_threadgroups;\n", {}, "program_source:1:8: error: expected identifier"},
      {"kernel test_mark_threadgroups\n", bad_add,
       "program_source:1:8: error: static assertion failed: unsupported TEST_ADD = '3' in "
       "'test_mark_threadgroups'"},
      {"kernel test_mark_threadgroups\n", zero_threads,
       "program_source:1:8: error: TEST_THREADS must be positive"},
      {"kernel test_tensor_ops\n", {},
       "program_source:1:8: error: tensor operations in 'test_tensor_ops' require the Metal 4.0 "
       "language"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile_error(c.source, c.options), c.message) << c.source;

  CompileOptions metal4;
  metal4.language_version = LanguageVersion::version_4_0;
  Error error;
  EXPECT_NE(system_default_device().new_library_with_source("kernel test_tensor_ops", metal4, &error),
            nullptr);
  // An empty source is a library without functions.
  const auto empty = system_default_device().new_library_with_source("", {}, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->function_names().empty());
  EXPECT_EQ(system_default_device().new_compute_pipeline_state(nullptr, &error), nullptr);
  EXPECT_EQ(error.localized_description, "Compute function is nil");
}

TEST_F(MetalStandInTest, TestsOverrideDeviceAndPipelineAnswers) {
  EXPECT_TRUE(system_default_device().supports_family(GPUFamily::apple10));
  set_gpu_family_for_testing(GPUFamily::apple9);
  EXPECT_FALSE(system_default_device().supports_family(GPUFamily::apple10));
  EXPECT_TRUE(system_default_device().supports_family(GPUFamily::apple9));

  set_pipeline_properties_for_testing(PipelineProperties{16, 512, 16384});
  const auto narrow = pipeline("kernel test_mark_threadgroups");
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(narrow->thread_execution_width(), 16u);
  EXPECT_EQ(narrow->max_total_threads_per_threadgroup(), 512u);
  EXPECT_EQ(system_default_device().max_threadgroup_memory_length(), 16384u);
  // The kernel's own limit counts too.
  CompileOptions options;
  options.preprocessor_macros = {{"TEST_THREADS", "128"}};
  EXPECT_EQ(pipeline("kernel test_mark_threadgroups", options)->max_total_threads_per_threadgroup(), 128u);

  set_pipeline_failure_for_testing("Compiler encountered an internal error");
  Error error;
  const auto library = system_default_device().new_library_with_source("kernel test_mark_threadgroups", {}, &error);
  EXPECT_EQ(system_default_device().new_compute_pipeline_state(library->new_function("test_mark_threadgroups"), &error),
            nullptr);
  EXPECT_EQ(error.localized_description, "Compiler encountered an internal error");
}

TEST_F(MetalStandInTest, DispatchRunsEveryThreadgroupOnceAndIsRecorded) {
  CompileOptions options;
  options.preprocessor_macros = {{"TEST_ADD", "1"}};
  const auto state = pipeline("kernel test_mark_threadgroups", options);
  ASSERT_NE(state, nullptr);
  // 3 x 2 x 2 threadgroups write behind a 5-element offset of the buffer.
  std::vector<std::uint32_t> storage(5 + 12, 0);
  const Buffer buffer{storage.data(), storage.size() * sizeof(std::uint32_t)};
  const Marks marks{100, 3};

  set_recording_for_testing(true);
  ComputeCommandEncoder encoder;
  encoder.set_compute_pipeline_state(state);
  encoder.set_buffer(buffer, 5 * sizeof(std::uint32_t), 0);
  encoder.set_bytes(&marks, sizeof(marks), 1);
  encoder.set_threadgroup_memory_length(4096, 0);
  encoder.dispatch_threadgroups({3, 2, 2}, {256, 1, 1});
  encoder.memory_barrier_buffers();
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(storage[i], 0u);
  for (std::uint32_t i = 0; i < 12; ++i) EXPECT_EQ(storage[5 + i], 101 + 3 * i) << i;

  const auto records = recorded_dispatches_for_testing();
  ASSERT_EQ(records.size(), 1u);
  const DispatchRecord& r = records[0];
  EXPECT_EQ(r.function_name, "test_mark_threadgroups");
  EXPECT_EQ(r.macros.at("TEST_ADD"), "1");
  EXPECT_EQ(r.threadgroups_per_grid, (Size{3, 2, 2}));
  EXPECT_EQ(r.threads_per_threadgroup, (Size{256, 1, 1}));
  EXPECT_EQ(r.buffers.at(0).first.contents, storage.data());
  EXPECT_EQ(r.buffers.at(0).second, 20u);
  EXPECT_EQ(r.bytes.at(1).size(), sizeof(Marks));
  EXPECT_EQ(r.threadgroup_memory.at(0), 4096u);
  EXPECT_EQ(r.barriers_after, 1);
  set_recording_for_testing(false);
  EXPECT_TRUE(recorded_dispatches_for_testing().empty());
}

TEST_F(MetalStandInTest, DispatchRefusesWhatTheGpuWouldNotRun) {
  const auto state = pipeline("kernel test_mark_threadgroups");
  std::vector<std::uint32_t> storage(4, 0);
  const Marks marks{0, 1};
  ComputeCommandEncoder encoder;
  const auto dispatch = [&encoder](std::uint64_t threads) {
    return failure_of([&] { encoder.dispatch_threadgroups({1, 1, 1}, {threads, 1, 1}); });
  };
  EXPECT_EQ(dispatch(32), "dispatch without a compute pipeline state");
  encoder.set_compute_pipeline_state(state);
  EXPECT_EQ(dispatch(32), "kernel declares threadgroup memory at index 0, whose length is not set");
  encoder.set_threadgroup_memory_length(4096, 0);
  EXPECT_EQ(dispatch(32), "kernel reads 8 bytes at index 1, which were not set");
  encoder.set_buffer({storage.data(), 16}, 0, 0);
  encoder.set_bytes(&marks, sizeof(marks), 1);
  EXPECT_EQ(dispatch(1025), "threads per threadgroup exceed the pipeline's maximum");
  encoder.set_threadgroup_memory_length(32768 - 1024 + 1, 0);  // plus the static 1024 bytes
  EXPECT_EQ(dispatch(32), "threadgroup memory exceeds the device's maximum");
  encoder.set_threadgroup_memory_length(32768 - 1024, 0);
  encoder.dispatch_threadgroups({4, 1, 1}, {32, 32, 1});
  EXPECT_EQ(storage, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_THROW(encoder.set_buffer({storage.data(), 16}, 17, 0), std::logic_error);
  encoder.end_encoding();
  EXPECT_THROW(encoder.dispatch_threadgroups({1, 1, 1}, {32, 1, 1}), std::logic_error);
}

// Lengths set for one kernel stay bound on the encoder, as every binding does, but only the kernel
// that declares their index pays for them: a kernel whose own static memory nearly fills the device
// runs after one that set a large length elsewhere, while a kernel that really asks for too much, or
// leaves one of its arguments without a length, still fails.
TEST_F(MetalStandInTest, ThreadgroupMemoryCountsOnlyTheIndicesAKernelDeclares) {
  const auto marks_state = pipeline("kernel test_mark_threadgroups");
  Error error;
  const auto library = system_default_device().new_library_with_source("kernel test_two_threadgroup_arguments", {},
                                                                        &error);
  ASSERT_NE(library, nullptr) << error.localized_description;
  const auto two_state =
      system_default_device().new_compute_pipeline_state(library->new_function("test_two_threadgroup_arguments"), &error);
  ASSERT_NE(two_state, nullptr);
  std::vector<std::uint32_t> storage(4, 0);
  std::atomic<std::uint32_t> seen{0};
  const Marks marks{0, 1};

  set_recording_for_testing(true);
  ComputeCommandEncoder encoder;
  encoder.set_compute_pipeline_state(marks_state);
  encoder.set_buffer({storage.data(), 16}, 0, 0);
  encoder.set_bytes(&marks, sizeof(marks), 1);
  encoder.set_threadgroup_memory_length(28672, 0);  // with the static 1024 bytes: 29696
  encoder.dispatch_threadgroups({4, 1, 1}, {32, 1, 1});
  EXPECT_EQ(storage, (std::vector<std::uint32_t>{0, 1, 2, 3}));

  encoder.set_compute_pipeline_state(two_state);
  encoder.set_buffer({&seen, sizeof seen}, 0, 0);
  const auto dispatch = [&encoder] {
    return failure_of([&] { encoder.dispatch_threadgroups({3, 2, 1}, {64, 1, 1}); });
  };
  EXPECT_EQ(dispatch(), "kernel declares threadgroup memory at index 2, whose length is not set");
  encoder.set_threadgroup_memory_length(16384, 2);
  EXPECT_EQ(dispatch(), "kernel declares threadgroup memory at index 1, whose length is not set");
  encoder.set_threadgroup_memory_length(32768 - 2048 - 16384 + 1, 1);
  EXPECT_EQ(dispatch(), "threadgroup memory exceeds the device's maximum");
  EXPECT_EQ(seen.load(), 0u);  // nothing ran
  encoder.set_threadgroup_memory_length(32768 - 2048 - 16384, 1);  // exactly the device's 32768
  EXPECT_EQ(dispatch(), "");
  EXPECT_EQ(seen.load(), 6u);  // every threadgroup saw indices 1 and 2 only

  // Back to the first kernel: the 30720 bytes set at 1 and 2 are not its arguments.
  encoder.set_compute_pipeline_state(marks_state);
  encoder.set_buffer({storage.data(), 16}, 0, 0);
  const Marks later{10, 1};
  encoder.set_bytes(&later, sizeof later, 1);
  encoder.dispatch_threadgroups({4, 1, 1}, {32, 1, 1});
  EXPECT_EQ(storage, (std::vector<std::uint32_t>{10, 11, 12, 13}));
  encoder.set_threadgroup_memory_length(32768 - 1024 + 1, 0);
  EXPECT_THROW(encoder.dispatch_threadgroups({4, 1, 1}, {32, 1, 1}), std::logic_error);

  // The record keeps every length bound on the encoder at the time, as it keeps every buffer.
  const auto records = recorded_dispatches_for_testing();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].threadgroup_memory,
            (std::map<std::uint32_t, std::uint64_t>{{0, 28672}, {1, 32768 - 2048 - 16384}, {2, 16384}}));
}

TEST(ProcessInfoStandInTest, OperatingSystemVersion) {
  using process_info::OperatingSystemVersion;
  EXPECT_TRUE(process_info::is_operating_system_at_least({26, 4, 0}));
  EXPECT_FALSE(process_info::is_operating_system_at_least({26, 4, 1}));
  process_info::set_operating_system_version_for_testing(OperatingSystemVersion{26, 3, 9});
  EXPECT_FALSE(process_info::is_operating_system_at_least({26, 4, 0}));
  EXPECT_TRUE(process_info::is_operating_system_at_least({15, 0, 0}));
  process_info::set_operating_system_version_for_testing(std::nullopt);
  EXPECT_EQ(process_info::operating_system_version().minor, 4);
}

// The prepare step runs once per dispatch before any threadgroup, every threadgroup of both kernel
// forms reads what it made, and that is released when the dispatch returns; a prepare that throws
// leaves the dispatch unrun.
TEST_F(MetalStandInTest, PrepareRunsOncePerDispatchForEveryThreadgroup) {
  const int threads_before = at::get_num_threads();
  at::set_num_threads(3);
  for (const std::string form : {"body", "runs"}) {
    SCOPED_TRACE(form);
    CompileOptions options;
    options.preprocessor_macros = {{"TEST_FORM", form}};
    Error error;
    const auto library = system_default_device().new_library_with_source("kernel test_prepared", options, &error);
    ASSERT_NE(library, nullptr) << error.localized_description;
    const auto state = system_default_device().new_compute_pipeline_state(library->new_function("test_prepared"), &error);
    ASSERT_NE(state, nullptr) << error.localized_description;
    const Size grid{7, 5, 3};
    std::vector<std::uint32_t> out(grid.count(), 0);
    ComputeCommandEncoder encoder;
    encoder.set_compute_pipeline_state(state);
    encoder.set_buffer({out.data(), out.size() * sizeof(out[0])}, 0, 0);
    g_prepares = 0;
    g_released = 0;
    for (const std::uint32_t value : {21u, 5u}) {
      encoder.set_bytes(&value, sizeof value, 1);
      encoder.dispatch_threadgroups(grid, {32, 1, 1});
      EXPECT_EQ(out, std::vector<std::uint32_t>(grid.count(), 2 * value));
    }
    EXPECT_EQ(g_prepares.load(), 2);
    EXPECT_EQ(g_released.load(), 2);

    const std::uint32_t zero = 0;
    encoder.set_bytes(&zero, sizeof zero, 1);
    EXPECT_EQ(failure_of([&] { encoder.dispatch_threadgroups(grid, {32, 1, 1}); }), "nothing to prepare");
    EXPECT_EQ(out, std::vector<std::uint32_t>(grid.count(), 10u));
  }
  at::set_num_threads(threads_before);
}

}  // namespace
}  // namespace omb::platform::metal

namespace omb::platform::metal {
namespace {

// A kernel that takes runs of threadgroups runs every threadgroup exactly once, at its position,
// whatever the thread count splits the grid into; the dispatch is checked and recorded as any other,
// and what the kernel throws reaches the encoder's caller.
TEST_F(MetalStandInTest, RunKernelsRunEveryThreadgroupOnce) {
  Error error;
  const auto library = system_default_device().new_library_with_source("kernel test_mark_runs", {}, &error);
  ASSERT_NE(library, nullptr) << error.localized_description;
  const auto state = system_default_device().new_compute_pipeline_state(library->new_function("test_mark_runs"), &error);
  ASSERT_NE(state, nullptr) << error.localized_description;
  const int threads_before = at::get_num_threads();
  set_recording_for_testing(true);
  for (const Size grid : {Size{1, 1, 1}, Size{7, 5, 3}, Size{59, 20, 1}, Size{3, 400, 1}}) {
    for (const int threads : {1, 3, 4}) {
      SCOPED_TRACE(std::to_string(grid.width) + "x" + std::to_string(grid.height) + "x" + std::to_string(grid.depth) +
                   " on " + std::to_string(threads));
      at::set_num_threads(threads);
      std::vector<std::atomic<std::uint32_t>> counts(grid.count());
      std::vector<std::uint32_t> positions(grid.count(), 0xFFFFFFFFu);
      const std::uint32_t stride = 1;
      ComputeCommandEncoder encoder;
      encoder.set_compute_pipeline_state(state);
      encoder.set_buffer({counts.data(), counts.size() * sizeof(counts[0])}, 0, 0);
      encoder.set_buffer({positions.data(), positions.size() * sizeof(positions[0])}, 0, 1);
      encoder.set_bytes(&stride, sizeof stride, 2);
      encoder.dispatch_threadgroups(grid, {16, 16, 1});
      for (std::uint64_t z = 0, i = 0; z < grid.depth; ++z)
        for (std::uint64_t y = 0; y < grid.height; ++y)
          for (std::uint64_t x = 0; x < grid.width; ++x, ++i) {
            ASSERT_EQ(counts[i].load(), 1u) << i;
            ASSERT_EQ(positions[i], x + 100 * y + 10000 * z) << i;
          }
    }
  }
  EXPECT_EQ(recorded_dispatches_for_testing().size(), 12u);
  EXPECT_EQ(recorded_dispatches_for_testing().back().threadgroups_per_grid, (Size{3, 400, 1}));
  at::set_num_threads(4);

  std::vector<std::atomic<std::uint32_t>> counts(64);
  ComputeCommandEncoder encoder;
  encoder.set_compute_pipeline_state(state);
  encoder.set_buffer({counts.data(), counts.size() * sizeof(counts[0])}, 0, 0);
  encoder.set_buffer({counts.data(), counts.size() * sizeof(counts[0])}, 0, 1);
  EXPECT_EQ(failure_of([&] { encoder.dispatch_threadgroups({64, 1, 1}, {257, 1, 1}); }),
            "threads per threadgroup exceed the pipeline's maximum");
  EXPECT_EQ(failure_of([&] { encoder.dispatch_threadgroups({64, 1, 1}, {256, 1, 1}); }),
            "kernel reads 4 bytes at index 2, which were not set");
  at::set_num_threads(threads_before);
}

// A memory-moving kernel takes one worker per 16 MiB of its grid: below that the dispatching thread
// runs it all, above it no more workers than the bytes allow.
TEST_F(MetalStandInTest, MemoryMovingKernelsTakeAWorkerPerSixteenMiB) {
  Error error;
  const auto library = system_default_device().new_library_with_source("kernel test_moving", {}, &error);
  ASSERT_NE(library, nullptr) << error.localized_description;
  const auto state = system_default_device().new_compute_pipeline_state(library->new_function("test_moving"), &error);
  ASSERT_NE(state, nullptr) << error.localized_description;
  const int threads_before = at::get_num_threads();
  at::set_num_threads(4);
  const struct {
    std::uint64_t threadgroups;
    std::size_t most_threads;
  } cases[] = {{15, 1}, {32, 2}, {47, 2}, {160, 4}};
  for (const auto& c : cases) {
    std::set<std::thread::id> threads;
    std::mutex mutex;
    ComputeCommandEncoder encoder;
    encoder.set_compute_pipeline_state(state);
    encoder.set_buffer({&threads, sizeof threads}, 0, 0);
    encoder.set_buffer({&mutex, sizeof mutex}, 0, 1);
    encoder.dispatch_threadgroups({c.threadgroups, 1, 1}, {16, 16, 1});
    EXPECT_LE(threads.size(), c.most_threads) << c.threadgroups;
    if (c.most_threads == 1) EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  at::set_num_threads(threads_before);
}

}  // namespace
}  // namespace omb::platform::metal
