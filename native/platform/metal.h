// Stand-in for the Metal framework: the GPU device and its queries, run-time compilation of kernel
// source into libraries, compute pipelines, compute command encoders and buffers.
//
// There is no GPU here. A "kernel" is a C++ function registered under its Metal function name
// (register_kernel, usually through a static KernelRegistration in the file that defines it) with
// the compile-time constants (preprocessor macros) it reads. Kernel source text names the kernels it
// holds, so "compiling" looks each one up, resolves its macros and fails like a compiler when a name
// is unknown or a macro value unsupported. Dispatching runs the threadgroups on the CPU at once (done when
// dispatch_threadgroups returns), under at::parallel_for: one a call, or runs of them (run_body), after
// the kernel's once-per-dispatch step when it has one (prepare).
//
// Source text, one statement a line (blank lines and // comments are skipped):
//   kernel <function name>       the library holds this registered kernel
//   #define <NAME> <value>       a macro, as if given in the compile options (these win)
//
// A buffer is a base pointer and a length (a tensor's storage); encoders bind it at a byte offset.
// Device answers (GPU family Apple10, threadgroup memory 32768 bytes) and pipeline properties (SIMD
// width 32, 1024 threads) are those of the target machine unless a test overrides them. A test
// recorder keeps each dispatch's function, grid and bindings.
//
// Thread-safety: registration, compilation, device queries and the test switches are thread-safe.
// An encoder belongs to one thread at a time (the MPS stream hands it out on its serial queue).
// Libraries and pipelines are immutable and may be shared.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace omb::platform::metal {

// MTLSize.
struct Size {
  std::uint64_t width = 1;
  std::uint64_t height = 1;
  std::uint64_t depth = 1;
  std::uint64_t count() const { return width * height * depth; }
  bool operator==(const Size& o) const {
    return width == o.width && height == o.height && depth == o.depth;
  }
};

// NSError as Metal hands it out: what failed, in words.
struct Error {
  std::string localized_description;
};

enum class GPUFamily { apple7 = 7, apple8 = 8, apple9 = 9, apple10 = 10 };
enum class LanguageVersion { default_version, version_4_0 };
enum class MathMode { default_mode, safe, relaxed, fast };

// Preprocessor macros, name to value text ("8", "true", "1").
using Macros = std::map<std::string, std::string>;

struct CompileOptions {
  Macros preprocessor_macros;
  LanguageVersion language_version = LanguageVersion::default_version;
  MathMode math_mode = MathMode::default_mode;
};

// MTLBuffer: memory the kernels read and write. Not owning (a tensor's storage owns it).
struct Buffer {
  void* contents = nullptr;
  std::uint64_t length = 0;  // bytes
};

// MTLTexture of one plane: rows of `width` pixels of `bytes_per_pixel` bytes, `bytes_per_row` apart.
// Not owning (the surface behind it owns the memory).
enum class PixelFormat { r16_float };
struct Texture {
  void* base = nullptr;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t bytes_per_row = 0;
  PixelFormat pixel_format = PixelFormat::r16_float;
};

// ---- kernels ------------------------------------------------------------------------------------

// What one dispatch binds, as a kernel reads it. Reading an index that was not bound, or bytes of
// another size than asked for, throws std::logic_error (the GPU would read garbage).
class Arguments {
 public:
  // The bound buffer's contents plus its byte offset.
  void* buffer(std::uint32_t index) const;
  template <typename T>
  T* buffer_as(std::uint32_t index) const {
    return static_cast<T*>(buffer(index));
  }
  // Bytes set with set_bytes, which must be exactly sizeof(T).
  template <typename T>
  const T& bytes_as(std::uint32_t index) const {
    return *static_cast<const T*>(bytes(index, sizeof(T)));
  }
  const void* bytes(std::uint32_t index, std::size_t expected_length) const;
  const Texture& texture(std::uint32_t index) const;
  // Length set with set_threadgroup_memory_length (0 when none).
  std::uint64_t threadgroup_memory_length(std::uint32_t index) const;

 private:
  friend class ComputeCommandEncoder;
  struct BufferBinding {
    Buffer buffer;
    std::uint64_t offset = 0;
  };
  std::map<std::uint32_t, BufferBinding> buffers_;
  std::map<std::uint32_t, std::vector<unsigned char>> bytes_;
  std::map<std::uint32_t, Texture> textures_;
  std::map<std::uint32_t, std::uint64_t> threadgroup_memory_;
};

// One threadgroup's view of a dispatch.
struct Threadgroup {
  const Arguments& arguments;
  Size position;                 // threadgroup_position_in_grid
  Size threadgroups_per_grid;
  Size threads_per_threadgroup;
  // Threadgroup memory per index the kernel declares, of the length set on the encoder (64-byte
  // aligned, not zeroed; reused by later threadgroups of the same worker thread).
  const std::map<std::uint32_t, void*>& threadgroup_memory;
  // What the kernel's prepare step made of this dispatch (null when it has none).
  const void* prepared = nullptr;

  // Position as a linear index, x fastest.
  std::uint64_t linear_position() const {
    return position.width +
           threadgroups_per_grid.width * (position.height + threadgroups_per_grid.height * position.depth);
  }
};

// A compiled kernel: runs one threadgroup. Called concurrently for different threadgroups.
using KernelBody = std::function<void(const Threadgroup&)>;

// A run of consecutive threadgroups of one dispatch, by linear position (x fastest): first to
// last - 1. One worker runs them in one call, with the same threadgroup memory throughout.
struct ThreadgroupRun {
  const Arguments& arguments;
  Size threadgroups_per_grid;
  Size threads_per_threadgroup;
  const std::map<std::uint32_t, void*>& threadgroup_memory;  // as Threadgroup::threadgroup_memory
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  const void* prepared = nullptr;  // as Threadgroup::prepared

  // The grid position of a linear position.
  Size position(std::uint64_t linear) const {
    return Size{linear % threadgroups_per_grid.width,
                (linear / threadgroups_per_grid.width) % threadgroups_per_grid.height,
                linear / (threadgroups_per_grid.width * threadgroups_per_grid.height)};
  }
};

// A compiled kernel that takes runs of threadgroups: runs every threadgroup of `run` once, each as
// if alone (threadgroups share nothing, as on the device). Called concurrently for different runs.
using RunBody = std::function<void(const ThreadgroupRun&)>;

// A kernel's once-per-dispatch step: gets the dispatch's bindings and grid and returns what every
// threadgroup of that dispatch may read (released when the dispatch returns).
using PrepareBody = std::function<std::shared_ptr<const void>(const Arguments&, Size threadgroups_per_grid)>;

// What compiling a kernel for one set of macro values yields.
struct KernelInstance {
  KernelBody body;
  // When set, dispatch hands the kernel whole runs of consecutive threadgroups instead of calling
  // `body` once per threadgroup: the form for kernels whose threadgroups are too small to be worth a
  // call each (the bindings are looked up once a run, and neighbouring threadgroups, which share
  // cache lines, stay on one worker). Nothing else about the dispatch changes.
  RunBody run_body;
  // When set, runs once per dispatch on the dispatching thread before any threadgroup (it may use
  // at::parallel_for itself): the place for work the device does once per dispatch in fixed-function
  // or shared memory, such as converting an input every threadgroup would otherwise convert again.
  // What it returns reaches the threadgroups as `prepared`. Its exceptions leave the dispatch unrun.
  PrepareBody prepare;
  std::uint64_t static_threadgroup_memory_length = 0;  // bytes the source declares
  // The kernel's own limit on threads per threadgroup (the pipeline reports the smaller of this and
  // the machine's).
  std::uint64_t max_total_threads_per_threadgroup = 1024;
  // The indices of the threadgroup-memory arguments the kernel takes ([[threadgroup(i)]]). Only
  // lengths set at these indices are allocated and count against the device's maximum; each one
  // must be set before a dispatch.
  std::vector<std::uint32_t> threadgroup_memory_indices;
  // For kernels that mostly move memory: the bytes one threadgroup reads and writes. When set, a
  // dispatch takes one worker for every kMovedBytesPerWorker of the grid's bytes (at least one, at
  // most the intra-op threads): past that, extra workers mostly wait on memory, and each one more is
  // one more that the others may wait for at the dispatch's end.
  std::uint64_t bytes_per_threadgroup = 0;
};

// The bytes a worker of a memory-moving dispatch is given (KernelInstance::bytes_per_threadgroup).
inline constexpr std::uint64_t kMovedBytesPerWorker = std::uint64_t{16} << 20;

// Thrown by a kernel's `instantiate` for macro values its source cannot compile with; the compiler
// reports it as an error at the line that declared the kernel.
class CompileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A macro the kernel's source reads: its default when the options do not define it, and the values
// it compiles with (empty: any value; `instantiate` judges).
struct MacroParameter {
  std::string name;
  std::string default_value;
  std::vector<std::string> accepted_values;
};

struct KernelDefinition {
  std::string function_name;
  std::vector<MacroParameter> macros;
  bool requires_metal_4 = false;  // needs LanguageVersion::version_4_0 (tensor operations)
  // Builds the kernel from the resolved value of every macro in `macros`. May throw CompileError.
  std::function<KernelInstance(const Macros& resolved)> instantiate;
};

// Adds a kernel to the process's registry. A second kernel of the same name replaces the first.
void register_kernel(KernelDefinition definition);

// Registers at static initialisation: `const KernelRegistration kRegistered{definition};`.
struct KernelRegistration {
  explicit KernelRegistration(KernelDefinition definition) { register_kernel(std::move(definition)); }
};

// ---- libraries and pipelines --------------------------------------------------------------------

// MTLFunction: a kernel of a library with its macros resolved.
class Function {
 public:
  const std::string& name() const { return name_; }
  const Macros& macros() const { return macros_; }  // resolved values of the kernel's macros

 private:
  friend class Library;
  friend class Device;
  friend class ComputePipelineState;
  friend class ComputeCommandEncoder;
  std::string name_;
  Macros macros_;
  KernelInstance instance_;
};

// MTLLibrary: the kernels one source compiled into.
class Library {
 public:
  // The function of that name, or null (as newFunctionWithName: answers nil).
  std::shared_ptr<const Function> new_function(const std::string& name) const;
  std::vector<std::string> function_names() const;

 private:
  friend class Device;
  std::map<std::string, std::shared_ptr<const Function>> functions_;
};

// MTLComputePipelineState.
class ComputePipelineState {
 public:
  const std::string& function_name() const { return function_->name(); }
  std::uint64_t thread_execution_width() const { return thread_execution_width_; }
  std::uint64_t max_total_threads_per_threadgroup() const { return max_total_threads_; }
  std::uint64_t static_threadgroup_memory_length() const {
    return function_->instance_.static_threadgroup_memory_length;
  }

 private:
  friend class Device;
  friend class ComputeCommandEncoder;
  std::shared_ptr<const Function> function_;
  std::uint64_t thread_execution_width_ = 32;
  std::uint64_t max_total_threads_ = 1024;
};

// MTLDevice: the one GPU.
class Device {
 public:
  std::string name() const;
  bool supports_family(GPUFamily family) const;
  std::uint64_t max_threadgroup_memory_length() const;

  // Compiles `source`. On failure returns null and, when `error` is given, fills it with the
  // compiler's message ("program_source:<line>:<column>: error: ...").
  std::shared_ptr<const Library> new_library_with_source(const std::string& source,
                                                          const CompileOptions& options,
                                                          Error* error) const;
  // Builds a pipeline for `function`. On failure returns null and fills `error` when given.
  std::shared_ptr<const ComputePipelineState> new_compute_pipeline_state(
      const std::shared_ptr<const Function>& function, Error* error) const;
};

// MTLCreateSystemDefaultDevice (never null here; the MPS stream hands out the same device).
Device& system_default_device();

// ---- encoding -----------------------------------------------------------------------------------

// MTLComputeCommandEncoder. Bindings persist across dispatches until changed, as in Metal.
class ComputeCommandEncoder {
 public:
  void set_compute_pipeline_state(std::shared_ptr<const ComputePipelineState> pipeline);
  void set_buffer(const Buffer& buffer, std::uint64_t offset, std::uint32_t index);
  void set_bytes(const void* bytes, std::size_t length, std::uint32_t index);
  void set_texture(const Texture& texture, std::uint32_t index);
  void set_threadgroup_memory_length(std::uint64_t length, std::uint32_t index);
  // Runs the grid now. Throws std::logic_error without running anything when no pipeline is set,
  // the threadgroup has more threads than the pipeline allows, a threadgroup-memory index the kernel
  // declares has no length set, or the kernel's threadgroup memory (its static memory plus the
  // lengths set at the indices it declares; lengths left from other kernels cost nothing) exceeds
  // the device's.
  void dispatch_threadgroups(Size threadgroups_per_grid, Size threads_per_threadgroup);
  // memoryBarrierWithScope:MTLBarrierScopeBuffers (work is already done; recorded for tests).
  void memory_barrier_buffers();
  void end_encoding();
  bool ended() const { return ended_; }

 private:
  std::shared_ptr<const ComputePipelineState> pipeline_;
  Arguments arguments_;
  bool ended_ = false;
};

// ---- test switches and recorder -----------------------------------------------------------------

struct PipelineProperties {
  std::uint64_t thread_execution_width = 32;
  std::uint64_t max_total_threads_per_threadgroup = 1024;
  std::uint64_t max_threadgroup_memory_length = 32768;  // the device's
};
// Overrides what new pipelines and the device report; nothing restores the defaults.
void set_pipeline_properties_for_testing(std::optional<PipelineProperties> properties);
// The highest GPU family the device supports (default Apple10); older families are supported too.
void set_gpu_family_for_testing(std::optional<GPUFamily> highest);
// A non-empty description makes new_compute_pipeline_state fail for every function with it.
void set_pipeline_failure_for_testing(const std::string& description);

struct DispatchRecord {
  std::string function_name;
  Macros macros;
  Size threadgroups_per_grid;
  Size threads_per_threadgroup;
  std::map<std::uint32_t, std::pair<Buffer, std::uint64_t>> buffers;  // index -> (buffer, offset)
  std::map<std::uint32_t, std::vector<unsigned char>> bytes;
  std::map<std::uint32_t, Texture> textures;
  std::map<std::uint32_t, std::uint64_t> threadgroup_memory;  // every length set on the encoder
  int barriers_after = 0;  // memory barriers encoded after this dispatch
};
// Starts (clearing) or stops keeping a record of every dispatch in the process.
void set_recording_for_testing(bool on);
std::vector<DispatchRecord> recorded_dispatches_for_testing();

}  // namespace omb::platform::metal
