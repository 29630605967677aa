// CPU stand-in for the MPS device, its allocator's counters and its stream.
#include "native/platform/mps.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/EmptyTensor.h>
#include <c10/core/Allocator.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <stdexcept>

namespace omb::platform::mps {
namespace {

std::atomic<bool> g_available{true};
std::atomic<bool> g_fail_command_buffers{false};
std::atomic<std::uint64_t> g_synchronize_calls{0};
std::atomic<std::uint64_t> g_commit_calls{0};
std::atomic<std::uint64_t> g_stream_commits{0};
std::atomic<std::uint64_t> g_empty_cache_calls{0};
// Sum of the requested sizes of live upload blocks. It follows memory still held rather than
// events, so reset_counters_for_testing leaves it alone: zeroing it would make the next
// free_counted wrap the unsigned count.
std::atomic<std::uint64_t> g_live_bytes{0};
std::mutex g_failure_mutex;
std::string g_empty_cache_failure;      // guarded by g_failure_mutex
std::thread::id g_last_empty_cache_thread;  // guarded by g_failure_mutex

// The allocator of uploaded tensors: the CPU allocator's memory, counted while it lives.
struct CountedBlock {
  void* data;
  std::uint64_t bytes;
};

void free_counted(void* context) {
  auto* block = static_cast<CountedBlock*>(context);
  g_live_bytes.fetch_sub(block->bytes, std::memory_order_relaxed);
  std::free(block->data);
  delete block;
}

class CountingAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(std::size_t bytes) const override {
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become (100 +
    // 63) / 64 * 64 = 128. The count still uses the 100 asked for. A zero-byte request keeps null
    // data but gets a block, which free_counted handles alike.
    void* data = bytes == 0 ? nullptr : std::aligned_alloc(64, (bytes + 63) / 64 * 64);
    if (bytes != 0 && data == nullptr) throw std::bad_alloc();
    auto* block = new CountedBlock{data, bytes};
    g_live_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return c10::DataPtr(data, block, &free_counted, c10::Device(c10::kCPU));
  }
  // Null tells c10 that its raw allocation calls cannot be used here: free_counted needs the
  // CountedBlock, not the data pointer.
  c10::DeleterFnPtr raw_deleter() const override { return nullptr; }
};

CountingAllocator g_counting_allocator;

}  // namespace

// Runs committed command buffers' completions in commit order on one thread, started on first use
// and joined at process exit after draining what is left.
class CompletionThread {
 public:
  static CompletionThread& instance() {
    static CompletionThread thread;
    return thread;
  }

  // A buffer without handlers, committed while no other completes or waits to, completes on the
  // committing thread (the order is the same, and a synchronisation costs no thread switch).
  void enqueue(std::shared_ptr<CommandBuffer> buffer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // All three conditions matter: finishing inline while another buffer waits or completes
      // would overtake it, and handlers must run on the worker. The buffer's mutex is taken inside
      // mutex_ here, so code holding a buffer's mutex must not call enqueue.
      if (!pending_.empty() || busy_ || !without_handlers(*buffer)) {
        pending_.push_back(std::move(buffer));
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        buffer.reset();
      } else {
        // Claimed before mutex_ is released, so buffers committed meanwhile queue up and the
        // worker holds off until this one is done.
        busy_ = true;
      }
    }
    if (buffer) {
      complete(*buffer);
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
    // Covers both paths: the worker may be waiting for a new entry, or for the inline completion
    // to clear busy_.
    wake_.notify_one();
  }

  ~CompletionThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<CommandBuffer> buffer;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // An inline completion holds the worker back even at shutdown. Stopping alone does not end
        // the loop: with two buffers pending, both complete, and only the wait after them finds
        // the queue empty and returns.
        wake_.wait(lock, [this] { return !busy_ && (stopping_ || !pending_.empty()); });
        if (pending_.empty()) return;
        buffer = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
      }
      complete(*buffer);
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
  }

  static bool without_handlers(CommandBuffer& buffer) {
    std::lock_guard<std::mutex> lock(buffer.mutex_);
    return buffer.handlers_.empty();  // committed: no handler can be added any more
  }

  static void complete(CommandBuffer& buffer) {
    std::vector<CommandBuffer::CompletedHandler> handlers;
    {
      std::lock_guard<std::mutex> lock(buffer.mutex_);
      // The failure switch is read at completion, not at commit, so it also affects buffers
      // already queued. A failed buffer still runs its handlers, which can tell the outcome from
      // its status.
      buffer.status_ = g_fail_command_buffers.load(std::memory_order_acquire)
                           ? CommandBufferStatus::error
                           : CommandBufferStatus::completed;
      handlers.swap(buffer.handlers_);
    }
    // Runs without the buffer's mutex, so a handler may call status(). It must not wait for its
    // own buffer, because handlers_run_ is set only after every handler has returned.
    for (const auto& handler : handlers) handler(buffer);
    handlers.clear();  // what the handlers captured goes before anyone is told
    {
      std::lock_guard<std::mutex> lock(buffer.mutex_);
      buffer.handlers_run_ = true;
    }
    buffer.done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<CommandBuffer>> pending_;  // guarded by mutex_
  bool stopping_ = false;                               // guarded by mutex_
  bool busy_ = false;  // a buffer is completing, on the worker or inline (guarded by mutex_)
  std::thread worker_;
};

// ---- device -------------------------------------------------------------------------------------

c10::Device device() { return c10::Device(c10::kCPU); }

bool is_available() { return g_available.load(std::memory_order_acquire); }

void synchronize() {
  g_synchronize_calls.fetch_add(1, std::memory_order_relaxed);
  // Counts as a synchronize call only; g_stream_commits rises just for SyncType::commit, which
  // commit() below uses, so that one raises two counters.
  current_stream().synchronize(SyncType::commit_and_wait);
}

void commit() {
  g_commit_calls.fetch_add(1, std::memory_order_relaxed);
  current_stream().synchronize(SyncType::commit);
}

void empty_cache() {
  g_empty_cache_calls.fetch_add(1, std::memory_order_relaxed);
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(g_failure_mutex);
    failure = g_empty_cache_failure;
    // The calling thread is recorded before the failure is thrown, so a failing call leaves its
    // trace too.
    g_last_empty_cache_thread = std::this_thread::get_id();
  }
  if (!failure.empty()) throw std::runtime_error(failure);
}

std::uint64_t current_allocated_memory() { return g_live_bytes.load(std::memory_order_relaxed); }
std::uint64_t driver_allocated_memory() { return g_live_bytes.load(std::memory_order_relaxed); }

at::Generator make_generator(std::uint64_t seed) {
  return at::make_generator<at::CPUGeneratorImpl>(seed);
}

at::Tensor upload(const at::Tensor& tensor) {
  const c10::DispatchKeySet cpu(c10::DispatchKey::CPU);
  // A dense layout keeps its strides: a transposed 3x2 view with strides {1, 3} stays that way.
  // One with gaps or overlaps, such as sizes {2, 2} with strides {4, 2}, becomes contiguous with
  // strides {2, 1}, so only the addressed elements take memory.
  at::Tensor copy =
      tensor.is_non_overlapping_and_dense()
          ? at::detail::empty_strided_generic(tensor.sizes(), tensor.strides(), &g_counting_allocator,
                                              cpu, tensor.scalar_type())
          : at::detail::empty_generic(tensor.sizes(), &g_counting_allocator, cpu,
                                      tensor.scalar_type(), c10::nullopt);
  copy.copy_(tensor);
  return copy;
}

// Describes the whole storage from its start, whatever part the tensor views; byte_offset_of
// supplies where the view begins. The result is valid only while that storage lives.
metal::Buffer buffer_of(const at::Tensor& tensor) {
  const c10::Storage& storage = tensor.storage();
  return metal::Buffer{storage.data(), static_cast<std::uint64_t>(storage.nbytes())};
}

std::uint64_t byte_offset_of(const at::Tensor& tensor) {
  // storage_offset counts elements: offset 6 in a float tensor is 6 * 4 = 24 bytes.
  return static_cast<std::uint64_t>(tensor.storage_offset()) * tensor.element_size();
}

// ---- command buffers ----------------------------------------------------------------------------

void CommandBuffer::add_completed_handler(CompletedHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != CommandBufferStatus::not_enqueued)
    throw std::logic_error("completion handler added to a committed command buffer");
  handlers_.push_back(std::move(handler));
}

void CommandBuffer::commit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != CommandBufferStatus::not_enqueued)
      throw std::logic_error("command buffer committed twice");
    // Set under the lock before the buffer is handed over, which closes the handler list and makes
    // a second commit throw. The lock must be gone by the enqueue call, since that locks the same
    // mutex, possibly on this thread.
    status_ = CommandBufferStatus::committed;
  }
  CompletionThread::instance().enqueue(shared_from_this());
}

void CommandBuffer::wait_until_completed() const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (status_ == CommandBufferStatus::not_enqueued)
    throw std::logic_error("waiting for a command buffer that was never committed");
  // Waits for the handlers rather than the status, which changes before they run. The caller may
  // thus rely on their effects, on failure as well as success.
  done_.wait(lock, [this] { return handlers_run_; });
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

// ---- stream -------------------------------------------------------------------------------------

Stream& current_stream() {
  static Stream stream;
  return stream;
}

metal::Device& Stream::device() const { return metal::system_default_device(); }

bool Stream::on_queue() const {
  std::lock_guard<std::mutex> lock(state_);
  return queue_owner_ == std::this_thread::get_id();
}

void Stream::dispatch_sync(const std::function<void()>& block) {
  // queue_ is not recursive, so a nested call would block on itself; the check turns that into an
  // exception.
  if (on_queue()) throw std::logic_error("dispatch_sync onto the MPS stream's queue from a block on it");
  std::lock_guard<std::mutex> queue(queue_);
  struct Owner {
    Stream& stream;
    explicit Owner(Stream& s) : stream(s) {
      std::lock_guard<std::mutex> lock(stream.state_);
      stream.queue_owner_ = std::this_thread::get_id();
    }
    // Also runs when the block throws. Being declared after the queue lock, the owner is cleared
    // before the queue is released, so it cannot erase the id of the next thread to enter.
    ~Owner() {
      std::lock_guard<std::mutex> lock(stream.state_);
      stream.queue_owner_ = std::thread::id();
    }
  } owner(*this);
  block();
}

// The caller holds state_. Dropping the encoder with its buffer ends the life of references that
// command_encoder returned earlier.
void Stream::fresh_buffer_locked() {
  // A buffer someone committed directly is done with: work goes into a new one.
  if (buffer_ && buffer_->status() != CommandBufferStatus::not_enqueued) {
    last_committed_ = std::move(buffer_);
    encoder_.reset();
  }
  if (!buffer_) buffer_ = std::make_shared<CommandBuffer>();
}

std::shared_ptr<CommandBuffer> Stream::command_buffer() {
  if (!on_queue()) throw std::logic_error("MPS command buffer taken off the stream's queue");
  std::lock_guard<std::mutex> lock(state_);
  fresh_buffer_locked();
  return buffer_;
}

// Calls between two commits share one encoder, so bindings carry over. The reference dies with the
// next synchronize that is not SyncType::none, so take it again afterwards.
metal::ComputeCommandEncoder& Stream::command_encoder() {
  if (!on_queue()) throw std::logic_error("MPS command encoder taken off the stream's queue");
  std::lock_guard<std::mutex> lock(state_);
  fresh_buffer_locked();
  if (!encoder_) encoder_ = std::make_unique<metal::ComputeCommandEncoder>();
  return *encoder_;
}

void Stream::synchronize(SyncType type) {
  if (type == SyncType::none) return;
  if (type == SyncType::commit) g_stream_commits.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<CommandBuffer> committed;
  std::unique_ptr<metal::ComputeCommandEncoder> encoder;
  {
    std::lock_guard<std::mutex> lock(state_);
    encoder = std::move(encoder_);
    committed = std::move(buffer_);
    if (committed) last_committed_ = committed;
    else committed = last_committed_;
  }
  // Ending, committing and waiting happen outside state_, because a completion handler that uses
  // the stream would need that mutex while this thread waits for it. The encoder ends before its
  // buffer is committed.
  if (encoder) encoder->end_encoding();
  if (committed && committed->status() == CommandBufferStatus::not_enqueued) committed->commit();
  if (type == SyncType::commit_and_wait && committed) committed->wait_until_completed();
}

// ---- counters and switches ----------------------------------------------------------------------

Counters counters() {
  // The counters are loaded one by one, so calls running at the same time may show in some and not
  // in others.
  Counters c;
  c.synchronize_calls = g_synchronize_calls.load(std::memory_order_relaxed);
  c.commit_calls = g_commit_calls.load(std::memory_order_relaxed);
  c.stream_commits = g_stream_commits.load(std::memory_order_relaxed);
  c.empty_cache_calls = g_empty_cache_calls.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(g_failure_mutex);
  c.last_empty_cache_thread = g_last_empty_cache_thread;
  return c;
}

void set_available_for_testing(bool available) {
  g_available.store(available, std::memory_order_release);
}

void set_empty_cache_failure_for_testing(const std::string& message) {
  std::lock_guard<std::mutex> lock(g_failure_mutex);
  g_empty_cache_failure = message;
}

void set_command_buffer_failure_for_testing(bool fail) {
  g_fail_command_buffers.store(fail, std::memory_order_release);
}

void reset_counters_for_testing() {
  g_synchronize_calls.store(0, std::memory_order_relaxed);
  g_commit_calls.store(0, std::memory_order_relaxed);
  g_stream_commits.store(0, std::memory_order_relaxed);
  g_empty_cache_calls.store(0, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(g_failure_mutex);
  g_last_empty_cache_thread = std::thread::id();
}

}  // namespace omb::platform::mps
