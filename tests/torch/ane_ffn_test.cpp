// The Neural Engine FFN probe over generated model and capture directories (narrow fixture layer:
// ffn_probe_fixture.h), alone and bound into a pipeline's DiT graph.
#include "native/torch/ane_ffn.h"
#include "native/platform/cpu_form.h"

#include "native/torch/pipeline.h"

#include "native/common/utf8.h"
#include "native/platform/mps.h"
#include "tests/support/ffn_probe_fixture.h"
#include "tests/support/failure.h"
#include "tests/support/guard_page.h"
#include "tests/support/resident_fixture.h"
#include "tests/support/temp_dir.h"

#include <ATen/core/dispatch/Dispatcher.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>

namespace omb::torch_backend {
namespace {

namespace fs = std::filesystem;
namespace mps = omb::platform::mps;
using nlohmann::json;
using omb::test::failure_of;
using omb::test::TempDir;

using Layer = omb::test::ProbeLayer;
using omb::test::probe_dit;
using omb::test::probe_file_sha;
using omb::test::probe_weight;
using omb::test::read_json_file;
using omb::test::write_json_file;
using omb::test::write_probe;
constexpr std::int64_t kHidden = omb::test::kProbeHidden;
// Channel count of the gated product, 8 in this narrow layer. The width field of the manifests is
// a different number: writing 8 into the capture manifest is refused as a geometry mismatch below.
constexpr std::int64_t kWidth = omb::test::kProbeWidth;

// The row count is fixed because forward takes only MPS BF16 tensors of exactly [1376,2560]; the
// seed changes the values alone.
at::Tensor activation(std::uint64_t seed) { return omb::test::device_activation(1376, seed); }

// Holds one generated model and capture pair, built once for the suite with bucket 344. It is
// shared, so a test that edits a manifest or an artifact first copies the pair into its own
// TempDir; an edit in place would change what later tests load.
class AneFfnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    omb::test::pin_threads();
    dir_ = new TempDir;
    // With 344 rows to a chunk, the 1376 rows divide evenly into four, which is where the
    // prediction counts of 4, 8 and 12 in later tests come from.
    write_probe(*dir_ / "344", Layer(), 344);
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path model() { return *dir_ / "344/model"; }
  static fs::path capture() { return *dir_ / "344/capture"; }
  static TempDir* dir_;
};
TempDir* AneFfnTest::dir_ = nullptr;

// Covers a bucket equal to the activation, one that divides it, one that leaves a remainder,
// single rows, and one larger than the whole activation, which has to be padded. The result must
// match the layer's reference whatever the chunking.
TEST_F(AneFfnTest, BucketsChunkTheActivation) {
  const Layer layer;
  const at::Tensor x = activation(1);
  const at::Tensor expected = layer.reference(x);
  for (const std::int64_t bucket : {1376, 344, 64, 1, 2048}) {
    TempDir dir;
    write_probe(dir.path(), layer, bucket);
    auto probe = std::make_shared<AneFfn>(dir / "model", dir / "capture");
    const at::Tensor y = probe->forward(x);
    ASSERT_EQ(y.sizes(), x.sizes());
    EXPECT_EQ(y.scalar_type(), at::kBFloat16);
    // The error is relative to the largest expected value, so the 2% bound holds regardless of the
    // scale of the activation.
    EXPECT_LT(((y.to(at::kFloat) - expected).abs().max() / expected.abs().max()).item<double>(), 0.02)
        << bucket;
    const json report = json::parse(probe->report());
    // Rounds up, since a partial last chunk still costs a prediction. Bucket 64 gives (1376 + 63)
    // / 64 = 22, the last chunk holding 32 rows; bucket 2048 gives 1.
    EXPECT_EQ(report["predictions"], (1376 + bucket - 1) / bucket) << bucket;
    EXPECT_EQ(report["bucket"], bucket);
    EXPECT_EQ(report["ffn_calls"], 1);
  }
  // 1e300 and -1e300 have no 64-bit integer value to convert to.
  for (const json bucket : {json(0), json(2049), json(1e300), json(-1e300)}) {
    TempDir dir;
    write_probe(dir.path(), layer, 64);
    json m = read_json_file(dir / "model/manifest.json");
    // Only the manifest's rows field changes. Since 2048 was accepted above, 2049 marks the upper
    // end of the range and 0 the lower. The constructor does the refusing, so no forward call is
    // needed to find a bad bucket.
    m["rows"] = bucket;
    write_json_file(dir / "model/manifest.json", m);
    EXPECT_EQ(failure_of([&] { AneFfn(dir / "model", dir / "capture"); }), "ANE FFN invalid bucket");
  }
}

// Each case damages a fresh copy of the fixture in one way and then constructs a probe on it. The
// expected text shows which check caught the damage, and the cases that expect nothing prove that
// the edit helpers do no harm by themselves.
TEST_F(AneFfnTest, ManifestAndArtifactFailures) {
  using Edit = std::function<void(const fs::path& model, const fs::path& capture)>;
  // Edits the model manifest alone. It carries the capture manifest's digest and not the reverse,
  // so nothing else needs updating. The editor f is captured by value because the returned lambda
  // outlives this call.
  auto edit_model = [](std::function<void(json&)> f) {
    return [f](const fs::path& m, const fs::path&) {
      json j = read_json_file(m / "manifest.json");
      f(j);
      write_json_file(m / "manifest.json", j);
    };
  };
  // Leaves the digest in the model manifest stale on purpose. Even an added note that means
  // nothing to the probe must then end in a binding mismatch.
  auto edit_capture = [](std::function<void(json&)> f) {
    return [f](const fs::path&, const fs::path& c) {
      json j = read_json_file(c / "manifest.json");
      f(j);
      write_json_file(c / "manifest.json", j);
    };
  };
  // A capture edit with the model manifest's digest brought up to date, so the field itself is judged.
  auto edit_bound_capture = [](std::function<void(json&)> f) {
    return [f](const fs::path& m, const fs::path& c) {
      json j = read_json_file(c / "manifest.json");
      f(j);
      write_json_file(c / "manifest.json", j);
      json model = read_json_file(m / "manifest.json");
      // The digest is taken from the file as just written. Hashing before the write would store
      // the old digest, and every case would end in a binding mismatch without the edited field
      // having been looked at.
      model["capture_manifest_sha256"] = probe_file_sha(c / "manifest.json");
      write_json_file(m / "manifest.json", model);
    };
  };
  // Binding covers the digest and the identity fields such as schema, branch, layer and source
  // dtype; geometry covers rows, hidden and width; integrity covers the size, digest and location
  // of the listed files.
  const std::string binding = "ANE FFN capture binding mismatch", geometry = "ANE FFN geometry mismatch",
                    integrity = "ANE artifact integrity mismatch";
  // Numbers are compared by value, so 2560.0 passes for 2560 while the text "1376" does not. In
  // the changed-weight case, opening with ios::in keeps the stream from truncating: one byte is
  // overwritten, the file size stays the same, and only the digest can give the change away.
  const struct {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"unchanged", [](const fs::path&, const fs::path&) {}, ""},
      {"model manifest missing", [](const fs::path& m, const fs::path&) { fs::remove(m / "manifest.json"); },
       "ANE manifest missing"},
      {"model schema", edit_model([](json& j) { j["schema"] = "ombrel2-ffn-coreml-v2"; }), binding},
      {"capture edited afterwards", edit_capture([](json& j) { j["note"] = 1; }), binding},
      {"capture branch", edit_bound_capture([](json& j) { j["branch"] = "text"; }), binding},
      {"capture rebound unchanged", edit_bound_capture([](json&) {}), ""},
      {"capture schema", edit_bound_capture([](json& j) { j["schema"] = "ombrel2-ffn-capture-v2"; }), binding},
      {"capture layer 1", edit_bound_capture([](json& j) { j["layer"] = 1; }), binding},
      {"capture layer as text", edit_bound_capture([](json& j) { j["layer"] = "0"; }), binding},
      {"capture source dtype", edit_bound_capture([](json& j) { j["source_dtype"] = "float16"; }), binding},
      {"capture manifest missing",
       [](const fs::path&, const fs::path& c) { fs::remove(c / "manifest.json"); }, "ANE manifest missing"},
      {"capture rows", edit_bound_capture([](json& j) { j["rows"] = 1375; }), geometry},
      {"capture hidden 2560.0", edit_bound_capture([](json& j) { j["hidden"] = 2560.0; }), ""},
      {"capture width", edit_bound_capture([](json& j) { j["width"] = 8; }), geometry},
      {"model capture_rows", edit_model([](json& j) { j["capture_rows"] = 1375; }), geometry},
      {"model width", edit_model([](json& j) { j["width"] = 6913; }), geometry},
      {"hidden 2560.0", edit_model([](json& j) { j["hidden"] = 2560.0; }), ""},
      {"capture_rows as text", edit_model([](json& j) { j["capture_rows"] = "1376"; }), geometry},
      {"rows not an integer", edit_model([](json& j) { j["rows"] = "344"; }), "type_error"},
      {"file outside the directory",
       [](const fs::path& m, const fs::path& c) {
         json j = read_json_file(m / "manifest.json");
         // The entry names an existing file with its true size and digest, so its location outside
         // the model directory is the one thing left to refuse.
         j["files"]["../capture/gate.f32"] = {{"bytes", fs::file_size(c / "gate.f32")},
                                              {"sha256", probe_file_sha(c / "gate.f32")}};
         write_json_file(m / "manifest.json", j);
       },
       integrity},
      {"weight size", edit_model([](json& j) { j["files"]["ffn.mlmodelc/model.json"]["bytes"] = 1; }), integrity},
      {"weight size 1e300", edit_model([](json& j) { j["files"]["ffn.mlmodelc/model.json"]["bytes"] = 1e300; }),
       integrity},
      {"captured size -1", edit_bound_capture([](json& j) { j["weights"]["gate"]["bytes"] = -1; }), integrity},
      {"weight size as text", edit_model([](json& j) { j["files"]["ffn.mlmodelc/model.json"]["bytes"] = "1"; }),
       "type_error"},
      {"weight changed",
       [](const fs::path&, const fs::path& c) { std::ofstream(c / "down.f32", std::ios::binary | std::ios::in) << 'x'; },
       integrity},
      {"missing file", [](const fs::path& m, const fs::path&) { fs::remove(m / "ffn.mlmodelc/weights/weight.bin"); },
       "filesystem"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::copy(*dir_ / "344", dir.path(), fs::copy_options::recursive);
    c.edit(dir / "model", dir / "capture");
    const std::string got = failure_of([&] { AneFfn(dir / "model", dir / "capture"); });
    // An expected text that is empty or contains a space is the complete message. A single word
    // such as type_error or filesystem is only searched for, because the rest of those messages
    // comes from the JSON or standard library.
    if (c.expected.empty() || c.expected.find(' ') != std::string::npos)
      EXPECT_EQ(got, c.expected) << c.name;
    else
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.name << ": " << got;
  }
}

// Failures of the model load and of forward: a model the framework cannot load, an output of the
// wrong shape, and activations that do not fit FP16. A failed forward counts nothing.
TEST_F(AneFfnTest, ModelAndForwardFailures) {
  // Rewrites the compiled model's description and brings the model manifest up to date.
  const auto with_model = [](const fs::path& dir, const std::function<void(json&)>& edit) {
    const fs::path description = dir / "model/ffn.mlmodelc/model.json";
    json d = read_json_file(description);
    edit(d);
    write_json_file(description, d);
    json m = read_json_file(dir / "model/manifest.json");
    // Without the refreshed size and digest the constructor would stop at the integrity check, and
    // the altered description would never reach the framework.
    m["files"]["ffn.mlmodelc/model.json"] = omb::test::probe_file_entry(dir / "model", "ffn.mlmodelc/model.json");
    write_json_file(dir / "model/manifest.json", m);
  };
  {
    TempDir dir;
    fs::copy(*dir_ / "344", dir.path(), fs::copy_options::recursive);
    with_model(dir.path(), [](json& d) { d["format"] = "mlmodelc-9"; });
    const std::string got = failure_of([&] { AneFfn(dir / "model", dir / "capture"); });
    // Checks only that the message starts with the prefix; what follows is the framework's own
    // wording.
    EXPECT_EQ(got.rfind("CoreML FFN: ", 0), 0u) << got;
  }
  TempDir dir;
  fs::copy(*dir_ / "344", dir.path(), fs::copy_options::recursive);
  // The output is the gated product of width 8, not the layer's 2560 channels.
  with_model(dir.path(), [](json& d) {
    // With the last operation gone, operation 3 takes over the output name y and the declared
    // shape is changed to agree. The description stays consistent, so construction succeeds and
    // the wrong shape first shows in forward.
    d["operations"].erase(d["operations"].size() - 1);
    d["operations"][3]["outputs"] = {"y"};
    d["outputs"][0]["shape"] = {1, kWidth, 1, 344};
  });
  auto narrow = std::make_shared<AneFfn>(dir / "model", dir / "capture");
  EXPECT_EQ(failure_of([&] { narrow->forward(activation(1)); }), "ANE FFN unexpected output shape");

  auto probe = std::make_shared<AneFfn>(model(), capture());
  const at::Tensor x = activation(2).to(at::kFloat);
  // 65536 is the first BF16 value beyond the largest finite FP16 value, 65504: just below 65536
  // BF16 moves in steps of 256, so its neighbour is 65280. Infinity and NaN get a message of their
  // own instead of being reported as overflow.
  const struct {
    float value;
    std::string expected;
  } values[] = {{65536.0f, "FP16 input overflow"},
                {-std::numeric_limits<float>::infinity(), "nonfinite FFN input"},
                {std::nanf(""), "nonfinite FFN input"}};
  for (const auto& v : values) {
    at::Tensor bad = x.clone();
    // The very last value, in the fourth chunk of 344 rows. The three chunks before it hold
    // nothing wrong, yet the counters checked below must still read zero.
    bad[1375][2559] = v.value;
    EXPECT_EQ(failure_of([&] { probe->forward(bad.to(at::kBFloat16)); }), v.expected);
  }
  // The values are fine here, but the tensor is still 32-bit float; forward refuses it and does
  // not convert.
  EXPECT_EQ(failure_of([&] { probe->forward(x); }), "ANE FFN expected MPS BF16 [1376,2560]");
  const json report = json::parse(probe->report());
  for (const char* key : {"ffn_calls", "predictions", "bound_graphs"}) EXPECT_EQ(report[key], 0) << key;
  for (const char* key : {"bridge_seconds", "input_seconds", "prediction_seconds", "output_seconds",
                          "upstream_gpu_wait_seconds"})
    EXPECT_EQ(report[key], 0.0) << key;
  // The failures leave the probe usable: the same activation, now in BF16, is the first call to be
  // counted.
  probe->forward(x.to(at::kBFloat16));
  EXPECT_EQ(json::parse(probe->report())["ffn_calls"], 1);
}

// Follows one probe from construction through binding to expiry: the report before any work, the
// rewritten graph, the counters after one run, and the error once the probe is gone.
TEST_F(AneFfnTest, BindRewritesTheVideoMlpAndReports) {
  const Layer layer;
  auto probe = std::make_shared<AneFfn>(model(), capture());
  json report = json::parse(probe->report());
  EXPECT_EQ(report.size(), 19u);
  EXPECT_EQ(report["bound_graphs"], 0);
  EXPECT_EQ(report["ffn_calls"], 0);
  EXPECT_EQ(report["input_seconds"], 0.0);
  EXPECT_GT(report["model_instance_load_seconds"].get<double>(), 0.0);
  EXPECT_EQ(report["model"], fs::canonical(model()).string());
  EXPECT_EQ(report["capture_manifest_sha256"], probe_file_sha(capture() / "manifest.json"));
  EXPECT_EQ(report["precision"], "fp16_coreml_bf16_return");
  // The report is compact JSON, so no space may appear between its tokens.
  EXPECT_EQ(probe->report().find(' '), std::string::npos);

  torch::jit::Module module = probe_dit(layer);
  // Rewrites the module in place. Copies of a torch::jit::Module share the underlying object, so
  // the submodule fetched afterwards shows the new graph.
  probe->bind(module);
  const torch::jit::Module vid = module.attr("model").toModule().attr("dit_model").toModule()
                                     .attr("blocks").toModule().attr("0").toModule().attr("mlp")
                                     .toModule().attr("vid").toModule();
  const auto graph = vid.get_method("forward").graph();
  int nodes = 0;
  for (const torch::jit::Node* node : graph->nodes()) {
    ++nodes;
    if (node->kind() != c10::prim::Constant) EXPECT_EQ(node->kind().toQualString(), std::string("ombrel2_ane::ffn"));
  }
  // Two nodes leave no room for the layer's original operations: what remains is the bridge
  // operator and constants.
  EXPECT_EQ(nodes, 2);
  const at::Tensor x = activation(2);
  const at::Tensor y = vid.get_method("forward")({x}).toTensor();
  const at::Tensor expected = layer.reference(x);
  EXPECT_LT(((y.to(at::kFloat) - expected).abs().max() / expected.abs().max()).item<double>(), 0.02);
  report = json::parse(probe->report());
  EXPECT_EQ(report["bound_graphs"], 1);
  EXPECT_EQ(report["ffn_calls"], 1);
  // One call over 1376 rows in buckets of 344 makes four predictions.
  EXPECT_EQ(report["predictions"], 4);
  EXPECT_GT(report["bridge_seconds"].get<double>(), 0.0);

  // The element count is right but the rank is not; a leading batch dimension is not squeezed
  // away.
  EXPECT_EQ(failure_of([&] { probe->forward(x.reshape({1, 1376, 2560})); }),
            "ANE FFN expected MPS BF16 [1376,2560]");
  // The bound graph does not keep the probe alive. Whoever binds must hold the shared pointer for
  // as long as the graph may run; otherwise the operator throws, as it does here.
  probe.reset();
  EXPECT_NE(failure_of([&] { vid.get_method("forward")({x}); }).find("ANE FFN context expired"),
            std::string::npos);
}

// bind has to replace exactly the layer that was captured. It therefore refuses a method shared
// with other modules, a bias, weights of another shape, and weights of the right shape with other
// values.
TEST_F(AneFfnTest, BindRefusals) {
  const Layer layer;
  Layer other;
  // Moves the values and keeps the shape, so the refusal must come from comparing the weights with
  // the captured ones.
  other.up = other.up + 1.0 / 64;
  Layer narrower;
  // One channel short of the captured width, which is caught as a shape mismatch and not as
  // differing weights.
  narrower.down = probe_weight(kHidden, kWidth - 1, 3);
  const struct {
    const char* name;
    torch::jit::Module module;
    std::string expected;
  } cases[] = {
      {"shared class", probe_dit(layer, {true, false}), "ANE target method aliases other DiT modules"},
      {"other weights", probe_dit(other), "ANE graph weights differ from capture"},
      {"other shape", probe_dit(narrower), "ANE graph weight shape mismatch"},
      {"bias", probe_dit(layer, {false, true}), "ANE graph bias unsupported"},
  };
  auto probe = std::make_shared<AneFfn>(model(), capture());
  // Copied out of the const array because bind takes a module it can modify. A refused bind leaves
  // bound_graphs at zero, as the next check confirms.
  for (auto c : cases) EXPECT_EQ(failure_of([&] { probe->bind(c.module); }), c.expected) << c.name;
  EXPECT_EQ(json::parse(probe->report())["bound_graphs"], 0);
  // bind needs a probe owned by a shared_ptr. This one lives on the stack, and the module would
  // otherwise be accepted, so ownership is the only cause of the exception.
  AneFfn unshared(model(), capture());
  torch::jit::Module module = probe_dit(layer);
  EXPECT_THROW(unshared.bind(module), std::bad_weak_ptr);
}

// The captured shape is compared as numbers: [8.0, 2560.0] is the layer's shape, a dimension no integer
// holds is none.
TEST_F(AneFfnTest, BindComparesCapturedShapesAsNumbers) {
  const Layer layer;
  for (const auto& [shape, expected] :
       {std::pair<json, std::string>{json::array({8.0, 2560.0}), ""},
        {json::array({8, 1e300}), "ANE graph weight shape mismatch"},
        {json::array({8, -1}), "ANE graph weight shape mismatch"}}) {
    TempDir dir;
    fs::copy(*dir_ / "344", dir.path(), fs::copy_options::recursive);
    json capture = read_json_file(dir / "capture/manifest.json");
    capture["weights"]["gate"]["shape"] = shape;
    write_json_file(dir / "capture/manifest.json", capture);
    json model = read_json_file(dir / "model/manifest.json");
    // The capture manifest was edited, so its digest has to be renewed here; otherwise the
    // constructor would refuse the pair before bind could compare shapes.
    model["capture_manifest_sha256"] = probe_file_sha(dir / "capture/manifest.json");
    write_json_file(dir / "model/manifest.json", model);
    // Stands outside failure_of because construction must succeed in all three cases: the captured
    // shape is not judged until bind.
    auto probe = std::make_shared<AneFfn>(dir / "model", dir / "capture");
    torch::jit::Module module = probe_dit(layer);
    EXPECT_EQ(failure_of([&] { probe->bind(module); }), expected) << shape;
  }
}

// Attached to a plain pipeline, the probe is bound when the single-frame DiT graph loads and runs the
// block-0 video MLP of every restored frame through Core ML; the result agrees with the plain
// pipeline's within FP16 tolerance, and the report counts what ran.
TEST_F(AneFfnTest, ProbeThroughThePipeline) {
  TempDir dir;
  omb::test::write_probe_package(dir / "package", Layer());
  at::Generator gen = at::detail::createCPUGenerator(4);
  // The frame size is not arbitrary. The probe accepts 1376 rows only, and frames of 512 by 682
  // give the video MLP that many. The fixed seed keeps the comparison repeatable.
  const at::Tensor frames = at::rand({2, 3, 512, 682}, gen);

  Pipeline plain(dir / "package", {});
  EXPECT_EQ(plain.ane_report(), "{\"enabled\":false}");
  const at::Tensor expected = plain.restore_independent_frames(frames, 5, false).frames;

  Pipeline probed(dir / "package", {});
  // Attaching loads the model but binds nothing, which is why bound_graphs is still 0 below. A
  // second attachment is refused and leaves the first in force.
  probed.enable_ane_ffn(model(), capture());
  EXPECT_EQ(failure_of([&] { probed.enable_ane_ffn(model(), capture()); }),
            "ANE must be enabled once before restoration");
  json report = json::parse(probed.ane_report());
  EXPECT_EQ(report["bound_graphs"], 0);
  const at::Tensor got = probed.restore_independent_frames(frames, 5, false).frames;
  ASSERT_EQ(got.sizes(), expected.sizes());
  // Core ML rounds the layer's steps to FP16 where the graph rounds to BF16: a few BF16 steps at most.
  // (The layer itself moves the frame by far more: its output feeds every token.)
  EXPECT_LT((got - expected).abs().max().item<double>(), 0.04);
  EXPECT_LT((got - expected).abs().mean().item<double>(), 0.002);

  const std::string text = probed.ane_report();
  report = json::parse(text);
  // The JSON library keeps object keys sorted and dumps without spaces by default, so a parse and
  // dump that returns the same text proves both properties at once.
  EXPECT_EQ(text, report.dump());  // compact, keys in sorted order
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "bound_graphs", "branch", "bridge_seconds", "bucket", "capture_manifest_sha256",
                      "enabled", "fallback_to_gpu", "ffn_calls", "input_seconds", "layer", "model",
                      "model_instance_load_seconds", "observed_physical_ane_execution", "output_seconds",
                      "policy", "precision", "prediction_seconds", "predictions",
                      "upstream_gpu_wait_seconds"}));
  // Two frames make two calls of four predictions each, hence 8. The policy field names the
  // compute units requested; observed_physical_ane_execution stays false, so the report does not
  // claim that the Neural Engine did the work.
  const json fixed = {{"bound_graphs", 1}, {"branch", "video"}, {"bucket", 344},
                      {"capture_manifest_sha256", probe_file_sha(capture() / "manifest.json")},
                      {"enabled", true}, {"fallback_to_gpu", false}, {"ffn_calls", 2}, {"layer", 0},
                      {"model", fs::canonical(model()).string()},
                      {"observed_physical_ane_execution", false}, {"policy", "cpu_and_neural_engine"},
                      {"precision", "fp16_coreml_bf16_return"}, {"predictions", 8}};
  for (const auto& [key, value] : fixed.items()) EXPECT_EQ(report[key], value) << key;
  for (const char* key : {"bridge_seconds", "input_seconds", "prediction_seconds", "output_seconds",
                          "model_instance_load_seconds"})
    EXPECT_GT(report[key].get<double>(), 0.0) << key;
  // May be zero, unlike the times above, when the GPU has nothing left to finish.
  EXPECT_GE(report["upstream_gpu_wait_seconds"].get<double>(), 0.0);
  // Prediction is one part of the time spent in the bridge, so it can never exceed the whole.
  EXPECT_LE(report["prediction_seconds"].get<double>(), report["bridge_seconds"].get<double>());

  // The graph stays bound: a further frame adds one call and its four predictions.
  probed.restore_independent_frames(frames.narrow(0, 0, 1), 5, false);
  report = json::parse(probed.ane_report());
  EXPECT_EQ(report["bound_graphs"], 1);
  // Counters accumulate over the pipeline's life: 2 + 1 calls and 8 + 4 predictions, with no
  // second bind.
  EXPECT_EQ(report["ffn_calls"], 3);
  EXPECT_EQ(report["predictions"], 12);

}

// A model directory whose name is not UTF-8: the report stays JSON and names the directory with the
// stray bytes written out.
TEST_F(AneFfnTest, ReportOfAModelPathThatIsNotText) {
  // Neither byte forms valid UTF-8 here: 0xE9 opens a three-byte sequence but is followed by a
  // plain letter, and 0xFF never occurs in UTF-8.
  const fs::path odd = *dir_ / std::string("mod\xe9le-\xff");
  fs::create_directories(odd);
  fs::copy(model(), odd / "model", fs::copy_options::recursive);
  // A probe on the stack is enough for reporting; only bind needs shared ownership.
  const AneFfn probe(odd / "model", capture());
  json report;
  ASSERT_NO_THROW(report = json::parse(probe.report()));
  EXPECT_EQ(report["model"], fs::canonical(dir_->path()).string() + "/mod\\xe9le-\\xff/model");
  EXPECT_EQ(report.size(), 19u);
  // The directory was made inside the suite's shared one, so it is removed again for the tests
  // that follow.
  fs::remove_all(odd);
}

TEST(AneFfnReportText, InvalidBytesAreWrittenOutAndTextKept) {
  // Valid sequences of two, three and four bytes pass unchanged. In an invalid one each byte is
  // written out separately, while ASCII after it is kept: E6 96 x becomes two escapes and a plain
  // x. The literal "a\xff" "b" is split because b is a hex digit and would be read as part of the
  // escape.
  const struct {
    std::string in, out;
  } cases[] = {
      {"/plain/path", "/plain/path"},
      {"caf\xc3\xa9/\xe6\x96\x87/\xf0\x9f\x8e\xac", "caf\xc3\xa9/\xe6\x96\x87/\xf0\x9f\x8e\xac"},
      {"a\xff" "b", "a\\xffb"},
      {"end\xc3", "end\\xc3"},                       // cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},   // above U+10FFFF
      {"\xe6\x96x", "\\xe6\\x96x"},                 // a sequence broken by ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::escape_invalid(c.in), c.out) << c.out;
    // By default dump throws on invalid UTF-8, so this confirms that the escaped text can go into
    // a report.
    EXPECT_NO_THROW(json(utf8::escape_invalid(c.in)).dump(-1, ' ', false)) << c.out;
  }
}

TEST(AneFfnPack, ValuesChunksAndFailures) {
  const int rows = 5, hidden = 3, bucket = 4;
  std::vector<float> x(rows * hidden);
  // Each value tells its position: row r, channel c holds 3r + c + 0.5, apart from the two
  // overwritten next, which sit in row 1 at channels 1 and 2.
  for (int i = 0; i < rows * hidden; ++i) x[i] = static_cast<float>(i) + 0.5f;
  x[4] = 65504.0f;
  x[5] = 1.0f + 1.0f / 4096;  // a tie: rounds to even (1.0)
  // Starts at row 4, the only row left of five, so the other three rows of the bucket are padding.
  const std::vector<std::uint16_t> last = ffn_probe::pack(x.data(), rows, hidden, 4, bucket);
  EXPECT_EQ(last[0], 0x4A40);  // 12.5 at row 4, channel 0
  EXPECT_EQ(last[1], 0);       // padding row
  const std::vector<std::uint16_t> first = ffn_probe::pack(x.data(), rows, hidden, 0, bucket);
  // The packed layout runs channel by channel, with one bucket of rows for each: index = channel *
  // bucket + row. Channel 1, row 1 is thus x[4], and 0x7BFF is 65504, the largest finite half.
  EXPECT_EQ(first[1 * bucket + 1], 0x7BFF);
  EXPECT_EQ(first[2 * bucket + 1], 0x3C00);
  // Filled with -1, which no packed value equals, so a position that unpack skipped would stand
  // out.
  std::vector<float> out(rows * hidden, -1.0f);
  ffn_probe::unpack(first.data(), out.data(), rows, hidden, 0, bucket, bucket, 1);
  ffn_probe::unpack(last.data(), out.data(), rows, hidden, 4, bucket, bucket, 1);
  EXPECT_EQ(out[4], 65504.0f);
  // Row 4, channel 2, which can only have come from the second chunk; together the two calls cover
  // all five rows.
  EXPECT_EQ(out[14], 14.5f);

  const float inf = std::numeric_limits<float>::infinity();
  // 65520 is the smallest float that overflows: it lies halfway between 65504 and 65536, and
  // rounding to even takes it upward.
  const struct {
    float value;
    std::string expected;
  } values[] = {{65520.0f, "FP16 input overflow"}, {65536.0f, "FP16 input overflow"},
                {inf, "nonfinite FFN input"}, {std::nanf(""), "nonfinite FFN input"}};
  for (const auto& v : values) {
    std::vector<float> bad = x;
    bad[7] = v.value;
    EXPECT_EQ(failure_of([&] { ffn_probe::pack(bad.data(), rows, hidden, 0, bucket); }), v.expected);
  }
  // An offset equal to the row count leaves nothing to pack and is refused instead of yielding a
  // chunk of padding.
  EXPECT_EQ(failure_of([&] { ffn_probe::pack(x.data(), rows, hidden, rows, bucket); }), "invalid pack geometry");
  EXPECT_EQ(failure_of([&] { ffn_probe::pack(nullptr, rows, hidden, 0, bucket); }), "invalid pack geometry");
  EXPECT_EQ(failure_of([&] { ffn_probe::pack_into(x.data(), rows, hidden, 0, bucket, nullptr); }),
            "invalid pack geometry");
  std::vector<std::uint16_t> nan_out = first;
  // Index 2 is channel 0, row 2, a real row and not padding; 0x7E00 is a NaN in half precision.
  nan_out[2] = 0x7E00;
  EXPECT_EQ(failure_of([&] { ffn_probe::unpack(nan_out.data(), out.data(), rows, hidden, 0, bucket, bucket, 1); }),
            "nonfinite CoreML output");
  EXPECT_EQ(failure_of([&] { ffn_probe::unpack(first.data(), out.data(), rows, hidden, 0, bucket, 0, 1); }),
            "invalid unpack geometry");
}

// The vector kernel behind pack against the plain loop, over a buffer that ends right before an
// inaccessible page (no read past the activation), on sizes that are not multiples of the vector
// width, chunks of more than one block of rows (200 x 45 in buckets of 150), rows wider than the
// vector form stages at a time (2581 channels), every chunk of the
// activation, and the values where roundings go wrong: ties, subnormal halves and their edges, float
// subnormals, signed zeros, the largest finite half and the edge of overflow; pack_into as pack into a
// destination full of other values. Failures name the first offending value in row order, as the
// plain loop does.
TEST(AneFfnPack, VectorKernelMatchesThePlainLoop) {
  // 20 rows in a bucket of 40 leave half of the chunk as padding, and 200 rows in buckets of 150
  // give a second chunk of 50 rows and 100 padding rows.
  const struct {
    int rows, hidden, bucket;
  } shapes[] = {{37, 19, 13}, {5, 16, 16}, {33, 2560, 7}, {1, 1, 1}, {20, 31, 40}, {200, 45, 150}, {18, 2581, 11}};
  // None of these overflows: 65519.996 still rounds down to 65504. Ties go to the even neighbour,
  // so 1 + 1/2048 becomes 1 while 1 + 3/2048 becomes 1 + 2/1024. Around half the smallest
  // subnormal, 2.9802322e-08 is the tie that becomes zero and 2.9802326e-08 is already above it.
  const float specials[] = {0.0f, -0.0f, 1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, -(1.0f + 1.0f / 2048),
                            65504.0f, 65519.996f, -65519.996f, 6.1035156e-05f, 6.0975552e-05f,
                            5.9604645e-08f, 2.9802322e-08f, 2.9802326e-08f, 8.940697e-08f, 1e-39f,
                            -1e-39f, 3.0e-08f, 1e-20f, 2047.5f, 2049.0f};
  at::Generator gen = at::detail::createCPUGenerator(11);
  for (const auto& shape : shapes) {
    const std::size_t count = static_cast<std::size_t>(shape.rows) * shape.hidden;
    omb::test::GuardedBuffer buffer(count * sizeof(float));
    float* x = reinterpret_cast<float*>(buffer.data());
    // Magnitudes spread over the whole half range, with the special values sprinkled in.
    const at::Tensor values = at::exp2(at::rand({static_cast<std::int64_t>(count)}, gen) * 45.9 - 30) *
                              (at::randint(0, 2, {static_cast<std::int64_t>(count)}, gen) * 2 - 1);
    std::memcpy(x, values.to(at::kFloat).contiguous().data_ptr<float>(), count * sizeof(float));
    for (std::size_t i = 0; i < count; i += 3) x[i] = specials[(i / 3) % std::size(specials)];
    for (const platform::cpu::Form form : {platform::cpu::Form::portable, platform::cpu::Form::avx2,
                                           platform::cpu::Form::avx512}) {
      // Forms the processor lacks are skipped, since running their instructions would crash the
      // test. The forced form applies until the end of this loop pass.
      if (!platform::cpu::processor_runs(form)) continue;
      const platform::cpu::ScopedCpuForm forced(form);
      for (int offset = 0; offset < shape.rows; offset += shape.bucket) {
        const std::vector<std::uint16_t> want = ffn_probe::pack_reference(x, shape.rows, shape.hidden, offset, shape.bucket);
        EXPECT_EQ(ffn_probe::pack(x, shape.rows, shape.hidden, offset, shape.bucket), want)
            << platform::cpu::form_name(form) << " " << shape.rows << "x" << shape.hidden << " bucket "
            << shape.bucket << " offset " << offset;
        // Into a destination that holds something else: every value written, the padding rows too.
        std::vector<std::uint16_t> into(want.size(), 0xFFFF);
        // The fill value 0xFFFF is a NaN pattern, which pack never produces because it refuses
        // NaN, so a slot left unwritten cannot pass for a result.
        ffn_probe::pack_into(x, shape.rows, shape.hidden, offset, shape.bucket, into.data());
        EXPECT_EQ(into, want) << platform::cpu::form_name(form) << " into, " << shape.rows << "x" << shape.hidden
                              << " bucket " << shape.bucket << " offset " << offset;
      }
    }
  }

  // The first bad value in row order decides the message, whatever follows it.
  const int rows = 9, hidden = 21, bucket = 9;
  // One chunk holds all nine rows, so both bad values of a case are met in the same call.
  std::vector<float> x(rows * hidden, 0.5f);
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  // Index 40 is row 1, channel 19 and index 150 is row 7, channel 3. In the packed, channel-first
  // order 150 would come first, so a kernel that checked in output order would give the wrong
  // message. Index 188 is the last value of all, and 17 and 18 are neighbours in one row.
  const struct {
    int first;
    float first_value;
    int second;
    float second_value;
    std::string expected;
  } orders[] = {
      {40, 65520.0f, 150, nan, "FP16 input overflow"},
      {40, -inf, 150, 70000.0f, "nonfinite FFN input"},
      {188, nan, 0, 1.0f, "nonfinite FFN input"},
      {17, -65536.0f, 18, inf, "FP16 input overflow"},
  };
  for (const auto& o : orders) {
    std::vector<float> bad = x;
    bad[o.first] = o.first_value;
    bad[o.second] = o.second_value;
    for (const platform::cpu::Form form : {platform::cpu::Form::portable, platform::cpu::Form::avx2,
                                           platform::cpu::Form::avx512}) {
      if (!platform::cpu::processor_runs(form)) continue;
      const platform::cpu::ScopedCpuForm forced(form);
      EXPECT_EQ(failure_of([&] { ffn_probe::pack(bad.data(), rows, hidden, 0, bucket); }), o.expected)
          << platform::cpu::form_name(form) << " " << o.first;
    }
    // The plain loop is held to the same messages, so the forms above are not merely agreeing with
    // one another.
    EXPECT_EQ(failure_of([&] { ffn_probe::pack_reference(bad.data(), rows, hidden, 0, bucket); }),
              o.expected)
        << o.first;
  }
}

}  // namespace
}  // namespace omb::torch_backend
