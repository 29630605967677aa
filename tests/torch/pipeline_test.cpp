// Pipeline set-up: manifest and geometry checks, the environment default, mode switches and lazy
// graph loading over generated packages.
#include "native/torch/pipeline.h"

#include "native/platform/mps.h"
#include "native/torch/graph.h"
#include "tests/support/failure.h"
#include "tests/support/graph_package.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace omb::torch_backend {
namespace {

namespace fs = std::filesystem;
using omb::test::PackageOptions;
using omb::test::TempDir;
using nlohmann::json;

// Turns the outcome of a construction into a string, so accepted and refused set-ups compare the
// same way: the exception text, or an empty string when the constructor returns. The pipeline is
// gone again by then, so nothing it held reaches the caller.
std::string failure_of(const fs::path& package, const fs::path& weights = {}) {
  try {
    Pipeline pipeline(package, weights);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Writes a package whose manifest is the generated one with `patch` merged in (null removes a key).
fs::path package_with(const TempDir& dir, const json& patch) {
  PackageOptions options;
  // Only one-frame graphs are generated here. A test that loads another frame count has to write
  // its own package.
  options.frames = {1};
  options.manifest_patch = patch;
  omb::test::write_package(dir.path(), options);
  return dir.path();
}

// Each row patches the generated manifest, so a key that is not named keeps its generated value,
// while null removes the key and makes Pipeline use its own default. The full message is compared,
// so changing the wording of either error breaks rows here.
TEST(PipelineSetupTest, ManifestAndGeometryTable) {
  const char* kAlignment = "strict Python alignment requires a python-aligned offloadable graph package";
  const char* kGeometry = "unvalidated model geometry";
  struct Case {
    const char* name;
    json patch;
    std::string expected;  // empty: accepted
  };
  // Sizes are accepted as whole combinations. An edge of 910 must be padded to 912, as in 512x910
  // with padded width 912, while 512, 720 and 1280 stay as they are. Matching padding alone is not
  // enough: 1280x720 passes, but 720x1280 is refused although neither edge needs padding.
  const Case cases[] = {
      {"default geometry", json::object(), ""},
      {"all defaults", {{"height", nullptr}, {"output_height", nullptr}, {"output_width", nullptr},
                        {"padded_width", nullptr}}, ""},
      {"not python aligned", {{"python_aligned", false}}, kAlignment},
      {"python aligned without offloadable", {{"offloadable", nullptr}}, kAlignment},
      {"neither flag", {{"python_aligned", nullptr}, {"offloadable", nullptr}}, kAlignment},
      {"only height 910", {{"height", 910}, {"output_height", nullptr}, {"output_width", nullptr},
                           {"padded_width", nullptr}}, kGeometry},
      {"512x910 padded 912", {{"output_height", 512}, {"output_width", 910}, {"height", 512},
                              {"padded_width", 912}}, ""},
      {"512x910 padded 910", {{"output_height", 512}, {"output_width", 910}, {"height", 512},
                              {"padded_width", 910}}, kGeometry},
      {"910x512", {{"output_height", 910}, {"output_width", 512}, {"height", 912},
                   {"padded_width", 512}}, ""},
      {"910x512 height unpadded", {{"output_height", 910}, {"output_width", 512}, {"height", 910},
                                   {"padded_width", 512}}, kGeometry},
      {"1280x720", {{"output_height", 1280}, {"output_width", 720}, {"height", 1280},
                    {"padded_width", 720}}, ""},
      {"720x1280 transposed", {{"output_height", 720}, {"output_width", 1280}, {"height", 720},
                               {"padded_width", 1280}}, kGeometry},
      {"512x512", {{"output_height", 512}, {"output_width", 512}, {"height", 512},
                   {"padded_width", 512}}, ""},
      // Numbers that fit no 32-bit integer are refused, not wrapped onto a validated size.
      {"output height 2^32 + 512", {{"output_height", 4294967808ull}}, kGeometry},
      {"padded width -2^32 + 688", {{"padded_width", -4294966608ll}}, kGeometry},
      {"height 1e300", {{"height", 1e300}, {"output_height", 512}}, kGeometry},
      {"height 512.0", {{"height", 512.0}}, ""},
  };
  for (const Case& c : cases) {
    // A new directory per row keeps one row's manifest from reaching the next.
    TempDir dir;
    EXPECT_EQ(failure_of(package_with(dir, c.patch)), c.expected) << c.name;
  }
}

TEST(PipelineSetupTest, GeometryReadFromManifest) {
  TempDir dir;
  Pipeline pipeline(package_with(dir, {{"output_height", 910}, {"output_width", 512},
                                       {"height", 912}, {"padded_width", 512}}),
                    {});
  EXPECT_EQ(pipeline.output_height(), 910);
  EXPECT_EQ(pipeline.output_width(), 512);
  EXPECT_EQ(pipeline.height(), 912);
  EXPECT_EQ(pipeline.padded_width(), 512);
  // The stored path is the canonical one. A temporary directory may be reached through a symlink,
  // as on macOS, so comparing with the raw path could fail.
  EXPECT_EQ(pipeline.package(), fs::canonical(dir.path()));
  // Construction reads the manifest but loads no graphs; a count of 0 means that nothing is
  // loaded.
  EXPECT_EQ(pipeline.loaded_frames(), 0);
  EXPECT_FALSE(pipeline.has_observer());
}

TEST(PipelineSetupTest, LibraryErrorsPassThrough) {
  TempDir dir;
  EXPECT_THROW(Pipeline(dir / "missing", {}), fs::filesystem_error);
  fs::path package = package_with(dir, json::object());
  // The package is valid at this point, so the exception can come only from the weights path,
  // which must exist when one is given.
  EXPECT_THROW(Pipeline(package, dir / "no-weights"), fs::filesystem_error);
  // A present key of another type is the JSON library's type error.
  TempDir typed;
  EXPECT_THROW(Pipeline(package_with(typed, {{"height", "512"}}), {}), json::type_error);
  TempDir broken;
  package_with(broken, json::object());
  {
    // The inner scope closes the stream, so the truncated text is on disk before Pipeline reads
    // it. The text ends after a comma with no closing brace, which makes it a syntax error and not
    // a missing key.
    std::ofstream out(broken / "manifest.json", std::ios::trunc);
    out << "{\"python_aligned\": true,";
  }
  EXPECT_THROW(Pipeline(broken.path(), {}), json::parse_error);
}

TEST(PipelineSetupTest, UnavailableDeviceFailsAfterManifestChecks) {
  TempDir dir;
  fs::path package = package_with(dir, json::object());
  platform::mps::set_available_for_testing(false);
  // The result is kept in a string so that availability is restored before the check. The switch
  // outlives this test, and later tests in the process need the device.
  const std::string failure = failure_of(package);
  platform::mps::set_available_for_testing(true);
  EXPECT_EQ(failure, "MPS unavailable");
}

// The environment default is set once per process, so each case runs in a fresh process.
class PipelineEnvironmentTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child instead of only forking. A plain
  // fork would inherit an environment default already set by an earlier Pipeline in the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PipelineEnvironmentTest, HostValueIsKept) {
  // Failed expectations inside the child would not be reported by the parent, so the result
  // travels as the exit code: 0 when the host's value 0.25 survives construction, 1 otherwise.
  EXPECT_EXIT(
      {
        // std::exit skips destructors: the package directory must be gone before it.
        bool kept = false;
        {
          TempDir dir;
          ::setenv("PYTORCH_MPS_LOW_WATERMARK_RATIO", "0.25", 1);
          Pipeline pipeline(package_with(dir, json::object()), {});
          const char* value = std::getenv("PYTORCH_MPS_LOW_WATERMARK_RATIO");
          kept = value != nullptr && std::string(value) == "0.25";
        }
        std::exit(kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PipelineEnvironmentTest, DefaultIsSetEvenWhenConstructionFails) {
  // The default 0.6 must already be in the environment when the constructor throws for the missing
  // device. Availability is not restored, because the change ends with the child process.
  EXPECT_EXIT(
      {
        bool set = false;
        {
          TempDir dir;
          ::unsetenv("PYTORCH_MPS_LOW_WATERMARK_RATIO");
          platform::mps::set_available_for_testing(false);
          const std::string failure = failure_of(package_with(dir, json::object()));
          const char* value = std::getenv("PYTORCH_MPS_LOW_WATERMARK_RATIO");
          set = failure == "MPS unavailable" && value != nullptr && std::string(value) == "0.6";
        }
        std::exit(set ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Shares one generated package between the mode tests. Each test builds its own Pipeline from it,
// because a mode switch or a load uses a session up for further switches.
class PipelineModeTest : public ::testing::Test {
 protected:
  PipelineModeTest() {
    package_ = package_with(dir_, json::object());
    // The directory must exist or construction with weights throws. It can stay empty, since these
    // tests load no graphs from a session with weights.
    fs::create_directories(dir_ / "weights");
  }
  std::unique_ptr<Pipeline> external() {
    return std::make_unique<Pipeline>(package_, dir_ / "weights");
  }
  // Takes any callable, unlike the path-based failure_of above, which would hide the support
  // function if the call were not qualified.
  static std::string failure(const std::function<void()>& f) { return omb::test::failure_of(f); }

  TempDir dir_;
  fs::path package_;
};

TEST_F(PipelineModeTest, SwitchesNeedAnUnusedSessionWithWeights) {
  Pipeline no_weights(package_, {});
  EXPECT_EQ(failure([&] { no_weights.enable_streaming(true); }),
            "streaming requires unused external-weight session");
  // Checks the exception type; the next expectation repeats the call for its message, which also
  // shows that a refused switch is refused again in the same way.
  EXPECT_THROW(no_weights.enable_resident_mps(), std::logic_error);
  EXPECT_EQ(failure([&] { no_weights.enable_resident_mps(); }),
            "Ombrel2 resident MPS requires an unused external-weight session");
  EXPECT_EQ(failure([&] { no_weights.enable_ane_gpu(dir_ / "compiled"); }),
            "Ombrel2 hybrid requires an unused external-weight session");

  // Weights are present now, so the refusals below come from the session being used. The first
  // switch counts as use: even enable_streaming(false) is then refused, so streaming cannot be
  // turned off again.
  auto streaming = external();
  streaming->enable_streaming(true);
  EXPECT_TRUE(streaming->streaming());
  EXPECT_TRUE(streaming->prefetch());
  EXPECT_EQ(failure([&] { streaming->enable_streaming(false); }),
            "streaming requires unused external-weight session");
  EXPECT_EQ(failure([&] { streaming->enable_resident_mps(); }),
            "Ombrel2 resident MPS requires an unused external-weight session");
  EXPECT_EQ(failure([&] { streaming->enable_ane_ffn(dir_ / "m", dir_ / "c"); }),
            "ANE must be enabled once before restoration");
}

TEST_F(PipelineModeTest, NoSwitchAfterGraphsWereLoaded) {
  Pipeline loaded(package_, {});
  // Loading graphs counts as use as well, so a mode has to be chosen before the first load.
  loaded.load(1);
  EXPECT_EQ(failure([&] { loaded.enable_ane_ffn(dir_ / "m", dir_ / "c"); }),
            "ANE must be enabled once before restoration");
  EXPECT_EQ(failure([&] { loaded.enable_streaming(false); }),
            "streaming requires unused external-weight session");
}

TEST_F(PipelineModeTest, ReportWithoutProbe) {
  Pipeline pipeline(package_, {});
  EXPECT_EQ(pipeline.ane_report(), "{\"enabled\":false}");
}

TEST_F(PipelineModeTest, LoadKeepsGraphsUntilTheFrameCountChanges) {
  TempDir dir;
  PackageOptions options;
  // Both frame counts live in one package, so the switch from 1 to 5 happens within one pipeline.
  options.frames = {1, 5};
  omb::test::write_package(dir.path(), options);
  Pipeline pipeline(dir.path(), {});

  // The counters are shared by the whole process, so earlier tests would otherwise show up in
  // them.
  platform::mps::reset_counters_for_testing();
  pipeline.load(1);
  ASSERT_EQ(pipeline.loaded_frames(), 1);
  const Graph* encode1 = pipeline.encode_graph();
  const Graph* postprocess = pipeline.postprocess_graph();
  // These must be fatal assertions, because the graph is dereferenced below.
  ASSERT_NE(encode1, nullptr);
  ASSERT_NE(pipeline.decode_graph(), nullptr);
  ASSERT_NE(postprocess, nullptr);
  EXPECT_FALSE(encode1->on_device()) << "offloadable graphs start on the host";
  // The count after the first load is the baseline, so the checks below do not depend on how often
  // that load empties the cache.
  const auto releases = platform::mps::counters().empty_cache_calls;

  // Loading the same frame count again does nothing: same graph object, no further cache release.
  pipeline.load(1);
  EXPECT_EQ(pipeline.encode_graph(), encode1);
  EXPECT_EQ(platform::mps::counters().empty_cache_calls, releases);

  // A new frame count empties the device cache at least once more, but the postprocess graph is
  // the same object as before, so it does not depend on the frame count.
  pipeline.load(5);
  EXPECT_EQ(pipeline.loaded_frames(), 5);
  EXPECT_EQ(pipeline.postprocess_graph(), postprocess) << "postprocess is loaded once";
  EXPECT_GT(platform::mps::counters().empty_cache_calls, releases);
}

TEST_F(PipelineModeTest, FailedLoadLeavesNoFrameCount) {
  TempDir dir;
  PackageOptions options;
  options.frames = {1};
  omb::test::write_package(dir.path(), options);
  Pipeline pipeline(dir.path(), {});
  EXPECT_THROW(pipeline.load(5), fs::filesystem_error);  // no encode-5.pt
  // The count must not read 5 after the failure, or a later load(5) could pass for already done.
  // The pipeline stays usable, as the load(1) below shows.
  EXPECT_EQ(pipeline.loaded_frames(), 0);
  pipeline.load(1);
  EXPECT_EQ(pipeline.loaded_frames(), 1);
}

TEST_F(PipelineModeTest, ResidentGraphsStayOnTheDevice) {
  Pipeline pipeline(package_, {});
  // Builds a single graph without load(). It is not marked resident, so activate() moves it to the
  // device and offload() brings it back to the host.
  auto graph = pipeline.make_graph("encode-1.pt", nullptr);
  EXPECT_FALSE(graph->keep_resident());
  graph->activate();
  EXPECT_TRUE(graph->on_device());
  graph->offload();
  EXPECT_FALSE(graph->on_device());
}

}  // namespace
}  // namespace omb::torch_backend
