// The MPS device stand-in: counters, the failure switch, fresh uploads with their live byte count,
// seeded generators, and the stream (serial queue, command buffers, completion handlers).
#include "native/platform/mps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace omb::platform::mps {
namespace {

TEST(MpsStandInTest, CountsCallsAndFailsOnlyWhenAsked) {
  reset_counters_for_testing();
  synchronize();
  empty_cache();
  EXPECT_EQ(counters().synchronize_calls, 1u);
  EXPECT_EQ(counters().empty_cache_calls, 1u);
  EXPECT_EQ(counters().last_empty_cache_thread, std::this_thread::get_id());

  set_empty_cache_failure_for_testing("allocator busy");
  // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the exception
  // and its type.
  EXPECT_THROW(
      {
        try {
          empty_cache();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "allocator busy");
          throw;
        }
      },
      std::runtime_error);
  set_empty_cache_failure_for_testing("");
  EXPECT_NO_THROW(empty_cache());
  // A failing call counts too: one before the switch, one that threw, one after it.
  EXPECT_EQ(counters().empty_cache_calls, 3u);
}

TEST(MpsStandInTest, AvailabilitySwitch) {
  EXPECT_TRUE(is_available());
  set_available_for_testing(false);
  EXPECT_FALSE(is_available());
  set_available_for_testing(true);
  EXPECT_TRUE(is_available());
}

TEST(MpsStandInTest, UploadNeverAliasesTheHostTensor) {
  at::Tensor host = at::arange(12, at::kFloat);
  at::Tensor device_copy = upload(host);
  EXPECT_NE(device_copy.data_ptr(), host.data_ptr());
  EXPECT_TRUE(at::equal(device_copy, host));
}

TEST(MpsStandInTest, GeneratorsAreSeeded) {
  auto a = at::randn({16}, make_generator(7));
  auto b = at::randn({16}, make_generator(7));
  // A different seed must change the numbers; otherwise a generator that ignored its seed would
  // pass.
  auto c = at::randn({16}, make_generator(8));
  EXPECT_TRUE(at::equal(a, b));
  EXPECT_FALSE(at::equal(a, c));
}


TEST(MpsStandInTest, UploadedBytesCountWhileAlive) {
  // Compared against a baseline, not zero, since other uploads may be alive in the process.
  const std::uint64_t before = current_allocated_memory();
  {
    at::Tensor device_copy = upload(at::ones({10, 7}, at::kFloat));
    // 10 x 7 floats of 4 bytes are 280 bytes.
    EXPECT_EQ(current_allocated_memory(), before + 280);
    EXPECT_EQ(driver_allocated_memory(), before + 280);
    at::Tensor view = device_copy.narrow(0, 2, 3);
    device_copy = at::Tensor();
    EXPECT_EQ(current_allocated_memory(), before + 280);  // the view keeps the storage
    // A transposed (dense) source keeps its strides; an overlapping one becomes contiguous.
    at::Tensor transposed = upload(at::arange(6, at::kFloat).view({2, 3}).t());
    EXPECT_EQ(transposed.strides(), (at::IntArrayRef{1, 3}));
    // expand repeats one row of 3 floats with stride 0, so the four rows overlap in memory; the
    // upload has to write out all 12 elements.
    at::Tensor expanded = upload(at::arange(3, at::kFloat).expand({4, 3}));
    EXPECT_TRUE(expanded.is_contiguous());
    EXPECT_TRUE(at::equal(expanded, at::arange(3, at::kFloat).expand({4, 3})));
    // Adds 6 floats (24 bytes) for the transposed copy and 12 floats (48 bytes) for the expanded
    // one, not the 12 bytes its source stores.
    EXPECT_EQ(current_allocated_memory(), before + 280 + 24 + 48);
  }
  EXPECT_EQ(current_allocated_memory(), before);
}

TEST(MpsStandInTest, BuffersAreStoragePlusByteOffset) {
  at::Tensor whole = at::zeros({4, 6}, at::kBFloat16);
  at::Tensor view = whole.narrow(0, 1, 2);
  const metal::Buffer buffer = buffer_of(view);
  EXPECT_EQ(buffer.contents, whole.data_ptr());
  // The length covers the whole storage, 4 x 6 elements of 2 bytes, not the 24 bytes of the view.
  EXPECT_EQ(buffer.length, 48u);
  // The view starts at row 1, which is 6 elements of 2 bytes into the storage.
  EXPECT_EQ(byte_offset_of(view), 12u);
}

TEST(MpsStreamTest, QueueRunsBlocksInlineOneAtATimeAndRefusesReentry) {
  Stream& stream = current_stream();
  EXPECT_EQ(&stream.device(), &metal::system_default_device());
  std::thread::id ran_on;
  stream.dispatch_sync([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // The inner call is made while its own block holds the serial queue, so waiting for a turn could
  // never end; it throws, and the exception leaves through the outer call.
  EXPECT_THROW(stream.dispatch_sync([&] { stream.dispatch_sync([] {}); }), std::logic_error);
  EXPECT_THROW(stream.dispatch_sync([] { throw std::runtime_error("block failed"); }),
               std::runtime_error);
  // The queue is usable after both failures, and blocks exclude each other.
  long counter = 0;  // deliberately not atomic
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) stream.dispatch_sync([&] { ++counter; });
    });
  for (auto& t : threads) t.join();
  // 4 threads x 2000 increments; blocks that overlapped could lose some and leave the sum short.
  EXPECT_EQ(counter, 8000);
}

TEST(MpsStreamTest, EncoderAndCommandBufferOnlyOnTheQueue) {
  Stream& stream = current_stream();
  EXPECT_THROW(stream.command_encoder(), std::logic_error);
  EXPECT_THROW(stream.command_buffer(), std::logic_error);
  metal::ComputeCommandEncoder* first = nullptr;
  std::shared_ptr<CommandBuffer> buffer;
  stream.dispatch_sync([&] {
    first = &stream.command_encoder();
    buffer = stream.command_buffer();
    EXPECT_EQ(&stream.command_encoder(), first);  // the same until the stream commits
  });
  EXPECT_EQ(buffer->status(), CommandBufferStatus::not_enqueued);
  commit();
  // Completion may already have happened by now, so the exact status is not fixed until the wait
  // below.
  EXPECT_NE(buffer->status(), CommandBufferStatus::not_enqueued);
  buffer->wait_until_completed();
  EXPECT_EQ(buffer->status(), CommandBufferStatus::completed);
  std::shared_ptr<CommandBuffer> next;
  stream.dispatch_sync([&] { next = stream.command_buffer(); });
  // The old buffer is still held here, so its address cannot have been reused for the new one.
  EXPECT_NE(next, buffer);
}

TEST(MpsStreamTest, CompletionHandlersRunInOrderOnOneThreadBeforeWaitsReturn) {
  Stream& stream = current_stream();
  reset_counters_for_testing();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  auto handler = [&](int n) {
    // n is captured by value because it is a parameter that ends when the factory returns; the
    // rest are references to the test's locals, which is why the test must synchronize before it
    // leaves.
    return [&, n](const CommandBuffer& b) {
      EXPECT_EQ(b.status(), CommandBufferStatus::completed);
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(n);
      threads.push_back(std::this_thread::get_id());
    };
  };
  std::shared_ptr<CommandBuffer> first;
  for (int n = 0; n < 3; ++n) {
    stream.dispatch_sync([&] {
      auto buffer = stream.command_buffer();
      if (!first) first = buffer;
      buffer->add_completed_handler(handler(2 * n));
      buffer->add_completed_handler(handler(2 * n + 1));
      // Committing in each round gives the next one a new buffer, so handlers 0 to 5 are spread
      // over three buffers, two on each.
      stream.synchronize(SyncType::commit);  // inside a block, as the pack does
    });
  }
  // The first buffer is already committed, so it takes no more handlers; had it accepted this one,
  // a 9 would show up in the order.
  EXPECT_THROW(first->add_completed_handler(handler(9)), std::logic_error);
  synchronize();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(threads.size(), 6u);
    for (const auto& id : threads) {
      EXPECT_EQ(id, threads[0]);
      EXPECT_NE(id, std::this_thread::get_id());
    }
  }
  EXPECT_EQ(counters().synchronize_calls, 1u);
  // Only the free commit() is counted here, not the three commits made through stream.synchronize.
  EXPECT_EQ(counters().commit_calls, 0u);
  commit();
  EXPECT_EQ(counters().commit_calls, 1u);
}

// A buffer without handlers completes as it is committed when nothing else is completing, but never
// before a buffer committed earlier whose handlers have not yet run.
TEST(MpsStreamTest, BuffersWithoutHandlersCompleteInCommitOrder) {
  const auto idle = std::make_shared<CommandBuffer>();
  idle->commit();
  EXPECT_EQ(idle->status(), CommandBufferStatus::completed);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto slow = std::make_shared<CommandBuffer>();
  // This handler blocks until release is set, which holds the buffer short of completion; it keeps
  // its own copy of the shared future.
  slow->add_completed_handler([released](const CommandBuffer&) { released.wait(); });
  slow->commit();
  const auto later = std::make_shared<CommandBuffer>();
  later->commit();
  // Gives a buffer that wrongly overtakes the slow one time to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(later->status(), CommandBufferStatus::committed);
  release.set_value();
  later->wait_until_completed();
  // Only the later buffer was waited for; the earlier one must be done as well because completion
  // follows commit order.
  EXPECT_EQ(slow->status(), CommandBufferStatus::completed);
  EXPECT_EQ(later->status(), CommandBufferStatus::completed);
}

TEST(MpsStreamTest, FailedCommandBuffersReportErrorToTheirHandlers) {
  Stream& stream = current_stream();
  set_command_buffer_failure_for_testing(true);
  std::promise<CommandBufferStatus> seen;
  std::shared_ptr<CommandBuffer> buffer;
  stream.dispatch_sync([&] {
    buffer = stream.command_buffer();
    buffer->add_completed_handler([&](const CommandBuffer& b) { seen.set_value(b.status()); });
  });
  synchronize();
  // Switched off only after synchronize, so the buffer both commits and completes while the
  // failure is on.
  set_command_buffer_failure_for_testing(false);
  EXPECT_EQ(seen.get_future().get(), CommandBufferStatus::error);
  EXPECT_EQ(buffer->status(), CommandBufferStatus::error);
  // A buffer that ended in error cannot be committed again.
  EXPECT_THROW(buffer->commit(), std::logic_error);
}

}  // namespace
}  // namespace omb::platform::mps
