// Wan weight streaming over a generated checkpoint of 30 small blocks: plans per use, read-ahead
// admitted or denied (and what each costs), positioned reads in 4 MiB pieces with interrupted and
// short reads, eviction and failures inside a block, and the check that the file did not change.
#include "native/braxen/wan/wan_weight_stream.h"

#include "native/braxen/wan/wan.h"
#include "native/braxen/layers/weights.h"
#include "native/platform/mps.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/failure.h"
#include "tests/support/temp_dir.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace bx {
namespace {

namespace fs = std::filesystem;
namespace mps = omb::platform::mps;
using omb::test::CheckpointSpec;
using omb::test::failure_of;
using omb::test::Fill;
using omb::test::tensor_spec;

// The source-check test compares the whole failure text with this string, so both languages and
// the separator have to match exactly.
const char* const kChanged = "Wan weights changed during restoration / 修复期间 Wan 权重已变化";

// Per block: a conditioner key (F32, 64 bytes), a self-attention weight (F32, 128 bytes) and a
// feed-forward weight (I8, 256 bytes); plus one tensor outside the blocks.
CheckpointSpec thirty_blocks() {
  CheckpointSpec spec;
  spec.add(tensor_spec("head.weight", "F32", {4}, Fill::hash(1.0, 1)));
  // The block number goes into each fill as well as the key, which is what lets pass() notice a
  // tensor served from another block. The sizes follow from the shapes: 16 x 16 one-byte values
  // are 256 bytes, 16 floats are 64 and 4 x 8 floats are 128.
  for (int b = 0; b < 30; ++b) {
    const std::string p = "blocks." + std::to_string(b) + ".";
    spec.add(tensor_spec(p + "ffn.0.weight", "I8", {16, 16}, Fill::hash(100, b)));
    spec.add(tensor_spec(p + "attn2.to_k.weight", "F32", {16}, Fill::hash(1.0, b)));
    spec.add(tensor_spec(p + "self_attn.q.weight", "F32", {4, 8}, Fill::hash(1.0, b)));
  }
  return spec;
}

// The keys that a run with `use` is expected to need, from which the byte counts in the tests
// follow: 64 for Conditioner, 128 + 256 = 384 for Block.
std::vector<std::string> block_names(int b, WanBlockUse use) {
  const std::string p = "blocks." + std::to_string(b) + ".";
  switch (use) {
    case WanBlockUse::Conditioner:
      return {p + "attn2.to_k.weight"};
    case WanBlockUse::Block:
      return {p + "self_attn.q.weight", p + "ffn.0.weight"};
    // HybridBlock ends here: the self-attention weight alone, 128 bytes, without the feed-forward
    // one.
    default:
      return {p + "self_attn.q.weight"};
  }
}

// Positioned reads seen by the stream (a test installs a fake that records and shapes them).
struct ReadLog {
  // Reads can come from the read-ahead worker as well as from the test's own thread, so the fake
  // changes the log only under this lock.
  std::mutex mutex;
  // The counts as asked for, noted before a read is failed or cut short, so a retry shows up as
  // another entry.
  std::vector<std::size_t> sizes;
  int interruptions = 0;  // the next reads fail with EINTR
  bool halves = false;    // return half of what is asked for
  // Makes reads return 0 until the test clears it; unlike `interruptions` it does not count down.
  bool end_of_file = false;
};
// The hook is a plain function without a context argument, so the fake finds the current test's
// log through this pointer. It must be set whenever fake_pread can be called.
ReadLog* g_log = nullptr;

// Shapes a read in a fixed order: log it, then interrupt, then report end of file, then halve. An
// interrupted call therefore uses up one interruption whatever the other flags say. The lock is
// released before the real read, so reads on two threads do not wait for each other's disk access.
ssize_t fake_pread(int fd, void* buffer, std::size_t count, off_t offset) {
  {
    std::lock_guard<std::mutex> lock(g_log->mutex);
    g_log->sizes.push_back(count);
    if (g_log->interruptions > 0) {
      --g_log->interruptions;
      errno = EINTR;
      return -1;
    }
    if (g_log->end_of_file) return 0;
    // A count of 1 is left alone, since half of it would be 0 and a read of 0 bytes means end of
    // file.
    if (g_log->halves && count > 1) count /= 2;
  }
  return ::pread(fd, buffer, count, offset);
}

class WanWeightStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    at::set_num_threads(2);
    g_log = &log_;
  }
  // The hook goes first and the log pointer second: in the other order a read in between would go
  // through a null pointer. The tests keep their Weights in local variables, so these are gone by
  // now.
  void TearDown() override {
    detail::set_positioned_read_for_testing(nullptr);
    g_log = nullptr;
  }

  fs::path file() const { return dir_ / "wan.safetensors"; }

  // Writes the checkpoint and opens it with streaming on. `admit` is given the byte count of the
  // next block's plan and answers whether it may be read ahead. The tests' callbacks capture local
  // variables by reference, so those variables have to be declared before the returned Weights and
  // outlive it.
  std::unique_ptr<Weights> open(const CheckpointSpec& spec, std::function<bool(std::uint64_t)> admit,
                                std::function<bool()> cancel = {}) {
    omb::test::write_checkpoint(file(), spec);
    auto weights = std::make_unique<Weights>(file().string(), mps::device(), c10::ScalarType::BFloat16,
                                             /*keep_dtypes=*/false, BraxCheckpoint::Generic, true);
    // This has to come before the first get(): streaming is refused on weights that have already
    // been used.
    weights->enable_wan_streaming(std::move(cancel), std::move(admit));
    return weights;
  }

  // Runs blocks 0..29 with `use`, reading every tensor of the block and checking its values.
  void pass(Weights& weights, WanBlockUse use, const CheckpointSpec& spec) {
    // Block numbers must rise one by one here, because a pending read-ahead accepts only the block
    // it was made for.
    for (int b = 0; b < 30; ++b) {
      weights.with_wan_block(b, use, [&] {
        for (const std::string& name : block_names(b, use)) {
          const at::Tensor t = weights.get(name);
          at::Tensor expected = omb::test::stored_tensor(spec, name);
          // The weights were opened as BF16 without keeping stored types, so floating-point
          // tensors arrive converted, while the I8 feed-forward weight is compared as stored.
          if (expected.is_floating_point()) expected = expected.to(at::kBFloat16);
          // A failed ASSERT returns from this lambda only, so the pass goes on with the next block
          // and may report further failures.
          ASSERT_TRUE(t.equal(expected)) << name;
          ASSERT_TRUE(weights.get(name).is_same(t));  // kept for the rest of the block
        }
      });
    }
  }

  // Gives the failure message of `f` and drops what it wrote to stderr. GoogleTest allows one
  // stderr capture at a time, so this must not be called while a test is capturing.
  static std::string quiet(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    const std::string message = failure_of(f);
    testing::internal::GetCapturedStderr();
    return message;
  }

  omb::test::TempDir dir_;
  ReadLog log_;
};

TEST_F(WanWeightStreamTest, AdmissionDeniedReadsEveryBlockSynchronously) {
  const CheckpointSpec spec = thirty_blocks();
  std::vector<std::uint64_t> asked;
  // Capturing starts before the weights are opened, because the test compares everything written
  // to stderr up to their destruction with the one summary line.
  testing::internal::CaptureStderr();
  auto weights = open(spec, [&](std::uint64_t n) {
    asked.push_back(n);
    return false;
  });
  // Reset after opening, so that only cache calls made during the pass are counted.
  mps::reset_counters_for_testing();
  pass(*weights, WanBlockUse::Block, spec);
  const WanStreamStats s = weights->wan_stream_stats();
  EXPECT_EQ(s.blocks, 30u);
  EXPECT_EQ(s.synchronous, 30u);
  EXPECT_EQ(s.prefetched, 0u);
  // Blocks 0 to 28 each ask for the block after them; block 29 has no successor, which gives 29
  // refusals rather than 30.
  EXPECT_EQ(s.prefetch_denied, 29u);
  EXPECT_EQ(s.evictions, 30u);
  // Each block reads 384 bytes, 30 x 384 = 11520 in all, of which 30 x 256 = 7680 are feed-forward
  // bytes. The summary line below repeats both totals.
  EXPECT_EQ(s.read_bytes, 30u * (128 + 256));
  EXPECT_EQ(s.ffn_bytes, 30u * 256);
  EXPECT_EQ(s.peak_device_blocks, 1u);
  EXPECT_EQ(s.peak_block_slots, 1u);
  EXPECT_EQ(asked, std::vector<std::uint64_t>(29, 128 + 256));  // the next block's plan
  EXPECT_EQ(mps::counters().empty_cache_calls, 30u);           // after each denied block and block 29
  // The summary is written when the weights are destroyed, so this has to happen before the
  // captured text is fetched.
  weights.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Braxen Wan SSD summary blocks=30 read_bytes=11520 ffn_bytes=7680 prefetched=0 synchronous=30 "
            "prefetch_denied=29 peak_device_blocks=1 peak_block_slots=1 evictions=30 prefetched_read_ms=0.000 "
            "overlapped_read_ms=0.000\n");
}

TEST_F(WanWeightStreamTest, AdmittedReadAheadServesEveryBlockAfterTheFirst) {
  const CheckpointSpec spec = thirty_blocks();
  auto weights = open(spec, [](std::uint64_t) { return true; });
  mps::reset_counters_for_testing();
  pass(*weights, WanBlockUse::Conditioner, spec);
  WanStreamStats s = weights->wan_stream_stats();
  // Nothing can be read ahead for block 0, so it is the one synchronous read and the other 29
  // blocks are served from read-aheads.
  EXPECT_EQ(s.prefetched, 29u);
  EXPECT_EQ(s.synchronous, 1u);
  EXPECT_EQ(s.prefetch_denied, 0u);
  EXPECT_EQ(s.read_bytes, 30u * 64);
  // With read-ahead two blocks take up slots at once, the running one and the next; with admission
  // denied the peak is 1.
  EXPECT_EQ(s.peak_block_slots, 2u);
  EXPECT_EQ(mps::counters().empty_cache_calls, 1u);  // block 29 only
  // The next pass starts with block 0 read synchronously; no read-ahead is left after block 29.
  pass(*weights, WanBlockUse::Block, spec);
  s = weights->wan_stream_stats();
  // The statistics add up over the life of the weights: 29 + 29 read-ahead blocks and 1 + 1
  // synchronous ones after two passes.
  EXPECT_EQ(s.prefetched, 58u);
  EXPECT_EQ(s.synchronous, 2u);
  // The first pass read 64 bytes per block and the second 384, so the total is 30 x 448 = 13440.
  EXPECT_EQ(s.read_bytes, 30u * (64 + 128 + 256));
  // Times differ from run to run, so only their order is checked: the overlapped part cannot be
  // longer than the reads it is part of.
  EXPECT_GE(s.prefetched_read_ms, s.overlapped_read_ms);
  EXPECT_GE(s.overlapped_read_ms, 0.0);
  testing::internal::CaptureStderr();
  weights.reset();
  testing::internal::GetCapturedStderr();
}

// A read-ahead reads into the buffers of the block before last once nobody holds them (a fresh
// buffer costs a page fault per page); a buffer the caller still holds is never read into.
TEST_F(WanWeightStreamTest, ReadAheadReusesReleasedBuffersButNeverHeldOnes) {
  const CheckpointSpec spec = thirty_blocks();
  auto weights = open(spec, [](std::uint64_t) { return true; });
  // The data address of each block's feed-forward weight in the second pass. The addresses are
  // only compared, never read through, as the buffers may have been given to another block by
  // then.
  std::vector<const void*> buffers(30);
  at::Tensor held;
  pass(*weights, WanBlockUse::Block, spec);  // every value checked, with recycled buffers from block 2 on
  for (int b = 0; b < 30; ++b) {
    weights->with_wan_block(b, WanBlockUse::Block, [&] {
      const at::Tensor t = weights->get("blocks." + std::to_string(b) + ".ffn.0.weight");  // int8: not converted
      buffers[b] = t.data_ptr();
      // Keeps block 10's tensor, and with it its buffer, alive past the end of the block.
      if (b == 10) held = t;
    });
  }
  // The first pair compared is block 3 with block 1, both read ahead. Block 2 would be compared
  // with block 0, which was read synchronously.
  for (int b = 3; b < 30; ++b) {
    // Buffers alternate between two sets, so block 5 gets the address that block 3 had. Block 12
    // is left out because its turn falls on the buffer of block 10, which is still held; from
    // block 14 on the pattern holds again with the buffer that block 12 received.
    if (b != 12) EXPECT_EQ(buffers[b], buffers[b - 2]) << b;
  }
  EXPECT_NE(buffers[12], buffers[10]);
  // Checked after the whole pass, so a later read into the held buffer at any block up to 29 would
  // show up here.
  EXPECT_TRUE(held.equal(omb::test::stored_tensor(spec, "blocks.10.ffn.0.weight")));
  EXPECT_EQ(weights->wan_stream_stats().prefetched, 58u);
  testing::internal::CaptureStderr();
  weights.reset();
  testing::internal::GetCapturedStderr();
}

// A hybrid block reads no feed-forward tensor, until the feed-forward is asked for once: from then
// on its runs are whole blocks.
TEST_F(WanWeightStreamTest, HybridBlocksBecomeWholeOnceTheFeedForwardIsRead) {
  const CheckpointSpec spec = thirty_blocks();
  std::vector<std::uint64_t> asked;
  auto weights = open(spec, [&](std::uint64_t n) {
    asked.push_back(n);
    return true;
  });
  // The feed-forward weight is left alone here, so the request for block 1 is for the 128
  // self-attention bytes.
  weights->with_wan_block(0, WanBlockUse::HybridBlock, [&] { weights->get("blocks.0.self_attn.q.weight"); });
  EXPECT_EQ(weights->wan_stream_stats().ffn_bytes, 0u);
  weights->with_wan_block(1, WanBlockUse::HybridBlock, [&] { weights->get("blocks.1.ffn.0.weight"); });
  weights->with_wan_block(2, WanBlockUse::HybridBlock, [] {});
  // One request per block entered. The one for block 2 is still 128 bytes although block 1 reads
  // its feed-forward; the one for block 3, made while block 2 runs, is the first for 128 + 256 =
  // 384.
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{128, 128, 128 + 256}));
  testing::internal::CaptureStderr();
  weights.reset();
  testing::internal::GetCapturedStderr();
}

TEST_F(WanWeightStreamTest, ReadsInPiecesOf4MiBRetryingInterruptionsAndShortReads) {
  CheckpointSpec spec = thirty_blocks();
  // 10 x 1048576 one-byte values are 10 MiB, which is not a multiple of 4 MiB, so the last piece
  // has to be a shorter one.
  spec.add(tensor_spec("blocks.3.ffn.2.weight", "I8", {10, 1048576}, Fill::hash(100, 9)));
  // Denied because the test enters block 3 again and again: a pending read-ahead of block 4 would
  // make the next entry out of order.
  auto weights = open(spec, [](std::uint64_t) { return false; });
  // Installed after opening, so the log holds nothing from the opening itself.
  detail::set_positioned_read_for_testing(fake_pread);
  const auto read_big = [&] {
    weights->with_wan_block(3, WanBlockUse::Block, [&] {
      EXPECT_TRUE(weights->get("blocks.3.ffn.2.weight").equal(omb::test::stored_tensor(spec, "blocks.3.ffn.2.weight")));
    });
  };
  const std::size_t mib = 1048576;
  // Takes the logged requests of at least 1 MiB, in whole MiB, and empties the log for the next
  // step. The small weights of the block stay below the limit and are left out.
  const auto big_reads = [&] {
    std::vector<std::size_t> big;
    for (std::size_t n : log_.sizes) {
      if (n >= mib) big.push_back(n / mib);
    }
    log_.sizes.clear();
    return big;
  };
  read_big();
  EXPECT_EQ(big_reads(), (std::vector<std::size_t>{4, 4, 2}));
  log_.interruptions = 2;
  read_big();
  // The first piece is asked for three times, two of them interrupted, which puts two extra 4s in
  // front of the usual 4, 4, 2.
  EXPECT_EQ(big_reads(), (std::vector<std::size_t>{4, 4, 4, 4, 2}));
  log_.halves = true;
  read_big();
  // After a short read the next request is for up to 4 MiB of all that is left, not for the rest
  // of the piece. With 10 MiB to read and half delivered each time, 10, 8, 6 and 4 MiB remaining
  // give four requests of 4, then 2 and 1 MiB remaining give 2 and 1; smaller requests fall below
  // the filter.
  EXPECT_EQ(big_reads(), (std::vector<std::size_t>{4, 4, 4, 4, 2, 1}));
  const std::uint64_t before = weights->wan_stream_stats().read_bytes;
  log_.halves = false;
  // A read of 0 bytes has to end in a failure; retrying it like a short read would never finish.
  log_.end_of_file = true;
  EXPECT_EQ(failure_of([&] { weights->with_wan_block(3, WanBlockUse::Block, [&] { weights->get("blocks.3.ffn.2.weight"); }); }),
            "Short Wan weight read / Wan 权重读取不完整");
  // The failed read adds nothing to the byte count.
  EXPECT_EQ(weights->wan_stream_stats().read_bytes, before);
  testing::internal::CaptureStderr();
  weights.reset();
  testing::internal::GetCapturedStderr();
}

TEST_F(WanWeightStreamTest, MisuseAndFailuresLeaveNothingResident) {
  const CheckpointSpec spec = thirty_blocks();
  bool cancelled = false;
  auto weights = open(spec, [](std::uint64_t) { return true; }, [&] { return cancelled; });
  EXPECT_EQ(failure_of([&] { weights->get("blocks.4.self_attn.q.weight"); }), "Wan weight accessed outside its block");
  weights->with_wan_block(0, WanBlockUse::Block, [&] {
    EXPECT_EQ(failure_of([&] { weights->get("blocks.1.self_attn.q.weight"); }),
              "Wan weight accessed outside its block");
    // The name has the right block prefix but is not in the checkpoint, so it passes the block
    // check and fails in the lookup. The message is the standard library's own.
    EXPECT_EQ(failure_of([&] { weights->get("blocks.0.missing"); }), "unordered_map::at: key not found");
    EXPECT_TRUE(weights->get("head.weight").defined());  // outside the blocks: the store's own
  });
  // A read-ahead of block 1 is pending: block 2 is out of order.
  EXPECT_EQ(failure_of([&] { weights->with_wan_block(2, WanBlockUse::Block, [] {}); }), "Wan prefetch block order");
  // One eviction from the normal end of block 0 and one from the refused entry to block 2.
  EXPECT_EQ(weights->wan_stream_stats().evictions, 2u);
  // After a failure the worker is stopped for good: every later read is cancelled.
  EXPECT_EQ(failure_of([&] { weights->with_wan_block(5, WanBlockUse::Block, [&] { weights->get("blocks.5.ffn.0.weight"); }); }),
            "cancelled");
  // Up to here the callback answered false, so the failure of block 5 came from the stopped
  // worker. From now on the caller's own cancellation is in force too.
  cancelled = true;
  int calls = 0;
  EXPECT_EQ(failure_of([&] { weights->with_wan_block(6, WanBlockUse::Block, [&] { ++calls; }); }), "cancelled");
  // The failure comes before the block's body is called.
  EXPECT_EQ(calls, 0);
  testing::internal::CaptureStderr();
  weights.reset();
  testing::internal::GetCapturedStderr();
}

TEST_F(WanWeightStreamTest, BlockNamesOutsideTheThirtyBlocksAreRefused) {
  struct Case {
    const char* name;
    const char* message;
  };
  // The first three names are refused with the message of the name check. "blocks.-1" gets past it
  // and ends in the standard library's range error from array::at, hence the different text.
  const Case cases[] = {{"blocks.30.ffn.0.weight", "Invalid Wan block name / Wan 块名称无效"},
                        {"blocks.x.ffn.0.weight", "Invalid Wan block name / Wan 块名称无效"},
                        {"blocks.7", "Invalid Wan block name / Wan 块名称无效"},
                        {"blocks.-1.ffn.0.weight", "array::at"}};
  for (const Case& c : cases) {
    CheckpointSpec spec = thirty_blocks();
    spec.add(tensor_spec(c.name, "F32", {2}));
    // The failure is raised while opening, so no pass over the blocks is needed and no weights are
    // left over.
    EXPECT_EQ(quiet([&] { open(spec, [](std::uint64_t) { return true; }); }), c.message) << c.name;
  }
  CheckpointSpec spec = thirty_blocks();
  spec.add(tensor_spec("blocks", "F32", {2}));   // six characters: not a block tensor
  spec.add(tensor_spec("blocks.", "F32", {2}));  // seven characters: a block name without a number
  EXPECT_EQ(quiet([&] { open(spec, [](std::uint64_t) { return true; }); }), "Invalid Wan block name / Wan 块名称无效");
}

// ---- the source check ---------------------------------------------------------------------------

struct SourceCase {
  const char* what;
  std::function<void(const fs::path& file, const fs::path& dir)> change;
  // Whether verify_wan_source() has to fail after the change.
  bool changed;
};

// Removing a name changes the file's link count and status time, yet must not count as a change;
// changing the mode touches the status time too and must count. The cases therefore pin down which
// differences matter, not just that some difference is seen.
TEST_F(WanWeightStreamTest, VerifySourceNoticesChangesButNotARemovedLink) {
  const SourceCase cases[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, false},
      {"one byte rewritten in place",
       [](const fs::path& f, const fs::path&) {
         // Opening for both input and output keeps the contents, where output alone would empty
         // the file. The length stays the same, so this case cannot be noticed by size. The stream
         // is closed when the lambda returns, so the byte is written before the check.
         std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
         s.seekp(-1, std::ios::end);
         s.put('x');
       },
       true},
      {"truncated", [](const fs::path& f, const fs::path&) { fs::resize_file(f, 100); }, true},
      {"extended", [](const fs::path& f, const fs::path&) { fs::resize_file(f, fs::file_size(f) + 1); }, true},
      {"mode changed", [](const fs::path& f, const fs::path&) { ::chmod(f.c_str(), 0400); }, true},
      {"second name removed", [](const fs::path&, const fs::path& d) { fs::remove(d / "link.safetensors"); }, false},
      // The descriptor still reads the very same file.
      {"opened name removed and another file put there", [](const fs::path& f, const fs::path&) {
         // Removing the name leaves the opened file alive behind its descriptor, and the stream
         // below creates a new, unrelated file under the old name.
         fs::remove(f);
         std::ofstream(f) << "other";
       }, false},
  };
  const CheckpointSpec spec = thirty_blocks();
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.what);
    omb::test::write_checkpoint(file(), spec);
    // The link of the previous case still points to that case's file, and creating a hard link
    // fails if the name exists. Removing a missing file is no error, so the first case passes here
    // too.
    fs::remove(dir_ / "link.safetensors");
    fs::create_hard_link(file(), dir_ / "link.safetensors");
    testing::internal::CaptureStderr();
    {
      // The inner scope destroys the weights before the captured text is fetched and before the
      // file is removed.
      Weights weights(file().string(), mps::device(), c10::ScalarType::BFloat16, false, BraxCheckpoint::Generic, true);
      weights.enable_wan_streaming({}, [](std::uint64_t) { return false; });
      ::usleep(2000);  // a later time stamp for any change
      c.change(file(), file().parent_path());
      const std::string message = failure_of([&] { weights.verify_wan_source(); });
      EXPECT_EQ(message, c.changed ? kChanged : "");
      // A check that passed can be repeated with the same result.
      if (!c.changed) EXPECT_EQ(failure_of([&] { weights.verify_wan_source(); }), "");
    }
    testing::internal::GetCapturedStderr();
    // The next case needs a new file: this one may be cut short or have mode 0400, which an
    // ordinary user could not open for writing. Removal needs rights on the directory only.
    fs::remove(file());
  }
}

TEST_F(WanWeightStreamTest, StreamingNeedsFreshWeights) {
  const CheckpointSpec spec = thirty_blocks();
  omb::test::write_checkpoint(file(), spec);
  Weights weights(file().string(), mps::device(), c10::ScalarType::BFloat16, false, BraxCheckpoint::Generic, true);
  // One read, even of a tensor outside the blocks, is enough to make the weights no longer fresh.
  weights.get("head.weight");
  EXPECT_EQ(failure_of([&] { weights.enable_wan_streaming({}, {}); }), "Wan streaming requires fresh weights");
}

// The reduced Wan model, INT8 kernels on: the same bits with streaming off, with every read-ahead
// admitted and with none.
TEST_F(WanWeightStreamTest, TheReducedWanGivesTheSameBitsStreamedOrNot) {
  const CheckpointSpec spec = omb::test::wan_checkpoint(BraxCheckpoint::WanX4);
  omb::test::write_checkpoint(file(), spec);
  // Mode 0 runs without streaming, mode 1 admits each read-ahead and mode 2 denies each.
  const auto run = [&](int mode) {
    Weights weights(file().string(), mps::device(), c10::ScalarType::BFloat16, false, BraxCheckpoint::WanX4, true);
    if (mode > 0) weights.enable_wan_streaming({}, [mode](std::uint64_t) { return mode == 1; });
    Wan wan(weights, nullptr, omb::test::WanOptions::reduced().dims);
    std::vector<at::Tensor> outputs;
    // Made anew with the same seed in each run, so all three modes draw the same inputs. A further
    // draw in one mode only would shift everything after it and break the comparison.
    at::Generator gen = at::make_generator<at::CPUGeneratorImpl>(5);
    for (int step = 0; step < 2; ++step) {
      const at::Tensor cond = (at::rand({1, 3, 64, 96}, gen) * 2 - 1).to(at::kBFloat16);
      outputs.push_back(wan.step(cond, at::randn({1, 48, 1, 4, 6}, gen)));
    }
    if (mode > 0) {
      const WanStreamStats s = weights.wan_stream_stats();
      EXPECT_EQ(s.blocks, 90u);  // conditioning, then two denoising passes
      // Each of the three passes over 30 blocks starts with a synchronous block, so 90 - 3 = 87
      // are read ahead.
      EXPECT_EQ(s.prefetched, mode == 1 ? 87u : 0u);
    }
    return outputs;
  };
  testing::internal::CaptureStderr();
  const auto plain = run(0), admitted = run(1), denied = run(2);
  testing::internal::GetCapturedStderr();
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_TRUE(plain[i].equal(admitted[i])) << i;
    EXPECT_TRUE(plain[i].equal(denied[i])) << i;
  }
}

}  // namespace
}  // namespace bx
