// Staged execution of the streamed DiT over the fixture package: results equal to the unsegmented
// forward, the per-stage lines, every read-ahead decision (made deterministic by the pause operator,
// a cancel predicate that holds each read-ahead until the stage before it has computed, and injected
// memory figures), cancellation between stages, and a failing stage followed by an exact rerun.
#include "native/torch/staged_dit.h"

#include "native/platform/mach_host.h"
#include "native/platform/mach_task.h"
#include "native/platform/mps.h"
#include "native/platform/sysctl.h"
#include "native/torch/dit_segments.h"
#include "native/torch/graph.h"
#include "native/torch/streaming_dit.h"
#include "tests/support/dit_fixture.h"
#include "tests/support/failure.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace omb::streaming {
namespace {

namespace fs = std::filesystem;
using omb::test::failure_of;
using omb::test::TempDir;

// Runs the segmented DiT through one fixture that holds a small streamed package, a reference
// result from an ordinary forward, and the lines reported by each call. The reader thread is tied
// to the computing thread by a shared counter: each pause hook adds one to g_hooks, and a
// predicate copied for a read-ahead sleeps until the stage then running has been counted. Tests
// install a hook and memory figures first, then call run, which resets the counter and waits for a
// read-ahead still pending. The lines then show which stages were read ahead and why others were
// not.
constexpr std::uint64_t kBudget = 671088640;
constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t kStageBytes = 24;  // every stage of the fixture but the head (16 bytes)

// Pause hooks run so far; read-ahead tasks wait for the hook of the stage during which they started.
std::mutex g_mutex;
std::condition_variable g_changed;
int g_hooks = 0;  // guarded by g_mutex
// Written by a hook on the restoring thread and read by read-ahead tasks, hence atomic.
std::atomic<bool> g_cancel{false};
std::thread::id g_main;

// The cancel predicate. A copy made while stage i launches its read-ahead (on the restoring thread)
// lets that task read only after stage i's pause hook has run.
struct GatedCancel {
  // With a target of 0 the wait condition already holds, so a default-constructed predicate does
  // not block.
  int target = 0;
  GatedCancel() = default;
  // Does not copy the other object's target but computes a new one from the hooks run so far.
  // During stage 4, before its own hook, stages 0 to 3 have been counted, so the target is 5 and
  // is reached when stage 4's hook ends.
  GatedCancel(const GatedCancel&) {
    std::lock_guard<std::mutex> lock(g_mutex);
    target = g_hooks + 1;
  }
  bool operator()() const {
    // The restoring thread must not wait here: it is the one that runs the hooks, so it would
    // block on a count that only it can raise.
    if (std::this_thread::get_id() != g_main) {
      std::unique_lock<std::mutex> lock(g_mutex);
      g_changed.wait(lock, [this] { return g_hooks >= target; });
    }
    return g_cancel.load();
  }
};

// Installs a pause hook that runs `body` and then counts itself, also when `body` throws.
void set_hook(std::function<void(int, at::Tensor&)> body) {
  omb::test::set_pause_hook([body](int stage, at::Tensor& x) {
    // Declared before body runs, so unwinding counts the hook too. If a throwing hook went
    // uncounted, the reader waiting for it would never wake and run would hang on its pending
    // read-ahead.
    struct Count {
      ~Count() {
        {
          // The inner scope releases the mutex before the notification, so a woken reader does not
          // find it still held.
          std::lock_guard<std::mutex> lock(g_mutex);
          ++g_hooks;
        }
        g_changed.notify_all();
      }
    } count;
    // An empty body is allowed and still counts, so set_hook(nullptr) keeps gated readers moving;
    // the support code's set_pause_hook(nullptr) in TearDown does not install this counting.
    if (body) body(stage, x);
  });
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The defaults describe ample memory: no footprint, 1 TiB of physical memory, and 2^30 free pages
// of 16 KiB, which is 16 TiB. An empty optional stands for a figure that cannot be obtained.
struct Memory {
  std::optional<std::uint64_t> footprint = 0;
  std::optional<std::uint64_t> memsize = 1ull << 40;
  std::optional<std::uint64_t> free_pages = 1ull << 30;
  std::uint64_t page_size = 16384;
  void install() const {
    platform::task::set_vm_info_for_testing(footprint);
    platform::sysctl::override_u64_for_testing("hw.memsize", memsize);
    platform::host::set_free_pages_for_testing(free_pages);
    platform::host::set_kernel_page_size_for_testing(page_size);
  }
};

// Plentiful memory with one edit.
Memory memory(const std::function<void(Memory&)>& edit) {
  Memory m;
  edit(m);
  return m;
}

class StagedDitTest : public ::testing::Test {
 protected:
  // g_main has to be set before anything calls a predicate, since they tell the two threads apart
  // by it. load_verified fills the record from which Weights is then built, so that order matters
  // as well.
  void SetUp() override {
    at::set_num_threads(1);
    g_main = std::this_thread::get_id();
    g_cancel = false;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_hooks = 0;
    }
    omb::test::write_streaming_package(dir_ / "package", dir_ / "weights");
    nlohmann::json record;
    bool offloadable = false;
    module_ = torch_backend::load_verified(dir_ / "package" / "dit-1.pt", offloadable,
                                           dir_ / "weights", /*streaming=*/true, &record);
    module_.eval();
    segments_ = std::make_shared<Segments>(module_);
    weights_ = std::make_shared<const Weights>(module_, record, dir_ / "weights", kBudget);
    // 4 * 8 * 8 = 256 values rise from -1 to 1, and the noise falls the other way, so exchanging
    // the two inputs would not go unnoticed as identical data.
    latent_ = at::linspace(-1, 1, 4 * 8 * 8).reshape({1, 4, 1, 8, 8}).to(at::kBFloat16);
    noise_ = at::linspace(1, -1, 4 * 8 * 8).reshape({1, 4, 1, 8, 8}).to(at::kBFloat16);
    // Computed by a module made directly in memory, without segments or streaming, so it is
    // independent of the path under test.
    reference_ = omb::test::make_dit_module().forward({latent_, noise_}).toTensor();
    Memory().install();
    set_hook(nullptr);
  }
  // The overrides are process-wide, so they are cleared here to keep them out of later tests.
  void TearDown() override {
    omb::test::set_pause_hook(nullptr);
    platform::task::reset_for_testing();
    platform::host::reset_for_testing();
    platform::sysctl::reset_for_testing();
    platform::mps::set_empty_cache_failure_for_testing("");
  }

  // One call: its lines, and its result or failure.
  struct Call {
    std::vector<std::string> lines;
    at::Tensor result;
    std::string failure;
  };
  Call run(bool prefetch) {
    Call call;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_hooks = 0;
    }
    // Lives outside the context because a call that fails or is cancelled may leave a read-ahead
    // in it, which is waited for below.
    Prefetch state;
    state.enabled = prefetch;
    StageContext context{[&call](const std::string& line) { call.lines.push_back(line); }, weights_,
                         state, GatedCancel()};
    c10::AutoGradMode no_grad(false);
    call.failure = failure_of([&] { call.result = segments_->run(module_, latent_, noise_, context); });
    // A leftover reader must end before the next call resets the counter and before the test
    // changes hooks or memory. valid() comes first because waiting on a future without a task is
    // undefined.
    if (state.pending.valid()) state.pending.wait();
    return call;
  }

  // Every streamed parameter holds its placeholder.
  void expect_placeholders() const {
    for (const auto& stage : weights_->stages) {
      for (const Parameter& p : stage) {
        // Looks the parameter up through its owning module, so it sees what the module holds now;
        // the placeholder is an empty tensor.
        EXPECT_EQ(p.owner.attr(p.name).toTensor().numel(), 0) << p.name;
      }
    }
  }

  static std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                                const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& l : lines) {
      // rfind with position 0 can match only at the start of the line. Passing "dit_prefetch
      // stage=" with its blank also keeps the "dit_prefetch_skipped" lines out.
      if (l.rfind(prefix, 0) == 0) found.push_back(l);
    }
    return found;
  }

  TempDir dir_;
  torch::jit::Module module_;
  std::shared_ptr<Segments> segments_;
  std::shared_ptr<const Weights> weights_;
  at::Tensor latent_, noise_, reference_;
};

TEST_F(StagedDitTest, PrefetchOffReadsEveryStageInline) {
  const Call call = run(false);
  ASSERT_EQ(call.failure, "");
  EXPECT_TRUE(at::equal(call.result, reference_));
  // 34 stages with a begin and a complete line each; no read-ahead lines may appear.
  ASSERT_EQ(call.lines.size(), 68u);
  const std::regex complete(
      "dit_stage_complete stage=([0-9]+) readVerifySeconds=[0-9.e+-]+ uploadSeconds=[0-9.e+-]+ "
      "computeSyncSeconds=[0-9.e+-]+ mpsBytes=([0-9]+) driverBytes=[0-9]+ mpsAfterBytes=([0-9]+) "
      "driverAfterBytes=[0-9]+");
  for (int i = 0; i < 34; ++i) {
    const std::uint64_t bytes = i == 33 ? 16 : kStageBytes;
    EXPECT_EQ(call.lines[2 * i],
              "dit_stage_begin stage=" + std::to_string(i) + " weightBytes=" + std::to_string(bytes));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(call.lines[2 * i + 1], m, complete)) << call.lines[2 * i + 1];
    EXPECT_EQ(m[1], std::to_string(i));
    // The stage's uploaded weights are gone once it has completed.
    EXPECT_EQ(std::stoull(m[2]) - std::stoull(m[3]), bytes) << call.lines[2 * i + 1];
  }
  expect_placeholders();
  // A second call gives the same result.
  EXPECT_TRUE(at::equal(run(false).result, reference_));
}

TEST_F(StagedDitTest, ReadAheadEveryStageWhenComputeIsLong) {
  // The pause makes each stage long enough for a read-ahead to be worthwhile; a stage without it
  // leads to the short_compute_window case in the decision table.
  set_hook([](int, at::Tensor&) { sleep_ms(12); });
  const Call call = run(true);
  ASSERT_EQ(call.failure, "");
  EXPECT_TRUE(at::equal(call.result, reference_));
  const std::regex prefetch("dit_prefetch stage=([0-9]+) waitSeconds=[0-9]+\\.[0-9]{6} "
                            "overlapSeconds=[0-9]+\\.[0-9]{6}");
  // Stage 0: begin, complete; every later stage: begin, prefetch, complete.
  ASSERT_EQ(call.lines.size(), 2u + 33u * 3u);
  EXPECT_THAT(call.lines[1], ::testing::StartsWith("dit_stage_complete stage=0 "));
  for (int i = 1; i < 34; ++i) {
    // Stage 0 takes two lines and each later stage three: stage 1 begins at index 2, stage 33 at 2
    // + 3 * 32 = 98, and its last line is index 100 of 101.
    const std::size_t at = 2 + 3 * static_cast<std::size_t>(i - 1);
    EXPECT_THAT(call.lines[at], ::testing::StartsWith("dit_stage_begin stage=" + std::to_string(i)));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(call.lines[at + 1], m, prefetch)) << call.lines[at + 1];
    EXPECT_EQ(m[1], std::to_string(i));
    EXPECT_THAT(call.lines[at + 2], ::testing::StartsWith("dit_stage_complete stage=" + std::to_string(i)));
  }
  expect_placeholders();
}

// Every read-ahead of two calls runs on the one thread they are given, and the calls give the
// reference result.
TEST_F(StagedDitTest, ReadAheadsReuseTheGivenThread) {
  set_hook([](int, at::Tensor&) { sleep_ms(12); });
  std::mutex mutex;
  std::set<std::thread::id> readers;
  // Notes each thread other than the restoring one that asks about cancellation, which is how the
  // readers become visible. It does not wait for hooks and never cancels.
  const auto cancel = [&] {
    if (std::this_thread::get_id() != g_main) {
      std::lock_guard<std::mutex> lock(mutex);
      readers.insert(std::this_thread::get_id());
    }
    return false;
  };
  // Declared outside the loop so that both calls share it; 2 * 33 = 66 read-aheads must therefore
  // leave a single thread id.
  ReadAheadThread thread;
  for (int call = 0; call < 2; ++call) {
    std::vector<std::string> lines;
    Prefetch state;
    state.enabled = true;
    StageContext context{[&lines](const std::string& line) { lines.push_back(line); }, weights_, state, cancel,
                         &thread};
    c10::AutoGradMode no_grad(false);
    EXPECT_TRUE(at::equal(segments_->run(module_, latent_, noise_, context), reference_));
    EXPECT_EQ(starting_with(lines, "dit_prefetch stage=").size(), 33u) << call;
  }
  EXPECT_EQ(readers.size(), 1u);
  EXPECT_EQ(readers.count(g_main), 0u);
  expect_placeholders();
}

TEST_F(StagedDitTest, ReadAheadDecisions) {
  // A budget that refuses the 24 bytes of stages 1 to 32 still admits the head's 16: those cases
  // read one stage ahead.
  struct Case {
    const char* name;
    bool prefetch;
    // Stage 1 is still read ahead in this case, as no stage has been timed yet. The decision about
    // stage 2 falls during stage 1 and rests on the short stage 0, so only that read-ahead is
    // dropped and 32 remain.
    bool short_stage_0;
    Memory memory;
    // Expected in full, so one line also means that later refusals in the same call add no further
    // lines.
    std::vector<std::string> skipped;
    std::size_t prefetched;
  };
  // The limits are strict. With a footprint of 0, a memsize of 24 bytes + 2 GiB is refused and one
  // byte more is enough; with 8 GiB, the footprint plus 24 must stay below 6 GiB. The free-memory
  // cases use 8-byte pages because 24 bytes is then a whole 3 pages: 3 + 67108864 pages are
  // refused, one page more is accepted.
  const std::vector<Case> cases = {
      {"prefetch off", false, false, {}, {}, 0},
      {"plentiful", true, false, {}, {}, 33},
      {"short stage 0", true, true, {}, {"dit_prefetch_skipped stage=2 reason=short_compute_window"}, 32},
      {"no task info", true, false, memory([](Memory& m) { m.footprint.reset(); }),
       {"dit_prefetch_skipped stage=1 reason=process_memory_unavailable"}, 0},
      {"no memsize", true, false, memory([](Memory& m) { m.memsize.reset(); }),
       {"dit_prefetch_skipped stage=1 reason=physical_memory_unavailable"}, 0},
      {"memsize at the limit", true, false, memory([](Memory& m) { m.memsize = kStageBytes + 2 * GiB; }),
       {"dit_prefetch_skipped stage=1 reason=process_memory_budget"}, 1},
      {"memsize one above", true, false, memory([](Memory& m) { m.memsize = kStageBytes + 2 * GiB + 1; }),
       {}, 33},
      {"footprint at the limit", true, false,
       memory([](Memory& m) { m.memsize = 8 * GiB; m.footprint = 6 * GiB - kStageBytes; }),
       {"dit_prefetch_skipped stage=1 reason=process_memory_budget"}, 1},
      {"footprint one below", true, false,
       memory([](Memory& m) { m.memsize = 8 * GiB; m.footprint = 6 * GiB - kStageBytes - 1; }), {}, 33},
      {"no host statistics", true, false, memory([](Memory& m) { m.free_pages.reset(); }),
       {"dit_prefetch_skipped stage=1 reason=system_memory_unavailable"}, 0},
      {"free memory at the limit", true, false,
       memory([](Memory& m) { m.page_size = 8; m.free_pages = (kStageBytes + 512 * MiB) / 8; }),
       {"dit_prefetch_skipped stage=1 reason=free_pages_budget"}, 1},
      {"free memory one page above", true, false,
       memory([](Memory& m) { m.page_size = 8; m.free_pages = (kStageBytes + 512 * MiB) / 8 + 1; }), {},
       33},
  };
  for (const Case& c : cases) {
    // Sets all four figures, so nothing carries over from the case before.
    c.memory.install();
    // The hook stays installed after the loop and the table are gone, so it captures a copy
    // instead of a reference to the case.
    const bool short_stage_0 = c.short_stage_0;
    set_hook([short_stage_0](int stage, at::Tensor&) {
      if (!(short_stage_0 && stage == 0)) sleep_ms(11);
    });
    const Call call = run(c.prefetch);
    ASSERT_EQ(call.failure, "") << c.name;
    EXPECT_TRUE(at::equal(call.result, reference_)) << c.name;
    EXPECT_EQ(starting_with(call.lines, "dit_prefetch_skipped"), c.skipped) << c.name;
    EXPECT_EQ(starting_with(call.lines, "dit_prefetch stage=").size(), c.prefetched) << c.name;
    // Each stage is begun and completed once whether its weights were read ahead or inline.
    EXPECT_EQ(starting_with(call.lines, "dit_stage_begin").size(), 34u) << c.name;
    EXPECT_EQ(starting_with(call.lines, "dit_stage_complete").size(), 34u) << c.name;
  }
}

TEST_F(StagedDitTest, CancelWhileTheNextStageIsReadAhead) {
  set_hook([](int stage, at::Tensor&) {
    sleep_ms(11);
    // The flag is raised before this hook is counted, so the reader for stage 5, held until the
    // count, is certain to see it.
    if (stage == 4) g_cancel = true;
  });
  const Call call = run(true);
  EXPECT_EQ(call.failure, "cancelled");
  ASSERT_FALSE(call.lines.empty());
  // Stage 5 is announced before its read-ahead is collected; the cancel surfaces there, so neither
  // a prefetch nor a complete line follows.
  EXPECT_EQ(call.lines.back(), "dit_stage_begin stage=5 weightBytes=24");
  EXPECT_TRUE(starting_with(call.lines, "dit_prefetch stage=5").empty());
  expect_placeholders();
}

TEST_F(StagedDitTest, FailingStageRestoresPlaceholdersAndRerunsExactly) {
  for (const bool prefetch : {false, true}) {
    set_hook([](int stage, at::Tensor&) {
      sleep_ms(11);
      if (stage == 12) {
        // Releasing the cache during the failure handling fails too: the stage's error wins.
        platform::mps::set_empty_cache_failure_for_testing("cache release failed");
        throw std::runtime_error("stage twelve failed");
      }
    });
    const Call failed = run(prefetch);
    // Only part of the text is compared, because the exception crosses the TorchScript
    // interpreter, which can wrap it in text of its own.
    EXPECT_THAT(failed.failure, ::testing::HasSubstr("stage twelve failed"));
    EXPECT_EQ(starting_with(failed.lines, "dit_stage_begin").back(),
              "dit_stage_begin stage=12 weightBytes=24");
    // Stages 0 to 11 finished, and stage 12 began but must not be reported as complete.
    EXPECT_EQ(starting_with(failed.lines, "dit_stage_complete").size(), 12u);
    expect_placeholders();
    // The injected failure would otherwise stay in force during the rerun, which has to succeed
    // with the same module and weights.
    platform::mps::set_empty_cache_failure_for_testing("");
    set_hook(nullptr);
    const Call rerun = run(prefetch);
    ASSERT_EQ(rerun.failure, "");
    EXPECT_TRUE(at::equal(rerun.result, reference_));
  }
}

TEST_F(StagedDitTest, StreamingDiTRunsThePackage) {
  torch_backend::StreamingDiT dit(dir_ / "package" / "dit-1.pt", dir_ / "weights", kBudget, true);
  std::vector<std::string> lines;
  const auto diagnostics = [&lines](const std::string& l) { lines.push_back(l); };
  for (int call = 0; call < 2; ++call) {
    // diagnostics refers to this vector, so it is emptied to count the 34 stages of one call only.
    lines.clear();
    const at::Tensor out = dit.run(latent_, noise_, [] { return false; }, diagnostics);
    EXPECT_TRUE(at::equal(out, reference_));
    EXPECT_EQ(starting_with(lines, "dit_stage_complete").size(), 34u);
  }
  // Without a diagnostics function nothing is reported, and the result is the same.
  EXPECT_TRUE(at::equal(dit.run(latent_, noise_, [] { return false; }, nullptr), reference_));
  // A budget below twice a stage's bytes refuses the package.
  EXPECT_EQ(failure_of([&] {
              // The fixture's largest stage has 24 bytes, so 2 * 24 = 48 are needed and 47 is one
              // byte short.
              torch_backend::StreamingDiT small(dir_ / "package" / "dit-1.pt", dir_ / "weights", 47, false);
            }),
            "DiT stage exceeds weight budget");
}

}  // namespace
}  // namespace omb::streaming
