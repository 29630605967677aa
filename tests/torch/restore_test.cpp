// Batch and independent-frame restores over tiny restoring packages: event order, padding, seeds,
// cancellation, non-finite stages, geometry, noise tiles, and the C interface end to end.
#include "ombt.h"

#include "native/torch/pipeline.h"

#include "native/platform/mps.h"
#include "native/torch/graph.h"
#include "native/torch/session.h"
#include "tests/support/failure.h"
#include "tests/support/restore_package.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace omb::torch_backend {
namespace {

namespace fs = std::filesystem;
using omb::test::RestorePackageOptions;
using omb::test::TempDir;

using omb::test::failure_of;

// Frame i of `count` is filled with (i + 1) / 10, so each frame can be recognised downstream.
at::Tensor numbered_frames(int count, int height = 512, int width = 682) {
  // Each frame is [1, 3, height, width] and the join runs along dimension 0: a count of 3 gives
  // [3, 3, 512, 682] with the values 0.1, 0.2 and 0.3. The count must be at least 1, since at::cat
  // refuses an empty list.
  std::vector<at::Tensor> frames;
  for (int i = 0; i < count; ++i) frames.push_back(at::full({1, 3, height, width}, (i + 1) / 10.0));
  return at::cat(frames, 0);
}

// Writes a restoring package into its own temporary directory before the test body runs; derived
// fixtures change the geometry by passing other options. Every pipeline() call opens that same
// directory anew, so two pipelines in one test share the files but not their noise tile, cancel
// flag or loaded graphs.
class RestoreTest : public ::testing::Test {
 protected:
  explicit RestoreTest(RestorePackageOptions options = {}) {
    omb::test::write_restore_package(dir_.path(), options);
  }
  std::unique_ptr<Pipeline> pipeline() { return std::make_unique<Pipeline>(dir_.path(), fs::path()); }

  // Records every event, with the tensor.
  static void record(Pipeline& p, std::vector<std::string>& events,
                     std::vector<at::Tensor>* tensors = nullptr) {
    // The observer keeps references to the caller's vectors, so they must outlive the last restore
    // that reports to it, or a later record() must replace it first. Copying an at::Tensor copies
    // a handle, so the recorded tensors share storage with those the pipeline passed.
    p.set_observer([&events, tensors](const std::string& e, const at::Tensor& t) {
      events.push_back(e);
      if (tensors != nullptr) tensors->push_back(t);
    });
  }

  TempDir dir_;
};

TEST_F(RestoreTest, BatchEventsShapesAndTimings) {
  for (bool postprocess : {false, true}) {
    for (int count : {1, 3}) {
      auto p = pipeline();
      std::vector<std::string> events;
      record(*p, events);
      const BatchResult result = p->restore(numbered_frames(count), 7, postprocess);
      // The observer is told of each stage in this fixed order; the noise is drawn after encoding,
      // and postprocess, when asked for, comes last.
      std::vector<std::string> expected = {"preprocess", "reference", "encode",     "noise",
                                           "dit",        "decode",    "lab_content"};
      if (postprocess) expected.push_back("postprocess");
      EXPECT_EQ(events, expected) << count;
      EXPECT_EQ(result.frames.sizes(), (std::vector<int64_t>{count, 3, 512, 682}));
      EXPECT_EQ(result.frames.scalar_type(), at::kFloat);
      EXPECT_TRUE(result.frames.is_contiguous());
      // Three frames are padded to a group of five, so the five-frame graphs are loaded; a single
      // frame has graphs of its own.
      EXPECT_EQ(p->loaded_frames(), count == 1 ? 1 : 5);
      for (const char* key : {"load", "encode", "dit", "decode"}) EXPECT_EQ(result.timings.count(key), 1u) << key;
      // A stage that did not run has no key at all, rather than a time of zero.
      EXPECT_EQ(result.timings.count("postprocess"), postprocess ? 1u : 0u);
      // The tiny model nearly reproduces its input: frame i stays close to (i + 1) / 10.
      for (int i = 0; i < count; ++i)
        EXPECT_NEAR(result.frames[i].mean().item<double>(), (i + 1) / 10.0, 0.03) << i;
      // After a batch restore none of the three graphs may remain on the device.
      EXPECT_FALSE(p->encode_graph()->on_device());
      EXPECT_FALSE(p->dit_graph()->on_device());
      EXPECT_FALSE(p->decode_graph()->on_device());
    }
  }
}

TEST_F(RestoreTest, BatchPadsGroupsToFiveFrames) {
  // Maps a frame count to the source frame in each of the five slots. Three or four frames are
  // mirrored about the last one without repeating it: 0 1 2 is followed by 1 0. Two frames instead
  // repeat the last. A count of 1 is absent because it is not padded to five.
  const std::map<int, std::vector<int>> table = {
      {2, {0, 1, 1, 1, 1}}, {3, {0, 1, 2, 1, 0}}, {4, {0, 1, 2, 3, 2}}, {5, {0, 1, 2, 3, 4}}};
  auto p = pipeline();
  for (const auto& [count, fed] : table) {
    std::vector<std::string> events;
    std::vector<at::Tensor> tensors;
    // Both vectors are new in each round, so the observer has to be replaced before the next
    // restore.
    record(*p, events, &tensors);
    const BatchResult result = p->restore(numbered_frames(count), 1, false);
    const at::Tensor vae = tensors.at(0);  // "preprocess": [1, 3, 5, height, padded width]
    ASSERT_EQ(vae.size(2), 5);
    for (int t = 0; t < 5; ++t) {
      // Inside the output area the VAE input is 2x - 1 of the frame's value.
      const double value = vae[0][0][t][0][0].item<double>();
      // For a count of 3, slot 3 is fed frame 1 with value 0.2: the input holds 2 * 0.2 - 1 =
      // -0.6, and (-0.6 + 1) / 2 gives 0.2 back. Neighbouring frames differ by 0.1, so a tolerance
      // of 0.01 cannot confuse them.
      EXPECT_NEAR((value + 1) / 2, (fed[t] + 1) / 10.0, 0.01) << count << " frame " << t;
    }
    // The padding slots are dropped again, so the caller gets as many frames as it passed.
    EXPECT_EQ(result.frames.size(0), count);
  }
}

TEST_F(RestoreTest, SeedDecidesTheOutput) {
  auto p = pipeline();
  const at::Tensor input = numbered_frames(1);
  const at::Tensor a = p->restore(input, 11, true).frames;
  const at::Tensor b = p->restore(input, 11, true).frames;
  const at::Tensor c = p->restore(input, 12, true).frames;
  // Both restores run on one pipeline and must match bit for bit, so nothing left over from the
  // first call may reach the second.
  EXPECT_TRUE(at::equal(a, b));
  EXPECT_FALSE(at::equal(a, c));
  EXPECT_TRUE(at::equal(p->restore_independent_frames(input, 11, true).frames,
                        p->restore_independent_frames(input, 11, true).frames));
}

TEST_F(RestoreTest, BatchInputChecksComeBeforeAnyLoading) {
  auto p = pipeline();
  const char* geometry = "this exported package supports 512x688 padded landscape geometry only";
  at::Tensor nan_frame = numbered_frames(1);
  // Indexing gives views, so this assignment writes one element of nan_frame itself; a single bad
  // value in one channel is enough for the refusal.
  nan_frame[0][1][100][100] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    at::Tensor frames;
    std::string message;
  };
  // The six frames are only 8 x 8, a size the geometry check would refuse as well, so the expected
  // message also fixes that the frame count is checked first.
  const Case cases[] = {
      {"six frames", numbered_frames(6, 8, 8), "expected 1..5 RGB TCHW frames"},
      {"two channels", at::zeros({1, 2, 512, 682}), "expected 1..5 RGB TCHW frames"},
      {"three dimensions", at::zeros({3, 512, 682}), "expected 1..5 RGB TCHW frames"},
      {"empty", at::zeros({1, 3, 0, 682}), "empty spatial extent"},
      {"1080x1920", at::zeros({1, 3, 1080, 1920}), geometry},
      {"portrait", at::zeros({1, 3, 682, 512}), geometry},
      {"NaN", nan_frame, "nonfinite RGB input"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure_of([&] { p->restore(c.frames, 1, false); }), c.message) << c.name;
  // Still zero after seven refusals, so each bad input was turned away before graphs were loaded.
  EXPECT_EQ(p->loaded_frames(), 0);
  // The input need not have the output size. Scaled to a height of 512, a 1440 wide frame becomes
  // 682.67 wide, in line with the 682 wide output, while the refused 1920 would become 910.2.
  EXPECT_EQ(failure_of([&] { p->restore(at::full({1, 3, 1080, 1440}, 0.5), 1, false); }), "");
}

TEST_F(RestoreTest, AlternatingGroupSizesReloadTheGraphs) {
  auto p = pipeline();
  p->restore(numbered_frames(1), 1, false);
  EXPECT_EQ(p->loaded_frames(), 1);
  // The pipeline holds graphs for one group size at a time: going from 1 to 3 frames replaces the
  // one-frame set with the five-frame set, and the next single frame brings the first set back.
  p->restore(numbered_frames(3), 1, false);
  EXPECT_EQ(p->loaded_frames(), 5);
  p->restore(numbered_frames(1), 1, false);
  EXPECT_EQ(p->loaded_frames(), 1);
}

TEST_F(RestoreTest, CancellationBeforeAndBetweenStages) {
  auto p = pipeline();
  p->cancel_flag().store(true);
  EXPECT_EQ(failure_of([&] { p->restore(numbered_frames(1), 1, false); }), "cancelled");
  EXPECT_EQ(failure_of([&] { p->restore_independent_frames(numbered_frames(1), 1, false); }),
            "cancelled");
  // Neither refused restore cleared the flag on its way out, so it stays up for later calls.
  EXPECT_TRUE(p->cancel_flag().load()) << "plain sessions stay cancelled";

  for (const char* stage : {"encode", "dit", "decode"}) {
    auto q = pipeline();
    std::vector<std::string> events;
    q->set_observer([&](const std::string& e, const at::Tensor&) {
      events.push_back(e);
      // The flag goes up inside the observer, while the stage is reporting, so the pipeline has to
      // look at it again before the next stage. Postprocess is on in this restore so that decode,
      // too, has a stage after it that must not run.
      if (e == stage) q->cancel_flag().store(true);
    });
    EXPECT_EQ(failure_of([&] { q->restore_independent_frames(numbered_frames(2), 1, true); }),
              "cancelled")
        << stage;
    EXPECT_EQ(events.back(), stage) << "no stage runs after the cancel";
  }
}

TEST_F(RestoreTest, IndependentEventsAreStageMajor) {
  auto p = pipeline();
  std::vector<std::string> events;
  std::vector<at::Tensor> tensors;
  record(*p, events, &tensors);
  const BatchResult result = p->restore_independent_frames(numbered_frames(5), 3, true);
  // All frames are encoded, then all pass through the DiT, and only then is each one decoded,
  // postprocessed and delivered in turn: 5 + 5 + 5 * 3 = 25 events.
  std::vector<std::string> expected(5, "encode");
  expected.insert(expected.end(), 5, "dit");
  for (int i = 0; i < 5; ++i)
    expected.insert(expected.end(), {"decode", "postprocess", "frame"});
  EXPECT_EQ(events, expected);
  EXPECT_EQ(result.frames.sizes(), (std::vector<int64_t>{5, 3, 512, 682}));
  // Independent frames go through the one-frame graphs five times, where a batch of five would
  // load the five-frame graphs.
  EXPECT_EQ(p->loaded_frames(), 1);
  // Each "frame" event carries that frame of the result.
  int frame = 0;
  // events and tensors grow together in the observer, so the same index pairs a name with its
  // tensor. The slice keeps a leading dimension of 1, as at::equal needs matching shapes.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] != "frame") continue;
    EXPECT_TRUE(at::equal(tensors[i], result.frames.slice(0, frame, frame + 1))) << frame;
    ++frame;
  }
  // Without a noise tile every frame of a call gets the same noise: equal inputs, equal outputs.
  const at::Tensor same = at::full({2, 3, 512, 682}, 0.4);
  const at::Tensor out = p->restore_independent_frames(same, 3, false).frames;
  EXPECT_TRUE(at::equal(out[0], out[1]));
}

TEST_F(RestoreTest, NonFiniteStageOutputFails) {
  TempDir dir;
  RestorePackageOptions options;
  options.frames = {1};
  // Dividing by zero gives infinities, or NaN where the latent is zero, so the bad values first
  // appear in the DiT output and the failure has to name that stage.
  options.dit_override =
      "def forward(self, latent: Tensor, noise: Tensor) -> Tensor:\n  return latent / 0.0\n";
  omb::test::write_restore_package(dir.path(), options);
  Pipeline p(dir.path(), {});
  EXPECT_EQ(failure_of([&] { p.restore(numbered_frames(1), 1, false); }), "nonfinite dit");
  EXPECT_EQ(failure_of([&] { p.restore_independent_frames(numbered_frames(1), 1, false); }),
            "nonfinite dit");
  // Bad input is refused with a message of its own, before a stage could be blamed; the text
  // differs from that of the batch path.
  EXPECT_EQ(failure_of([&] { p.restore_independent_frames(at::full({1, 3, 512, 682}, NAN), 1, false); }),
            "expected 1..5 finite independent RGB frames");
}

TEST_F(RestoreTest, NoiseTileCoordinates) {
  auto p = pipeline();  // padded 512 x 688
  struct Case {
    int x, y, width, height;
    bool valid;
  };
  // Offsets and canvas sizes go in steps of 16, and the 688 x 512 tile must lie inside the canvas.
  // An x of 672 fits exactly, as 672 + 688 = 1360, while 688 + 688 = 1376 runs past 1360. A height
  // of 520 is no multiple of 16. A side of 4112 is accepted, but 4128, the next step of 16, is
  // not.
  const Case cases[] = {
      {16, 0, 1360, 512, true},   {0, 0, 688, 512, true},     {8, 0, 1360, 512, false},
      {0, 0, 4128, 512, false},   {688, 0, 1360, 512, false}, {672, 0, 1360, 512, true},
      {0, -16, 1360, 512, false}, {0, 0, 672, 512, false},    {0, 0, 4112, 4112, true},
      {0, 16, 688, 512, false},   {0, 0, 1376, 520, false},
  };
  for (const Case& c : cases) {
    const std::string failure = failure_of([&] { p->set_noise_tile(c.x, c.y, c.width, c.height); });
    EXPECT_EQ(failure, c.valid ? "" : "invalid spatial noise coordinates")
        << c.x << "," << c.y << " in " << c.width << "x" << c.height;
  }
}

TEST_F(RestoreTest, NoiseTileWindowsShareOneCanvas) {
  auto right = pipeline();
  auto left = pipeline();
  const at::Tensor latent = at::zeros({1, 4, 1, 64, 86}, at::kBFloat16);  // 8 px per cell
  // The canvas is two tiles wide: 1376 / 8 = 172 cells. The right tile starts at cell 688 / 8 =
  // 86, so the two windows meet without overlapping.
  right->set_noise_tile(688, 0, 1376, 512);
  left->set_noise_tile(0, 0, 1376, 512);
  const at::Tensor r = right->noise_for(latent, 5);
  const at::Tensor l = left->noise_for(latent, 5);
  // The expected canvas is drawn with the latent's own type and device, because both affect what a
  // seeded generator produces.
  const at::Tensor canvas = at::randn({1, 4, 1, 64, 172}, platform::mps::make_generator(5),
                                      latent.options());
  EXPECT_TRUE(at::equal(r, canvas.slice(-1, 86, 172)));
  EXPECT_TRUE(at::equal(l, canvas.slice(-1, 0, 86)));
  // A window cut out of a wider canvas is not contiguous, so noise_for has to return a packed copy
  // rather than the bare slice.
  EXPECT_TRUE(r.is_contiguous());

  // Moving the tile reuses the canvas, a new seed redraws it, no tile draws fresh noise.
  right->set_noise_tile(16, 0, 1376, 512);
  // 16 pixels are 2 cells, so the window covers cells 2 to 87 of the same canvas.
  EXPECT_TRUE(at::equal(right->noise_for(latent, 5), canvas.slice(-1, 2, 88)));
  const at::Tensor other = at::randn({1, 4, 1, 64, 172}, platform::mps::make_generator(6),
                                     latent.options());
  EXPECT_TRUE(at::equal(right->noise_for(latent, 6), other.slice(-1, 2, 88)));
  auto none = pipeline();
  EXPECT_TRUE(at::equal(none->noise_for(latent, 5),
                        at::randn(latent.sizes(), platform::mps::make_generator(5), latent.options())));
}

TEST_F(RestoreTest, NoiseTileGridChecks) {
  auto p = pipeline();
  p->set_noise_tile(16, 0, 1376, 512);
  // 688 / 21 is not a whole number of pixels per cell, so no cell offset can be derived from the
  // tile's x.
  EXPECT_EQ(failure_of([&] { p->noise_for(at::zeros({1, 4, 1, 64, 21}), 1); }),
            "unsupported latent tile grid");
  // A grid with no columns has to be caught before the padded width is divided by it.
  EXPECT_EQ(failure_of([&] { p->noise_for(at::zeros({1, 4, 1, 64, 0}), 1); }),
            "unsupported latent tile grid");
  // 688 / 43 = 16 pixels per cell: x 16 is aligned; 688 / 86 = 8 too.
  EXPECT_EQ(failure_of([&] { p->noise_for(at::zeros({1, 4, 1, 64, 43}), 1); }), "");
}

// Uses cells of 32 pixels, twice the 16-pixel step that set_noise_tile accepts, so an offset can
// pass that check and still fall in the middle of a cell.
class CoarseGridRestoreTest : public RestoreTest {
 protected:
  // options() has to be static, since it runs before the base class and its members exist.
  CoarseGridRestoreTest() : RestoreTest(options()) {}
  static RestorePackageOptions options() {
    RestorePackageOptions o;
    o.geometry = {512, 512, 512, 512};
    o.cell = 32;
    o.frames = {1};
    return o;
  }
};

TEST_F(CoarseGridRestoreTest, UnalignedTileFailsInTheDitPhase) {
  auto p = pipeline();
  // Accepted here as a multiple of 16, yet 16 / 32 is half a cell.
  p->set_noise_tile(16, 0, 1024, 512);
  std::vector<std::string> events;
  record(*p, events);
  EXPECT_EQ(failure_of([&] { p->restore_independent_frames(numbered_frames(1, 512, 512), 1, false); }),
            "unaligned latent tile");
  // The encoder has already run: the cell size follows from the latent grid, so the offset is
  // checked against it only when the noise is needed.
  EXPECT_EQ(events, std::vector<std::string>{"encode"});
  // 32 / 32 = 1 whole cell, so the same pipeline goes on to restore after the earlier failure.
  p->set_noise_tile(32, 0, 1024, 512);
  EXPECT_EQ(p->restore_independent_frames(numbered_frames(1, 512, 512), 1, false).frames.size(3), 512);
}

// A tall package, used to show that the fixed 512 x 688 limit belongs to batch restores, while
// independent restores take the geometry of the package.
class PortraitRestoreTest : public RestoreTest {
 protected:
  PortraitRestoreTest() : RestoreTest(options()) {}
  static RestorePackageOptions options() {
    RestorePackageOptions o;
    o.geometry = {1280, 720, 1280, 720};
    o.frames = {1};
    return o;
  }
};

TEST_F(PortraitRestoreTest, RestoresIndependentlyButNotInBatch) {
  auto p = pipeline();
  const at::Tensor frame = at::full({1, 3, 1280, 720}, 0.5);
  EXPECT_EQ(failure_of([&] { p->restore(frame, 1, false); }),
            "this exported package supports 512x688 padded landscape geometry only");
  EXPECT_EQ(p->restore_independent_frames(frame, 1, true).frames.sizes(),
            (std::vector<int64_t>{1, 3, 1280, 720}));
}

// Through the C interface: the record, callbacks and the frame index.
TEST_F(RestoreTest, SessionRestoresEndToEnd) {
  ombt_session* session = nullptr;
  char err[256] = {};
  ASSERT_EQ(ombt_create(dir_.path().c_str(), &session, err, sizeof err), 0) << err;
  // Handed to both callbacks as their user pointer, so it has to live as long as the session may
  // call them. A fail_at of -1 matches no frame index, which lets every frame through.
  struct Seen {
    std::vector<std::string> events;
    std::vector<uint32_t> indices;
    int fail_at = -1;
  } seen;
  ombt_set_progress(session, [](const char* e, void* u) { static_cast<Seen*>(u)->events.push_back(e); }, &seen);
  // A nonzero return from this callback makes the restore fail. Each call carries one frame, hence
  // 3 * h * w floats.
  ombt_set_frame_callback(
      session,
      [](const float*, uint64_t count, uint32_t index, int64_t h, int64_t w, void* u) {
        auto* s = static_cast<Seen*>(u);
        s->indices.push_back(index);
        EXPECT_EQ(count, static_cast<uint64_t>(3 * h * w));
        return static_cast<int>(index) == s->fail_at ? 1 : 0;
      },
      &seen);
  const at::Tensor input = numbered_frames(2);
  // rgb points into input's storage, so input must stay alive through all the restores below.
  const auto* rgb = input.data_ptr<float>();
  const size_t count = static_cast<size_t>(input.numel());

  ombt_result* result = nullptr;
  ASSERT_EQ(ombt_restore(session, rgb, count, 2, 512, 682, 9, 0, &result, err, sizeof err), 0) << err;
  EXPECT_EQ(result->frames, 2);
  EXPECT_EQ(result->height, 512);
  EXPECT_EQ(result->width, 682);
  EXPECT_EQ(result->count, 2u * 3 * 512 * 682);
  EXPECT_GT(result->encode_seconds, 0);
  EXPECT_GT(result->dit_seconds, 0);
  EXPECT_GT(result->decode_seconds, 0);
  EXPECT_EQ(result->postprocess_seconds, 0);
  EXPECT_GE(result->total_seconds, result->encode_seconds + result->dit_seconds + result->decode_seconds);
  EXPECT_GT(result->peak_footprint_bytes, 0u);
  // The result is planar, frame by frame: (frame * 3 + channel) * height * width + y * width + x.
  // Frame 1 and channel 2 select plane 5, whose value should stay near that frame's 0.2.
  EXPECT_NEAR(result->data[(1 * 3 + 2) * 512 * 682 + 100 * 682 + 100], 0.2, 0.03);  // frame 1
  ombt_free_result(result);
  EXPECT_TRUE(seen.indices.empty()) << "batch restores send no frame events";

  seen.fail_at = 1;
  // A junk pointer goes in so that the null check after the failure shows the call itself cleared
  // it.
  result = reinterpret_cast<ombt_result*>(0x1);
  EXPECT_EQ(ombt_restore_independent(session, rgb, count, 2, 512, 682, 9, 1, &result, err, sizeof err), 1);
  EXPECT_STREQ(err, "frame checkpoint callback failed");
  EXPECT_EQ(result, nullptr);
  // Frame 1 is recorded although its callback failed, because the index is stored before the
  // return value is chosen.
  EXPECT_EQ(seen.indices, (std::vector<uint32_t>{0, 1}));

  seen.fail_at = -1;
  seen.indices.clear();
  ASSERT_EQ(ombt_restore_independent(session, rgb, count, 2, 512, 682, 9, 1, &result, err, sizeof err), 0) << err;
  EXPECT_EQ(seen.indices, (std::vector<uint32_t>{0, 1})) << "every independent restore starts at 0";
  EXPECT_GT(result->postprocess_seconds, 0);
  ombt_free_result(result);

  EXPECT_EQ(ombt_set_noise_tile(session, 8, 0, 1360, 512, err, sizeof err), 1);
  EXPECT_STREQ(err, "invalid spatial noise coordinates");
  EXPECT_EQ(ombt_set_noise_tile(session, 16, 0, 1360, 512, err, sizeof err), 0);

  ombt_cancel(session);
  // One ombt_cancel stops this restore and the next: the cancelled state is not used up by the
  // first failure.
  EXPECT_EQ(ombt_restore(session, rgb, count, 2, 512, 682, 9, 0, &result, err, sizeof err), 1);
  EXPECT_STREQ(err, "cancelled");
  EXPECT_EQ(ombt_restore_independent(session, rgb, count, 2, 512, 682, 9, 0, &result, err, sizeof err), 1);
  EXPECT_STREQ(err, "cancelled");
  ombt_destroy(session);
}

}  // namespace
}  // namespace omb::torch_backend
