// CPU stand-in for Metal: the kernel registry, the "compiler", pipelines, encoders and dispatch.
#include "native/platform/metal.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>

namespace omb::platform::metal {
namespace {

// Runs kernels on the CPU behind a Metal-like interface. Registered definitions are looked up by
// name when a small source text is compiled; each kernel line becomes a Function whose instance is
// built from its resolved macros, and a pipeline adds the thread limits. An encoder collects
// bindings, and a dispatch checks them, records them if asked, and runs the kernel across ATen
// workers before it returns. The registry, the test switches and the dispatch records each have
// their own mutex, and no code here holds two of them at once.
struct Registry {
  std::mutex mutex;
  std::map<std::string, KernelDefinition> kernels;  // guarded by mutex
};

Registry& registry() {
  // A function-local static, so a kernel registered while other globals are still being
  // initialised finds the registry built.
  static Registry r;
  return r;
}

std::mutex g_switch_mutex;
std::optional<PipelineProperties> g_properties;  // guarded by g_switch_mutex
std::optional<GPUFamily> g_family;               // guarded by g_switch_mutex
std::string g_pipeline_failure;                  // guarded by g_switch_mutex

std::mutex g_record_mutex;
bool g_recording = false;                // guarded by g_record_mutex
std::vector<DispatchRecord> g_records;   // guarded by g_record_mutex

// Takes g_switch_mutex itself, so a caller must not hold it.
PipelineProperties properties() {
  std::lock_guard<std::mutex> lock(g_switch_mutex);
  return g_properties.value_or(PipelineProperties{});
}

// The casts to unsigned char matter: the ctype functions have undefined behaviour for negative
// values other than EOF.
std::string trim(const std::string& s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return s.substr(begin, end - begin);
}

bool is_identifier(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string diagnostic(std::size_t line, std::size_t column, const std::string& message) {
  std::ostringstream out;
  out << "program_source:" << line << ':' << column << ": error: " << message;
  return out.str();
}

// A kernel line found in the source, with its place kept so that errors found after the whole text
// is read can still point to it.
struct Declaration {
  std::string name;
  std::size_t line = 0;
  std::size_t column = 0;
};

struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};

// One worker's threadgroup memory: a block per declared index, 64-byte aligned, reused by every
// threadgroup the worker runs.
struct ThreadgroupMemory {
  std::vector<std::unique_ptr<void, AlignedFree>> owned;
  std::map<std::uint32_t, void*> by_index;

  void allocate(const std::map<std::uint32_t, std::uint64_t>& lengths) {
    for (const auto& entry : lengths) {
      // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 128, and
      // a length of 0 still gets a block of 64.
      const std::size_t bytes = std::max<std::size_t>(64, (entry.second + 63) / 64 * 64);
      owned.emplace_back(std::aligned_alloc(64, bytes));
      if (!owned.back()) throw std::bad_alloc();
      by_index[entry.first] = owned.back().get();
    }
  }
};

// Runs a run kernel's grid on `workers` workers under at::parallel_for. Each worker claims runs of
// consecutive threadgroups, one at a time and in grid order, until none is left, so a worker held up
// leaves the rest of its share to the others. Runs are about an eighth of a worker's share: whole
// rows of the grid when that is at least one row, and an even number of rows when that is at least
// two, so that a kernel can take neighbouring rows together. The first exception a run throws is
// rethrown once every worker has stopped.
void run_in_runs(const RunBody& body, const Arguments& arguments, Size grid, Size threads,
                 const std::map<std::uint32_t, std::uint64_t>& lengths, std::int64_t workers,
                 const void* prepared) {
  const auto total = static_cast<std::int64_t>(grid.count());
  // With 1000 threadgroups in rows of 10, 4 workers give 1000 / 32 = 31, cut to 20 (two rows); 8
  // workers give 15, cut to 10; 16 workers give 7, less than a row and left as it is.
  std::int64_t run = std::max<std::int64_t>(1, total / (workers * 8));
  const auto row = static_cast<std::int64_t>(grid.width);
  if (run >= 2 * row) {
    run -= run % (2 * row);
  } else if (run >= row) {
    run = row;
  }
  // Rounded up, so the last run may be short; min(total, ...) below ends it at the grid's end.
  const std::int64_t runs = (total + run - 1) / run;
  std::atomic<std::int64_t> next{0};
  std::mutex mutex;
  std::exception_ptr error;  // guarded by mutex
  // The range only sets how many claim loops start; its bounds are ignored because every loop
  // takes its runs from next. Should at::parallel_for use fewer threads, the loops that do run
  // still finish the grid.
  at::parallel_for(0, std::min(workers, runs), 1, [&](std::int64_t, std::int64_t) {
    try {
      // Allocated inside the try block, so a failed allocation is also passed on as the dispatch's
      // error.
      ThreadgroupMemory memory;
      memory.allocate(lengths);
      for (std::int64_t i = next++; i < runs; i = next++) {
        body(ThreadgroupRun{arguments, grid, threads, memory.by_index, static_cast<std::uint64_t>(i * run),
                            static_cast<std::uint64_t>(std::min(total, (i + 1) * run)), prepared});
      }
    } catch (...) {
      next = runs;  // the others stop at their next claim
      const std::lock_guard<std::mutex> lock(mutex);
      if (!error) error = std::current_exception();
    }
  });
  if (error) std::rethrow_exception(error);
}

}  // namespace

// ---- registry -----------------------------------------------------------------------------------

void register_kernel(KernelDefinition definition) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::string name = definition.function_name;
  // Registering a name again replaces the earlier definition; functions already compiled keep the
  // instance they were built with.
  r.kernels[name] = std::move(definition);
}

// ---- arguments ----------------------------------------------------------------------------------

void* Arguments::buffer(std::uint32_t index) const {
  const auto it = buffers_.find(index);
  // A buffer without memory counts as unbound, so the kernel never gets a bare offset as a
  // pointer.
  if (it == buffers_.end() || it->second.buffer.contents == nullptr)
    throw std::logic_error("kernel reads buffer " + std::to_string(index) + ", which is not bound");
  return static_cast<unsigned char*>(it->second.buffer.contents) + it->second.offset;
}

const void* Arguments::bytes(std::uint32_t index, std::size_t expected_length) const {
  const auto it = bytes_.find(index);
  // The length must match exactly, which catches a kernel and an encoder that disagree on the size
  // of a constant block.
  if (it == bytes_.end() || it->second.size() != expected_length)
    throw std::logic_error("kernel reads " + std::to_string(expected_length) + " bytes at index " +
                           std::to_string(index) + ", which were not set");
  return it->second.data();
}

const Texture& Arguments::texture(std::uint32_t index) const {
  const auto it = textures_.find(index);
  if (it == textures_.end())
    throw std::logic_error("kernel reads texture " + std::to_string(index) + ", which is not bound");
  return it->second;
}

std::uint64_t Arguments::threadgroup_memory_length(std::uint32_t index) const {
  const auto it = threadgroup_memory_.find(index);
  // An unset length reads as 0 here, whereas dispatch_threadgroups refuses an unset length at an
  // index the kernel declares.
  return it == threadgroup_memory_.end() ? 0 : it->second;
}

// ---- library and device -------------------------------------------------------------------------

std::shared_ptr<const Function> Library::new_function(const std::string& name) const {
  const auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : it->second;
}

std::vector<std::string> Library::function_names() const {
  std::vector<std::string> names;
  for (const auto& entry : functions_) names.push_back(entry.first);
  return names;
}

std::string Device::name() const { return "Apple M5 (CPU stand-in)"; }

bool Device::supports_family(GPUFamily family) const {
  std::lock_guard<std::mutex> lock(g_switch_mutex);
  // Families are compared by number, so support for one implies support for those below it.
  return static_cast<int>(family) <= static_cast<int>(g_family.value_or(GPUFamily::apple10));
}

std::uint64_t Device::max_threadgroup_memory_length() const {
  return properties().max_threadgroup_memory_length;
}

// Compiles in two passes: the first reads macros and kernel names line by line, the second looks
// up each kernel, resolves its macros and instantiates it. Because the second starts after the
// whole text is read, a #define applies to kernels above it too. The first problem stops the
// compile with a null result and a message in error, if given.
std::shared_ptr<const Library> Device::new_library_with_source(const std::string& source,
                                                                const CompileOptions& options,
                                                                Error* error) const {
  auto fail = [&](const std::string& message) -> std::shared_ptr<const Library> {
    if (error != nullptr) error->localized_description = message;
    return nullptr;
  };
  Macros macros = options.preprocessor_macros;
  std::vector<Declaration> declarations;
  std::istringstream lines(source);
  std::string raw;
  for (std::size_t number = 1; std::getline(lines, raw); ++number) {
    const std::string line = trim(raw);
    // Tabs count as one column each. Columns are counted from 1 and assume one space after the
    // keyword: in "  kernel foo" the indent is 2 and the name stands at 2 + 8 = 10.
    const std::size_t indent = raw.find_first_not_of(" \t") == std::string::npos
                                   ? 0
                                   : raw.find_first_not_of(" \t");
    if (line.empty() || line.rfind("//", 0) == 0) continue;
    std::istringstream words(line);
    std::string keyword, name;
    words >> keyword >> name;
    if (keyword == "#define") {
      if (!is_identifier(name)) return fail(diagnostic(number, indent + 9, "macro name must be an identifier"));
      std::string value;
      std::getline(words, value);
      // A #define in the source replaces a macro of the same name from the options, and a later
      // one replaces an earlier one.
      macros[name] = trim(value);
    } else if (keyword == "kernel") {
      if (!is_identifier(name)) return fail(diagnostic(number, indent + 8, "expected identifier"));
      std::string rest;
      std::getline(words, rest);
      if (!trim(rest).empty()) return fail(diagnostic(number, indent + 9 + name.size(), "expected ';' after kernel name"));
      declarations.push_back({name, number, indent + 8});
    } else {
      return fail(diagnostic(number, indent + 1, "unknown type name '" + keyword + "'"));
    }
  }

  auto library = std::make_shared<Library>();
  for (const Declaration& d : declarations) {
    KernelDefinition definition;
    {
      Registry& r = registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      const auto it = r.kernels.find(d.name);
      if (it == r.kernels.end())
        return fail(diagnostic(d.line, d.column, "use of undeclared identifier '" + d.name + "'"));
      // Copied under the lock so that instantiate() below runs without it.
      definition = it->second;
    }
    if (definition.requires_metal_4 && options.language_version != LanguageVersion::version_4_0)
      return fail(diagnostic(d.line, d.column,
                             "tensor operations in '" + d.name + "' require the Metal 4.0 language"));
    Macros resolved;
    for (const MacroParameter& parameter : definition.macros) {
      // Only macros the definition lists reach the kernel; others given are dropped without an
      // error. A default value must pass the accepted list too.
      const auto given = macros.find(parameter.name);
      const std::string value = given == macros.end() ? parameter.default_value : given->second;
      const auto& accepted = parameter.accepted_values;
      if (!accepted.empty() && std::find(accepted.begin(), accepted.end(), value) == accepted.end())
        return fail(diagnostic(d.line, d.column,
                               "static assertion failed: unsupported " + parameter.name + " = '" +
                                   value + "' in '" + d.name + "'"));
      resolved[parameter.name] = value;
    }
    auto function = std::make_shared<Function>();
    function->name_ = d.name;
    function->macros_ = resolved;
    try {
      function->instance_ = definition.instantiate(resolved);
    } catch (const CompileError& e) {
      // Only CompileError becomes a diagnostic, placed at the kernel's line; other exceptions
      // leave the function.
      return fail(diagnostic(d.line, d.column, e.what()));
    }
    library->functions_[d.name] = std::move(function);
  }
  return library;
}

std::shared_ptr<const ComputePipelineState> Device::new_compute_pipeline_state(
    const std::shared_ptr<const Function>& function, Error* error) const {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(g_switch_mutex);
    failure = g_pipeline_failure;
  }
  if (function == nullptr) failure = "Compute function is nil";
  if (!failure.empty()) {
    if (error != nullptr) error->localized_description = failure;
    return nullptr;
  }
  // After the locked block, since properties() takes the same mutex.
  const PipelineProperties p = properties();
  auto pipeline = std::make_shared<ComputePipelineState>();
  pipeline->function_ = function;
  pipeline->thread_execution_width_ = p.thread_execution_width;
  // The stricter of the device's and the kernel's limits; dispatch_threadgroups checks against it.
  pipeline->max_total_threads_ =
      std::min(p.max_total_threads_per_threadgroup, function->instance_.max_total_threads_per_threadgroup);
  return pipeline;
}

Device& system_default_device() {
  static Device device;
  return device;
}

// ---- encoder ------------------------------------------------------------------------------------

void ComputeCommandEncoder::set_compute_pipeline_state(
    std::shared_ptr<const ComputePipelineState> pipeline) {
  pipeline_ = std::move(pipeline);
}

void ComputeCommandEncoder::set_buffer(const Buffer& buffer, std::uint64_t offset, std::uint32_t index) {
  // An offset equal to the length passes: it leaves an empty rest.
  if (offset > buffer.length) throw std::logic_error("buffer offset beyond the buffer's length");
  arguments_.buffers_[index] = Arguments::BufferBinding{buffer, offset};
}

void ComputeCommandEncoder::set_bytes(const void* bytes, std::size_t length, std::uint32_t index) {
  const auto* first = static_cast<const unsigned char*>(bytes);
  // Copies the bytes, so the caller's memory may change or go away before the dispatch.
  arguments_.bytes_[index].assign(first, first + length);
}

void ComputeCommandEncoder::set_texture(const Texture& texture, std::uint32_t index) {
  arguments_.textures_[index] = texture;
}

void ComputeCommandEncoder::set_threadgroup_memory_length(std::uint64_t length, std::uint32_t index) {
  arguments_.threadgroup_memory_[index] = length;
}

// Checks the bindings and limits before recording, so a dispatch refused by them leaves no record,
// and runs to the end before returning. Bindings stay for the next dispatch.
void ComputeCommandEncoder::dispatch_threadgroups(Size grid, Size threads) {
  if (ended_) throw std::logic_error("dispatch on an encoder that has ended");
  if (!pipeline_) throw std::logic_error("dispatch without a compute pipeline state");
  if (threads.count() == 0 || threads.count() > pipeline_->max_total_threads_per_threadgroup())
    throw std::logic_error("threads per threadgroup exceed the pipeline's maximum");
  const KernelInstance& kernel = pipeline_->function_->instance_;
  // As on the device, a kernel takes the lengths set at the threadgroup-memory indices it declares;
  // what earlier dispatches set at other indices stays bound and costs nothing.
  std::map<std::uint32_t, std::uint64_t> lengths;
  // The limit applies to the sum: what the kernel reserves itself plus the lengths at its declared
  // indices.
  std::uint64_t memory = kernel.static_threadgroup_memory_length;
  for (const std::uint32_t index : kernel.threadgroup_memory_indices) {
    const auto it = arguments_.threadgroup_memory_.find(index);
    if (it == arguments_.threadgroup_memory_.end())
      throw std::logic_error("kernel declares threadgroup memory at index " + std::to_string(index) +
                             ", whose length is not set");
    lengths[index] = it->second;
    memory += it->second;
  }
  if (memory > system_default_device().max_threadgroup_memory_length())
    throw std::logic_error("threadgroup memory exceeds the device's maximum");

  {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    if (g_recording) {
      DispatchRecord record;
      record.function_name = pipeline_->function_name();
      record.macros = pipeline_->function_->macros();
      record.threadgroups_per_grid = grid;
      record.threads_per_threadgroup = threads;
      for (const auto& b : arguments_.buffers_) record.buffers[b.first] = {b.second.buffer, b.second.offset};
      record.bytes = arguments_.bytes_;
      record.textures = arguments_.textures_;
      record.threadgroup_memory = arguments_.threadgroup_memory_;
      g_records.push_back(std::move(record));
    }
  }

  const std::int64_t total = static_cast<std::int64_t>(grid.count());
  // An empty grid is recorded but runs nothing, not even prepare.
  if (total == 0) return;
  // Within an ATen parallel region the grid runs on one worker rather than starting nested
  // parallel work.
  std::int64_t workers =
      at::in_parallel_region() ? 1 : std::min<std::int64_t>(total, std::max(1, at::get_num_threads()));
  if (kernel.bytes_per_threadgroup != 0) {
    const std::uint64_t bytes = kernel.bytes_per_threadgroup * static_cast<std::uint64_t>(total);
    // A kernel that states how many bytes it moves gets one worker per full kMovedBytesPerWorker,
    // and at least one: three and a half times that amount allows three.
    workers = std::min<std::int64_t>(workers, std::max<std::uint64_t>(1, bytes / kMovedBytesPerWorker));
  }
  // Called once, before any worker starts; this shared_ptr keeps the result alive while the
  // workers use the raw pointer.
  const std::shared_ptr<const void> prepared = kernel.prepare ? kernel.prepare(arguments_, grid) : nullptr;
  if (kernel.run_body) {
    run_in_runs(kernel.run_body, arguments_, grid, threads, lengths, workers, prepared.get());
    return;
  }

  const KernelBody& body = kernel.body;
  const Arguments& arguments = arguments_;
  // Threadgroups go one at a time to whichever worker is free, in grid order, so that groups which
  // end at once (past the useful part of a grid) or cost less than others leave no worker idle.
  std::atomic<std::int64_t> next{0};
  at::parallel_for(0, workers, 1, [&](std::int64_t begin, std::int64_t end) {
    ThreadgroupMemory memory;
    memory.allocate(lengths);
    for (std::int64_t worker = begin; worker < end; ++worker) {
      // next++ gives each threadgroup to exactly one worker; a loop that starts after the grid is
      // used up ends at once.
      for (std::int64_t g = next++; g < total; g = next++) {
        const auto linear = static_cast<std::uint64_t>(g);
        // Width varies fastest: in a grid of 4 x 3 x 2, number 17 is at 17 % 4 = 1, (17 / 4) % 3 =
        // 1 and 17 / 12 = 1.
        Size position{linear % grid.width, (linear / grid.width) % grid.height,
                      linear / (grid.width * grid.height)};
        body(Threadgroup{arguments, position, grid, threads, memory.by_index, prepared.get()});
      }
    }
  });
}

// Dispatches finish before they return, so there is nothing to wait for; the barrier is only
// counted on the last record, for tests.
void ComputeCommandEncoder::memory_barrier_buffers() {
  std::lock_guard<std::mutex> lock(g_record_mutex);
  if (g_recording && !g_records.empty()) ++g_records.back().barriers_after;
}

// Starts no work, as every dispatch has already run; later dispatches on this encoder throw.
void ComputeCommandEncoder::end_encoding() { ended_ = true; }

// ---- test switches ------------------------------------------------------------------------------

void set_pipeline_properties_for_testing(std::optional<PipelineProperties> p) {
  std::lock_guard<std::mutex> lock(g_switch_mutex);
  g_properties = p;
}

void set_gpu_family_for_testing(std::optional<GPUFamily> highest) {
  std::lock_guard<std::mutex> lock(g_switch_mutex);
  g_family = highest;
}

void set_pipeline_failure_for_testing(const std::string& description) {
  std::lock_guard<std::mutex> lock(g_switch_mutex);
  g_pipeline_failure = description;
}

void set_recording_for_testing(bool on) {
  std::lock_guard<std::mutex> lock(g_record_mutex);
  g_recording = on;
  // Cleared when switching off as well, so fetch the records first.
  g_records.clear();
}

std::vector<DispatchRecord> recorded_dispatches_for_testing() {
  std::lock_guard<std::mutex> lock(g_record_mutex);
  return g_records;
}

}  // namespace omb::platform::metal
