// Streaming restores end to end over the fixture package: equal to the plain independent restore bit
// for bit, the order of events and diagnostics over three frames, cancellation at a VAE barrier, a
// non-finite DiT, the geometry limit, and the same through the ombt_ interface.
#include "ombt.h"

#include "native/platform/mps.h"
#include "native/torch/graph.h"
#include "native/torch/pipeline.h"
#include "tests/support/dit_fixture.h"
#include "tests/support/failure.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <limits>
#include <string>
#include <vector>

namespace omb::torch_backend {
namespace {

namespace fs = std::filesystem;
using omb::test::failure_of;
using omb::test::TempDir;

// Each frame is a linear ramp over all its values that ends at 0.9 but starts at 0.05 * (i + 1):
// 0.05, 0.10 and 0.15 for three frames. The frames therefore differ, so a swapped or reused one
// shows up in a comparison, and repeated calls give equal input without a random generator.
at::Tensor numbered_frames(int count, int height = 512, int width = 682) {
  std::vector<at::Tensor> frames;
  for (int i = 0; i < count; ++i) {
    frames.push_back(at::linspace(0.05 * (i + 1), 0.9, 3 * height * width).reshape({1, 3, height, width}));
  }
  return at::cat(frames, 0);
}

class StreamingRestoreTest : public ::testing::Test {
 protected:
  StreamingRestoreTest() {
    // The thread count is process-wide, so the plain and the streaming pipelines compute with the
    // same setting.
    at::set_num_threads(2);
    omb::test::write_streaming_package(package(), weights());
  }
  // The hook is global and outlives a test. Clearing it here, even after a failed ASSERT returns
  // early, keeps the next test from calling a lambda whose captured locals are gone.
  ~StreamingRestoreTest() override { omb::test::set_pause_hook(nullptr); }
  fs::path package() const { return dir_ / "package"; }
  fs::path weights() const { return dir_ / "weights"; }
  std::unique_ptr<Pipeline> streaming(bool prefetch) {
    auto p = std::make_unique<Pipeline>(package(), weights());
    p->enable_streaming(prefetch);
    return p;
  }
  TempDir dir_;
};

TEST_F(StreamingRestoreTest, EqualsThePlainRestoreBitForBit) {
  const at::Tensor frames = numbered_frames(2);
  for (const bool postprocess : {false, true}) {
    Pipeline plain(package(), weights());
    // One reference serves both prefetch settings. The frames, the 7 and the postprocess flag must
    // match the streaming call below for a bitwise comparison to mean anything.
    const BatchResult expected = plain.restore_independent_frames(frames, 7, postprocess);
    for (const bool prefetch : {false, true}) {
      auto p = streaming(prefetch);
      const BatchResult got = p->restore_independent_frames(frames, 7, postprocess);
      ASSERT_EQ(got.frames.sizes(), (std::vector<std::int64_t>{2, 3, 512, 682}));
      EXPECT_TRUE(at::equal(got.frames, expected.frames)) << postprocess << prefetch;
      std::vector<std::string> keys;
      for (const auto& [key, seconds] : got.timings) keys.push_back(key);
      // The keys are listed alphabetically, not in the order the steps run, and "postprocess" may
      // appear only when that step was requested.
      const std::vector<std::string> expected_keys =
          postprocess ? std::vector<std::string>{"decode", "dit", "encode", "postprocess"}
                      : std::vector<std::string>{"decode", "dit", "encode"};
      EXPECT_EQ(keys, expected_keys);
    }
  }
}

TEST_F(StreamingRestoreTest, EventAndDiagnosticsOrderOverThreeFrames) {
  auto p = streaming(false);
  std::vector<std::string> sequence;
  std::vector<at::Tensor> frames;
  // The observer and the diagnostics function append to one vector, so the test checks how the two
  // streams interleave, not just each one's own order.
  p->set_observer([&](const std::string& e, const at::Tensor& t) {
    sequence.push_back("event " + e);
    if (e == "frame") frames.push_back(t);
  });
  p->set_diagnostics([&](const std::string& line) {
    // The number of stage and prefetch lines is not under test here, so an unbroken run of them
    // collapses into a single "stages" entry. The back() call relies on an earlier entry, which
    // "encode_begin" supplies.
    if (line.rfind("dit_stage", 0) == 0 || line.rfind("dit_prefetch", 0) == 0) {
      if (sequence.back() != "stages") sequence.push_back("stages");
      return;
    }
    sequence.push_back(line);
  });
  const BatchResult result = p->restore_independent_frames(numbered_frames(3), 1, true);
  // Repeating this block three times demands that a frame is delivered before the next one begins
  // encoding.
  std::vector<std::string> one_frame = {
      "encode_begin", "event encode", "encode_complete", "dit_begin", "stages", "event dit",
      "dit_complete", "decode_begin", "event decode", "decode_complete", "postprocess_begin",
      "event postprocess", "postprocess_complete", "event frame"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), one_frame.begin(), one_frame.end());
  EXPECT_EQ(sequence, expected);
  ASSERT_EQ(frames.size(), 3u);
  // Indexing the result drops the batch dimension, while the event carries a batch of one, hence
  // the unsqueeze.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(at::equal(frames[i], result.frames[i].unsqueeze(0)));

  // Without a diagnostics function the events still arrive; the second call reuses the streamed DiT.
  sequence.clear();
  p->set_diagnostics(nullptr);
  p->restore_independent_frames(numbered_frames(1), 1, false);
  EXPECT_EQ(sequence, (std::vector<std::string>{"event encode", "event dit", "event decode",
                                                "event frame"}));
}

TEST_F(StreamingRestoreTest, CancelAtADecoderBarrier) {
  auto p = streaming(true);
  std::vector<std::string> events;
  p->set_observer([&](const std::string& e, const at::Tensor&) { events.push_back(e); });
  int decodes = 0;
  // The counter advances only at stage 100, so the flag is set at the second such barrier. With
  // two input frames, the checks below place that in the second frame's decode.
  omb::test::set_pause_hook([&](int stage, at::Tensor&) {
    if (stage == 100 && ++decodes == 2) p->cancel_flag().store(true);
  });
  // The barrier's error reaches the caller through the interpreter's traceback.
  EXPECT_THAT(failure_of([&] { p->restore_independent_frames(numbered_frames(2), 1, false); }),
              ::testing::HasSubstr("RuntimeError: cancelled"));
  // One "frame" event means the first frame was delivered. A last event of "dit" means the second
  // got through its DiT but never finished decoding.
  EXPECT_EQ(std::count(events.begin(), events.end(), "frame"), 1);
  EXPECT_EQ(events.back(), "dit");
  // The global pointer must be reset on the error path too, or it could outlive the pipeline it
  // was set for.
  EXPECT_EQ(omb::streaming::vae_cancel_flag, nullptr);
  // A cancelled session stays cancelled.
  EXPECT_EQ(failure_of([&] { p->restore_independent_frames(numbered_frames(1), 1, false); }), "cancelled");
}

TEST_F(StreamingRestoreTest, NonFiniteDiTAndGeometry) {
  auto p = streaming(false);
  std::vector<std::string> events;
  p->set_observer([&](const std::string& e, const at::Tensor&) { events.push_back(e); });
  // The hook takes the tensor by reference, so the assignment replaces what the pipeline goes on
  // with. Multiplying by infinity gives infinity, or NaN where a value was zero.
  omb::test::set_pause_hook([](int stage, at::Tensor& x) {
    if (stage == 20) x = x * std::numeric_limits<float>::infinity();
  });
  BatchResult none;
  EXPECT_EQ(failure_of([&] { p->restore_independent_frames(numbered_frames(1), 1, false); }), "nonfinite dit");
  // The failure comes before the "dit" event, so an observer never receives the bad tensor.
  EXPECT_EQ(events, std::vector<std::string>{"encode"});
  omb::test::set_pause_hook(nullptr);

  // The arguments are height, then width. Each refused size is one pixel longer than 1920 on its
  // long side, once wide and once tall.
  EXPECT_EQ(failure_of([&] { p->restore_independent_frames(numbered_frames(1, 1440, 1921), 1, false); }),
            "unsupported streaming source geometry");
  EXPECT_EQ(failure_of([&] { p->restore_independent_frames(numbered_frames(1, 1921, 1440), 1, false); }),
            "unsupported streaming source geometry");
  // 1920 x 1440 passes the streaming limit and reaches the preparation step, which accepts 4:3.
  EXPECT_EQ(failure_of([&] { p->restore_independent_frames(numbered_frames(1, 1440, 1920), 1, false); }), "");
}

TEST_F(StreamingRestoreTest, ThroughTheSessionInterface) {
  ombt_session* session = nullptr;
  char err[256] = {};
  ASSERT_EQ(ombt_create_streaming_with_options(package().c_str(), weights().c_str(), 1, &session, err,
                                               sizeof err),
            0)
      << err;
  std::vector<std::string> lines;
  // A lambda without captures converts to the C function pointer, so the vector travels through
  // the user pointer and must stay alive while the session can report.
  ombt_set_diagnostics(
      session, [](const char* line, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(line); },
      &lines);
  // The interface gets a bare pointer and a count, here 3 * 512 * 682 = 1047552 floats, so the
  // values must lie in one dense block.
  const at::Tensor frames = numbered_frames(1).contiguous();
  ombt_result* result = nullptr;
  ASSERT_EQ(ombt_restore_independent(session, frames.data_ptr<float>(), frames.numel(), 1, 512, 682, 3, 1,
                                     &result, err, sizeof err),
            0)
      << err;
  EXPECT_EQ(result->frames, 1);
  EXPECT_GT(result->dit_seconds, 0);
  Pipeline plain(package(), weights());
  const at::Tensor expected = plain.restore_independent_frames(frames, 3, true).frames;
  // from_blob copies nothing, so the comparison has to run before the result is freed.
  EXPECT_TRUE(at::equal(at::from_blob(result->data, {1, 3, 512, 682}), expected));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("dit_stage_complete", 0) == 0; }),
            34);
  ombt_free_result(result);
  ombt_destroy(session);
}

}  // namespace
}  // namespace omb::torch_backend
