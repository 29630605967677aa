// The Core ML feed-forward hybrid over generated generic checkpoints and template folders: the
// refusals of open with their exact lines, the Wan and Flash FFNs against a float64 reference, rows
// independent of their neighbours, four Flash submissions in flight equal to flash_ffn, declines that
// print once and leave the FFNs to the device, and the attention's own switch.
#include "native/braxen/hybrid/hybrid.h"

#include "native/braxen/layers/layers.h"
#include "native/braxen/flash/metal_attention.h"
#include "native/braxen/layers/weights.h"
#include "native/platform/bundle.h"
#include "native/platform/coreml.h"
#include "native/platform/foundation.h"
#include "native/platform/mps.h"
#include "native/platform/os_log.h"
#include "native/platform/process_info.h"
#include "tests/support/hybrid_assets.h"
#include "tests/support/temp_dir.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// OpenBLAS's own threads, pinned like libtorch's: the Core ML stand-in's predictions run on tasks of
// their own, and unpinned pools on every task oversubscribe the machine.
extern "C" void openblas_set_num_threads(int threads) __attribute__((weak));

namespace bx {
namespace {

namespace fs = std::filesystem;
namespace coreml = omb::platform::coreml;
using json = nlohmann::json;

// Generic checkpoints and pristine templates, written once for the suite.
struct SuiteAssets {
  // Members are built in declaration order, so the directory and shapes are ready when the
  // constructor body writes the assets into them; moving `dir` below its users would break that.
  omb::test::TempDir dir;
  HybridShapes shapes = omb::test::small_hybrid_shapes();
  omb::test::HybridAssets assets;
  SuiteAssets() { assets = omb::test::write_hybrid_assets(dir / "models", dir / "templates", shapes); }
  fs::path models() const { return dir / "models"; }
};
// Owned by the suite hooks of HybridTest: valid from SetUpTestSuite to TearDownTestSuite and null
// outside them, so static helpers such as models() may be called only from within a test.
SuiteAssets* g_assets = nullptr;

// A file that is absent or not valid JSON makes json::parse throw, which fails the test rather
// than going on with an empty manifest.
json read_json(const fs::path& p) {
  std::ifstream in(p);
  return json::parse(in);
}
// The temporary stream truncates the old file and is flushed and closed at the end of the
// statement, so an open() that follows reads the whole new text.
void write_json(const fs::path& p, const json& j) { std::ofstream(p) << j.dump(); }

class HybridTest : public ::testing::Test {
 protected:
  // The checkpoints are shared because the tests leave them unchanged. A test that needs a
  // different checkpoint copies it into its own directory first; templates are edited only in the
  // copy that SetUp makes.
  static void SetUpTestSuite() { g_assets = new SuiteAssets(); }
  static void TearDownTestSuite() {
    delete g_assets;
    g_assets = nullptr;
  }

  void SetUp() override {
    at::set_num_threads(2);
    // The symbol is declared weak, so its address is null when the program is linked without
    // OpenBLAS; calling it without this test would then crash.
    if (openblas_set_num_threads != nullptr) openblas_set_num_threads(1);
    // Each test has its own copy of the templates and its own Caches directory.
    fs::create_directories(templates().parent_path());
    // Recursive copying does not overwrite: a file already present in the target makes it throw.
    // The target must therefore be absent or empty, which is why RefusalsPrintTheirLine removes
    // the folder before it copies again.
    fs::copy(g_assets->dir / "templates", templates(), fs::copy_options::recursive);
    omb::platform::Bundle::set_main_resources_for_testing(dir_ / "Resources");
    omb::platform::foundation::set_user_caches_directories_for_testing(std::vector<fs::path>{dir_ / "caches"});
    wan_ = std::make_unique<Weights>((models() / "wan.safetensors").string(), omb::platform::mps::device(),
                                     at::kBFloat16, false, BraxCheckpoint::Generic, false);
    flash_ = std::make_unique<Weights>((models() / "flash.safetensors").string(), omb::platform::mps::device(),
                                       at::kBFloat16, false, BraxCheckpoint::Generic, true);
  }

  // The switches are global to the process and would leak into the next test. Two table tests also
  // call this between their cases, so it has to be harmless when repeated. It also clears the
  // bundle and Caches settings made by SetUp, so those callers must set both again before the next
  // open().
  void TearDown() override {
    coreml::set_neural_engine_available_for_testing(true);
    coreml::set_backing_mode_for_testing(coreml::BackingMode::Honoured);
    coreml::set_framework_exception_for_testing(false);
    coreml::set_prediction_failure_for_testing(std::nullopt);
    omb::platform::process_info::set_operating_system_version_for_testing(std::nullopt);
    omb::platform::mps::set_command_buffer_failure_for_testing(false);
    omb::platform::os_log::set_signpost_recording_for_testing(false);
    omb::platform::Bundle::set_main_resources_for_testing(std::nullopt);
    omb::platform::foundation::set_user_caches_directories_for_testing(std::nullopt);
  }

  static fs::path models() { return g_assets->models(); }
  fs::path templates() const { return dir_ / "Resources" / "BraxenANE"; }
  const HybridShapes& shapes() const { return g_assets->shapes; }

  // An empty model_dir means the suite's checkpoints. Another folder changes only the path handed
  // to Hybrid::open; the loaded weights stay wan_ and flash_, so a refusal then comes from the
  // files on disk. The order is height, then width, the reverse of the printed geometry.
  std::unique_ptr<Hybrid> open(int pad_h = 64, int pad_w = 64, const fs::path& model_dir = fs::path()) {
    return Hybrid::open(model_dir.empty() ? models() : model_dir, *wan_, *flash_, pad_h, pad_w, shapes());
  }

  // open, and what it printed.
  std::pair<std::unique_ptr<Hybrid>, std::string> open_capturing(int pad_h = 64, int pad_w = 64,
                                                                 const fs::path& model_dir = fs::path()) {
    // GoogleTest allows one stderr capture at a time, so a caller must not have its own running.
    // The capture ends while the hybrid is still alive, which keeps the summary printed at its
    // destruction out of the returned text.
    testing::internal::CaptureStderr();
    std::unique_ptr<Hybrid> hybrid = open(pad_h, pad_w, model_dir);
    return {std::move(hybrid), testing::internal::GetCapturedStderr()};
  }

  // A BF16 activation of n rows on the device, deterministic.
  static at::Tensor activation(std::int64_t n, std::int64_t channels, std::uint64_t seed) {
    // The generator is made anew from the seed on each call, so equal arguments give equal values
    // whatever ran before; different seeds keep the inputs of different slots apart.
    at::Generator g = at::detail::createCPUGenerator(seed);
    return at::randn({1, n, channels}, g, at::kFloat).to(at::kBFloat16);
  }

  // The FFN a compiled model computes, in float64 from the checkpoint's stored values rounded as the
  // cache stores them (INT8 weights, scales and biases through bfloat16 to half).
  at::Tensor reference(const Weights& w, const std::string& first, const std::string& second, bool gated,
                       const at::Tensor& x) const {
    // The detour through bfloat16 matters: a stored 1.00390625 lies halfway between two bfloat16
    // values and becomes 1.0, whereas going straight to half would keep 1.00390625 and the
    // reference would follow a different scale from the compiled model.
    const auto half = [&](const std::string& name) {
      return w.get(name).to(at::kFloat).to(at::kBFloat16).to(at::kHalf).to(at::kDouble);
    };
    // The weight is stored as outputs by inputs, hence the transpose. INT8 values widen to double
    // exactly, so the layer's only parameter rounding comes from the scale and the bias.
    const auto layer = [&](const at::Tensor& in, const std::string& name) {
      const at::Tensor weight = w.get(name + ".weight").to(at::kDouble);
      return at::matmul(in, weight.t()) * half(name + ".weight_scale") + half(name + ".bias");
    };
    const at::Tensor h = layer(x.to(at::kDouble), first);
    at::Tensor a;
    if (gated) {
      // The first projection yields twice the gated width. The first half passes through SiLU and
      // multiplies the second half; the two roles are not interchangeable.
      const auto parts = h.chunk(2, -1);
      a = at::silu(parts[0]) * parts[1];
    } else {
      a = at::gelu(h, "tanh");
    }
    return layer(a, second);
  }

  omb::test::TempDir dir_;
  std::unique_ptr<Weights> wan_;
  std::unique_ptr<Weights> flash_;
};

// The block numbers in these names must agree with the block index the tests pass: 3 for wan_ffn,
// 2 for flash_ffn and submit_flash. Otherwise the reference is computed from another block's
// weights.
const std::string kWanUp = "blocks.3.ffn.net.0.proj", kWanDown = "blocks.3.ffn.net.2";
const std::string kFlashUp = "backbone.blocks.2.feed_forward.gate_up_proj",
                  kFlashDown = "backbone.blocks.2.feed_forward.down";

// Each case spoils one condition, opens, and expects null together with exactly one line;
// comparing the whole output also catches an extra line. The steps after the expectations undo the
// damage, so the cases do not depend on their order.
TEST_F(HybridTest, RefusalsPrintTheirLine) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int pad_h, pad_w;
    std::string line;
  };
  // The sizes are listed as height, width but printed as width x height, so {72, 64} gives 64x72.
  // Since 64 by 64 opens in the other tests, 72 is the next multiple of 8 above a height that
  // works.
  const std::vector<Case> cases = {
      {"token grid one row too large", [] {}, 72, 64, "Braxen INT8 using MPS for padded geometry 64x72\n"},
      {"height not a multiple of 8", [] {}, 60, 64, "Braxen INT8 using MPS for padded geometry 64x60\n"},
      {"width below 8", [] {}, 64, 0, "Braxen INT8 using MPS for padded geometry 0x64\n"},
      {"system older than 15",
       [] { omb::platform::process_info::set_operating_system_version_for_testing({{14, 7, 0}}); }, 64, 64,
       "Braxen INT8 using MPS: hybrid requires Apple Silicon and macOS 15+\n"},
      {"no Neural Engine", [] { coreml::set_neural_engine_available_for_testing(false); }, 64, 64,
       "Braxen INT8 using MPS: Core ML has no available Neural Engine\n"},
      {"no bundle resources",
       [this] { omb::platform::Bundle::set_main_resources_for_testing(dir_ / "nowhere"); }, 64, 64,
       "Braxen INT8 using MPS: missing bundle resources\n"},
      {"bundle resources without the template folder", [this] { fs::remove_all(templates()); }, 64, 64,
       "Braxen INT8 using MPS: missing bundle resources\n"},
      {"framework exception", [] { coreml::set_framework_exception_for_testing(true, "ANE busy"); }, 64, 64,
       "Braxen INT8 using MPS: ANE busy\n"},
      {"framework exception without reason", [] { coreml::set_framework_exception_for_testing(true); }, 64, 64,
       "Braxen INT8 using MPS: Core ML exception\n"},
      {"Flash manifest with the residual fused",
       [this] {
         // Only the test's copy of the manifest changes and the recipe is left alone. The expected
         // line shows that the manifest itself is compared, beyond the digests the asset cache
         // verifies.
         json m = read_json(templates() / "flash" / "manifest.json");
         m["fuse_residual"] = true;
         write_json(templates() / "flash" / "manifest.json", m);
       },
       64, 64, "Braxen INT8 using MPS: Braxen FFN manifest mismatch\n"},
      {"Wan manifest of other rows",
       [this] {
         json m = read_json(templates() / "wan" / "manifest.json");
         m["tokens"] = 65;
         write_json(templates() / "wan" / "manifest.json", m);
       },
       64, 64, "Braxen INT8 using MPS: Braxen FFN manifest mismatch\n"},
      {"Flash manifest of another width",
       [this] {
         json m = read_json(templates() / "flash" / "manifest.json");
         m["ane_intermediate"] = 2048;
         write_json(templates() / "flash" / "manifest.json", m);
       },
       64, 64, "Braxen INT8 using MPS: Braxen FFN manifest mismatch\n"},
      {"Flash set without its last block",
       [this] {
         // The folder and its recipe entry go together, so the recipe no longer asks for this
         // block and the refusal comes from looking for the graph. Erasing by index moves later
         // entries down, so it keeps entries and folder numbers paired only when the last block is
         // removed.
         fs::remove_all(templates() / "flash" / "block-9.mlmodelc");
         json r = read_json(templates() / "recipe.json");
         r["flash"]["blocks"].erase(9);
         write_json(templates() / "recipe.json", r);
       },
       64, 64, "Braxen INT8 using MPS: missing Braxen FFN graph\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto [hybrid, printed] = open_capturing(c.pad_h, c.pad_w);
    EXPECT_EQ(hybrid, nullptr);
    EXPECT_EQ(printed, c.line);
    // This switches off whatever the case arranged, but also drops the bundle and Caches
    // directories, so both are set again below. The fresh template copy undoes edited manifests
    // and removed folders.
    TearDown();
    fs::remove_all(templates());
    fs::create_directories(templates().parent_path());
    fs::copy(g_assets->dir / "templates", templates(), fs::copy_options::recursive);
    omb::platform::Bundle::set_main_resources_for_testing(dir_ / "Resources");
    omb::platform::foundation::set_user_caches_directories_for_testing(std::vector<fs::path>{dir_ / "caches"});
  }
}

TEST_F(HybridTest, OpensOnlyOverInt8FeedForwardsAndMatchingCheckpoints) {
  // Weights without the INT8 FFN layers: no hybrid and no line.
  auto silent = [&] {
    testing::internal::CaptureStderr();
    // Each call leaves one side without its FFN layers: here the Wan weights stand in the Flash
    // place, below the Flash weights stand in the Wan place. Both checks are thus exercised
    // separately.
    std::unique_ptr<Hybrid> hybrid = Hybrid::open(models(), *wan_, *wan_, 64, 64, shapes());
    EXPECT_EQ(hybrid, nullptr);
    hybrid = Hybrid::open(models(), *flash_, *flash_, 64, 64, shapes());
    EXPECT_EQ(hybrid, nullptr);
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(silent(), "");

  // Checkpoints that are not the ones of the recipe.
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  fs::copy_file(models() / "flash.safetensors", other / "flash.safetensors");
  fs::copy_file(models() / "wan.safetensors", other / "wan.safetensors");
  // One extra byte makes the size differ from the recorded one. The Flash copy is left intact, so
  // the Wan file alone causes the refusal.
  std::ofstream(other / "wan.safetensors", std::ios::app) << 'x';
  auto refused = open_capturing(64, 64, other);
  EXPECT_EQ(refused.first, nullptr);
  EXPECT_EQ(refused.second, "Braxen INT8 using MPS: Selected INT8 weights do not match Core ML templates\n");

  // The largest padded size whose Wan grid fits one prediction; a Flash manifest without the two
  // optional keys (as written) is accepted. Nothing is loaded yet: the summary counts nothing.
  auto [hybrid, printed] = open_capturing(64, 64);
  ASSERT_NE(hybrid, nullptr);
  EXPECT_EQ(printed, "");
  // The summary is printed by the destructor, so a new capture has to begin before reset(); the
  // one inside open_capturing has already ended.
  testing::internal::CaptureStderr();
  hybrid.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Braxen hybrid completed predictions wan=0 flash=0 mps_fallback=0\n");
}

// A run cancelled while the asset cache is prepared is cancelled, not served by the device instead:
// the cancellation reaches the caller, with no line and no entry.
TEST_F(HybridTest, CancellationWhilePreparingTheCacheReachesTheCaller) {
  testing::internal::CaptureStderr();
  std::string message;
  try {
    // The predicate is true from the first time it is asked, so preparation stops before the
    // Caches folder is created. Other failures of open in this suite return null with a line; this
    // one must throw, or the message below stays empty.
    Hybrid::open(models(), *wan_, *flash_, 64, 64, shapes(), [] { return true; });
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(message, "cancelled");
  EXPECT_FALSE(fs::exists(dir_ / "caches"));
}

TEST_F(HybridTest, WanFeedForwardAgainstFloat64AndRowByRow) {
  std::unique_ptr<Hybrid> hybrid = open();
  ASSERT_NE(hybrid, nullptr);
  const std::int64_t c = shapes().wan.hidden;
  // As many rows as the model was compiled for, so this call needs no zero rows and can serve as
  // the standard for the shorter ones below.
  const at::Tensor full = activation(shapes().wan_tokens, c, 7);  // unpadded
  const at::Tensor y = hybrid->wan_ffn(full, 3);
  ASSERT_TRUE(y.defined());
  EXPECT_EQ(y.sizes(), full.sizes());
  EXPECT_EQ(y.scalar_type(), at::kBFloat16);
  const at::Tensor ref = reference(*wan_, kWanUp, kWanDown, false, full);
  // The tolerance is relative to the largest reference value, since a relative error per element
  // would blow up near zero. With a largest value of 50, an element may be off by less than 1.
  const double scale = ref.abs().max().item<double>();
  EXPECT_LT((y.to(at::kDouble) - ref).abs().max().item<double>(), 0.02 * scale);
  // The device computes the same layer within the half precision of the Neural Engine.
  const at::Tensor device = linear(linear_gelu(full, *wan_, kWanUp), *wan_, kWanDown);
  // This bound is wider than the one against the reference because both operands carry rounding
  // here: with y up to 0.02 from the reference, about 0.01 remains for the device's own error.
  EXPECT_LT((y.to(at::kDouble) - device.to(at::kDouble)).abs().max().item<double>(), 0.03 * scale);

  // One row, padded with zero rows, gives exactly that row of the full call; so do 37.
  for (std::int64_t n : {1, 37}) {
    const at::Tensor part = hybrid->wan_ffn(full.narrow(1, 0, n), 3);
    ASSERT_TRUE(part.defined());
    EXPECT_EQ(part.size(1), n);
    // The comparison is bit for bit, without a tolerance: the number of zero rows added must not
    // change a real row at all.
    EXPECT_TRUE(at::equal(part, y.narrow(1, 0, n))) << n;
  }
  testing::internal::CaptureStderr();
  // Three predictions are counted: the full call and those with 1 and 37 rows. The device
  // computation through linear() does not go through the hybrid and adds nothing.
  hybrid.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Braxen hybrid completed predictions wan=3 flash=0 mps_fallback=0\n");
}

TEST_F(HybridTest, FourFlashSubmissionsInFlightEqualFlashFfn) {
  std::unique_ptr<Hybrid> hybrid = open();
  ASSERT_NE(hybrid, nullptr);
  omb::platform::os_log::set_signpost_recording_for_testing(true);
  std::vector<at::Tensor> inputs;
  std::vector<std::function<at::Tensor()>> pending;
  for (unsigned slot = 0; slot < 4; ++slot) {
    // The slots get 200, 217, 234 and 251 rows, all within the 256 the model takes. With different
    // lengths and seeds, a result delivered to the wrong slot fails the size check as well as the
    // value check.
    inputs.push_back(activation(200 + 17 * slot, 512, 100 + slot));
    pending.push_back(hybrid->submit_flash(inputs.back(), 2, slot));
    ASSERT_TRUE(pending.back()) << slot;
  }
  std::vector<at::Tensor> results;
  // Collection starts only after all four are submitted, so they overlap. Slot 0 has to be
  // collected before the loop below, because flash_ffn declines while that slot is pending.
  for (auto& f : pending) results.push_back(f());
  pending.clear();
  for (unsigned slot = 0; slot < 4; ++slot) {
    SCOPED_TRACE(slot);
    ASSERT_TRUE(results[slot].defined());
    EXPECT_EQ(results[slot].sizes(), inputs[slot].sizes());
    EXPECT_TRUE(at::equal(results[slot], hybrid->flash_ffn(inputs[slot], 2)));
  }
  // One slot against the reference is enough: the loop has already shown that each submission
  // equals the synchronous path for its own input.
  const at::Tensor ref = reference(*flash_, kFlashUp, kFlashDown, true, inputs[0]);
  EXPECT_LT((results[0].to(at::kDouble) - ref).abs().max().item<double>(), 0.02 * ref.abs().max().item<double>());

  const auto events = omb::platform::os_log::recorded_signposts_for_testing();
  ASSERT_EQ(events.size(), 16u);  // eight predictions, each one interval
  for (const auto& e : events) {
    EXPECT_EQ(e.category, "flash-ffn");
    EXPECT_EQ(e.name, "BraxFFN");
    if (e.begin) EXPECT_EQ(e.message, "block=2");
  }
  testing::internal::CaptureStderr();
  hybrid.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Braxen hybrid completed predictions wan=0 flash=8 mps_fallback=0\n");
}

TEST_F(HybridTest, FlashFfnDeclinesWhileSlotZeroIsPending) {
  std::unique_ptr<Hybrid> hybrid = open();
  ASSERT_NE(hybrid, nullptr);
  // The pending input fills all 256 rows and the second one has 99, so if the declined call had
  // written anything, the first result would differ from the repeat made after collection.
  const at::Tensor a = activation(256, 512, 1), b = activation(99, 512, 2);
  testing::internal::CaptureStderr();
  std::function<at::Tensor()> f = hybrid->submit_flash(a, 5, 0);
  ASSERT_TRUE(f);
  EXPECT_FALSE(hybrid->flash_ffn(b, 5).defined());  // would overwrite the submission's surfaces
  const at::Tensor ya = f();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a silent decline, not a fall-back
  ASSERT_TRUE(ya.defined());
  EXPECT_TRUE(at::equal(ya, hybrid->flash_ffn(a, 5)));
  // Other slots leave the synchronous path alone.
  std::function<at::Tensor()> g = hybrid->submit_flash(a, 5, 1);
  EXPECT_TRUE(hybrid->flash_ffn(b, 5).defined());
  EXPECT_TRUE(at::equal(g(), ya));
}

// One failure of any kind turns off both FFNs for the life of that hybrid, so each case opens a
// new one. The output checked at the end spans the failure, the later declines and the
// destruction.
TEST_F(HybridTest, FirstFailureFallsBackOnceForEveryFfn) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<at::Tensor(Hybrid&)> trigger;
    std::string message;
  };
  const std::string bad_input = "FFN activation does not match the compiled input";
  const std::vector<Case> cases = {
      {"float32 activation", [] {}, [](Hybrid& h) { return h.wan_ffn(activation(4, 512, 1).to(at::kFloat), 0); },
       bad_input},
      {"no rows", [] {}, [](Hybrid& h) { return h.wan_ffn(activation(0, 512, 1), 0); }, bad_input},
      {"batch of two", [] {}, [](Hybrid& h) { return h.flash_ffn(activation(4, 512, 1).repeat({2, 1, 1}), 0); },
       bad_input},
      {"more rows than compiled", [] {}, [](Hybrid& h) { return h.flash_ffn(activation(257, 512, 1), 0); },
       bad_input},
      {"fifth slot", [] {}, [](Hybrid& h) {
         // Slots run from 0 to 3, so 4 fails a bounds-checked std::array access, and the expected
         // message is the text libc++ gives that exception. The submission itself declines here,
         // leaving no function to call.
         auto f = h.submit_flash(activation(4, 512, 1), 0, 4);
         EXPECT_FALSE(f);
         return at::Tensor();
       },
       "array::at"},
      {"prediction error", [] { coreml::set_prediction_failure_for_testing("ANE compiler service failed"); },
       [](Hybrid& h) { return h.wan_ffn(activation(4, 512, 1), 0); }, "ANE compiler service failed"},
      {"framework exception in a prediction", [] { coreml::set_framework_exception_for_testing(true, "E5 busy"); },
       [](Hybrid& h) { return h.wan_ffn(activation(4, 512, 1), 0); }, "E5 busy"},
      {"output placed elsewhere", [] { coreml::set_backing_mode_for_testing(coreml::BackingMode::FreshArray); },
       [](Hybrid& h) { return h.flash_ffn(activation(4, 512, 1), 0); }, "FFN returned an incompatible output surface"},
      {"pack failed on the GPU", [] { omb::platform::mps::set_command_buffer_failure_for_testing(true); },
       [](Hybrid& h) {
         // The submission succeeds and the failure comes out only when the function is called. The
         // check before the call keeps an empty function from throwing std::bad_function_call and
         // hiding the real result.
         auto f = h.submit_flash(activation(4, 512, 1), 0, 1);
         EXPECT_TRUE(f);
         return f ? f() : at::Tensor();
       },
       "Flash FFN pack failed on Metal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Hybrid> hybrid = open();
    ASSERT_NE(hybrid, nullptr);
    // Arranged after open, unlike in the refusal test: with the failure switched on earlier, open
    // itself could refuse and no prediction would be reached.
    c.arrange();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.trigger(*hybrid).defined());
    // The simulated failure is cleared before the later calls, so when they decline it is because
    // the hybrid remembers its first failure, not because the cause is still there.
    TearDown();
    // Every later FFN declines without a word; the attention keeps working.
    EXPECT_FALSE(hybrid->wan_ffn(activation(4, 512, 1), 1).defined());
    EXPECT_FALSE(hybrid->flash_ffn(activation(4, 512, 1), 1).defined());
    EXPECT_FALSE(hybrid->submit_flash(activation(4, 512, 1), 1, 0));
    // The 8 by 64 rows are reshaped into 8 planes of 64 rows, matching the 8 x 8 grid passed to
    // local_attention.
    const at::Tensor q = activation(8 * 64, 64, 3).view({1, 8, 64, 64});
    const at::Tensor kv = activation(2 * 64, 64, 4).view({1, 2, 64, 64});
    EXPECT_TRUE(hybrid->local_attention(q, kv, kv, 8, 8, true).defined());
    hybrid.reset();
    // A failed prediction does not count as completed. mps_fallback is 1 although three more calls
    // declined afterwards, so it counts the switch to the device and not the calls that follow it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Braxen FFNs falling back to MPS: " + c.message +
                  "\nBraxen hybrid completed predictions wan=0 flash=0 mps_fallback=1\n");
    omb::platform::Bundle::set_main_resources_for_testing(dir_ / "Resources");
    omb::platform::foundation::set_user_caches_directories_for_testing(std::vector<fs::path>{dir_ / "caches"});
  }
}

TEST_F(HybridTest, AttentionForwardsUntilItsFirstFailure) {
  std::unique_ptr<Hybrid> hybrid = open();
  ASSERT_NE(hybrid, nullptr);
  const at::Tensor q = activation(8 * 48, 64, 3).view({1, 8, 48, 64});
  const at::Tensor kv = activation(2 * 96, 64, 4).view({1, 2, 96, 64});
  const at::Tensor y = hybrid->local_attention(q, kv, kv, 6, 8, false);
  ASSERT_TRUE(y.defined());
  EXPECT_TRUE(at::equal(y, metal_local_attention(q, kv, kv, 6, 8, false)));

  testing::internal::CaptureStderr();
  // A 5 x 8 grid has 40 positions but the query planes have 48 rows, which 6 x 8 matched. The next
  // call has valid geometry again, so its decline comes from the switch alone, and a single line
  // covers both.
  EXPECT_FALSE(hybrid->local_attention(q, kv, kv, 5, 8, false).defined());  // planes do not fit the grid
  EXPECT_FALSE(hybrid->local_attention(q, kv, kv, 6, 8, false).defined());  // off for good
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "Braxen attention using MPS SDPA: invalid Flash attention geometry\n");
  // The FFNs keep their own switch.
  EXPECT_TRUE(hybrid->wan_ffn(activation(4, 512, 1), 0).defined());
}

TEST_F(HybridTest, DestructionWaitsForPredictionsInFlight) {
  std::unique_ptr<Hybrid> hybrid = open();
  ASSERT_NE(hybrid, nullptr);
  for (unsigned slot = 0; slot < 4; ++slot) {
    // The functions are dropped at once: their predictions still run when the hybrid goes.
    EXPECT_TRUE(hybrid->submit_flash(activation(256, 512, slot), static_cast<int>(slot), slot));
  }
  testing::internal::CaptureStderr();
  // The destructor must wait for the running predictions before it releases what they use. They
  // still count as flash=0: a submission whose function was never called is left out of the
  // summary.
  hybrid.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Braxen hybrid completed predictions wan=0 flash=0 mps_fallback=0\n");
}

}  // namespace
}  // namespace bx
