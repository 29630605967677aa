// Stand-in for libtorch's Metal Performance Shaders device: the compute device, its availability,
// synchronisation, the allocator's cache release and memory counters, seeded generators, and the
// current stream with its serial queue, command buffers and compute encoder.
//
// Here the "GPU" is the CPU. Every call counts itself so that tests can see what the engine asked
// of the device; test switches make the device unavailable, make the cache release fail or make
// command buffers end in error. All functions are thread-safe.
//
// The stream: one per process. Its serial queue is a mutex; dispatch_sync runs the block inline on
// the calling thread while holding it (a block that dispatches onto the queue again throws instead
// of deadlocking). The compute encoder and the current command buffer are handed out only inside a
// block. Kernels run when dispatched (see metal.h), so a buffer's work is done when it is committed;
// buffers complete in commit order, handlers on one completion thread (a handler-less one at commit).
#pragma once

#include "native/platform/metal.h"

#include <ATen/ATen.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace omb::platform::mps {

// The device that stands for the MPS device.
c10::Device device();

// Whether the MPS device is usable (true unless a test switched it off).
bool is_available();

// Commits the current stream's command buffer and waits until all committed work, completion
// handlers included, has finished (counted).
void synchronize();

// Commits the current stream's command buffer without waiting (counted).
void commit();

// Releases the allocator's cached blocks of the default pool (counted; throws when a test asked it to).
void empty_cache();

// Memory the allocator holds for tensors, and in all: the bytes of uploaded tensors still alive
// (nothing is cached, so both figures agree).
std::uint64_t current_allocated_memory();
std::uint64_t driver_allocated_memory();

// A device random generator seeded with `seed`.
at::Generator make_generator(std::uint64_t seed);

// Copies `tensor` to the device. Always materialises a fresh tensor (same sizes, strides kept when
// the source is dense): a device tensor never aliases a host buffer or a file mapping. Its bytes
// count as allocated until the last tensor sharing its storage goes.
at::Tensor upload(const at::Tensor& tensor);

// The Metal buffer of a tensor's storage (its whole storage; bind at storage_offset x element size).
// Fails with libtorch's error for a tensor without storage.
metal::Buffer buffer_of(const at::Tensor& tensor);
// A tensor's byte offset in its buffer: storage offset times element size.
std::uint64_t byte_offset_of(const at::Tensor& tensor);

class CompletionThread;

// MTLCommandBufferStatus.
enum class CommandBufferStatus {
  not_enqueued = 0,
  enqueued = 1,
  committed = 2,
  scheduled = 3,
  completed = 4,
  error = 5,
};

// MTLCommandBuffer. Shared between the stream and whoever holds it (handlers keep what they capture
// alive until they have run).
class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
 public:
  using CompletedHandler = std::function<void(const CommandBuffer&)>;

  // Adds a handler to run, on the completion thread, once the buffer has completed. Only before it
  // is committed (std::logic_error after, as Metal asserts). A handler must not throw.
  void add_completed_handler(CompletedHandler handler);
  // Ends the buffer's work (already done here) and hands it to the completion thread (or completes it
  // at once: no handlers and nothing pending before it). Once only (std::logic_error after).
  void commit();
  // Waits until the buffer has completed and its handlers have run. Never call it from a handler.
  void wait_until_completed() const;
  CommandBufferStatus status() const;

 private:
  friend class CompletionThread;
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  CommandBufferStatus status_ = CommandBufferStatus::not_enqueued;
  bool handlers_run_ = false;
  std::vector<CompletedHandler> handlers_;
};

// libtorch's SyncType.
enum class SyncType { none, commit, commit_and_wait };

// libtorch's MPSStream.
class Stream {
 public:
  metal::Device& device() const;

  // Runs `block` on the stream's serial queue, synchronously. Exceptions propagate to the caller.
  // Throws std::logic_error when the calling thread is already running a block of this queue.
  void dispatch_sync(const std::function<void()>& block);

  // Only inside dispatch_sync (std::logic_error elsewhere): the current command buffer and its
  // compute encoder, both created when there is none.
  std::shared_ptr<CommandBuffer> command_buffer();
  metal::ComputeCommandEncoder& command_encoder();

  // commit: ends the encoder and commits the current command buffer (if any) without waiting;
  // commit_and_wait: also waits for it and every buffer committed before. Callable inside a block.
  void synchronize(SyncType type);

 private:
  friend Stream& current_stream();
  Stream() = default;
  bool on_queue() const;
  void fresh_buffer_locked();

  std::mutex queue_;  // the serial queue
  std::thread::id queue_owner_;  // thread running a block (guarded by state_)
  mutable std::mutex state_;
  std::shared_ptr<CommandBuffer> buffer_;                      // guarded by state_
  std::unique_ptr<metal::ComputeCommandEncoder> encoder_;      // guarded by state_
  std::shared_ptr<CommandBuffer> last_committed_;              // guarded by state_
};

// at::mps::getCurrentMPSStream (there is one stream).
Stream& current_stream();

struct Counters {
  std::uint64_t synchronize_calls = 0;
  std::uint64_t commit_calls = 0;
  std::uint64_t stream_commits = 0;  // commits without wait on a stream: commit() and asynchronous packs
  std::uint64_t empty_cache_calls = 0;
  std::thread::id last_empty_cache_thread;  // the thread of the latest empty_cache() call
};
Counters counters();

// Test switches.
void set_available_for_testing(bool available);
// A non-empty message makes every empty_cache() throw std::runtime_error(message); empty restores it.
void set_empty_cache_failure_for_testing(const std::string& message);
void reset_counters_for_testing();
// While set, every command buffer that completes ends with CommandBufferStatus::error.
void set_command_buffer_failure_for_testing(bool fail);

}  // namespace omb::platform::mps
