// The Neural Engine FFN probe over generated model and capture directories. The real capture is the
// full-size layer (width 6912); the fixture states the full numbers in both manifests over a layer of
// width 8, since every check compares manifest numbers or the graph's own weights and the model's
// interface ([1, 2560, 1, bucket]) is the same at any width.
#include "native/torch/ane_ffn.h"

#include "native/platform/common_crypto.h"
#include "native/platform/mps.h"
#include "tests/support/coreml_models.h"
#include "tests/support/failure.h"
#include "tests/support/temp_dir.h"

#include <ATen/Parallel.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <limits>

namespace omb::torch_backend {
namespace {

namespace fs = std::filesystem;
namespace mps = omb::platform::mps;
using nlohmann::json;
using omb::test::failure_of;
using omb::test::TempDir;

constexpr std::int64_t kHidden = 2560;
constexpr std::int64_t kWidth = 8;  // narrow fixture layer

std::string file_sha(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return platform::sha256_hex(bytes.data(), bytes.size());
}

// Weights exactly representable in FP16 and BF16 (multiples of 1/64 below 2).
at::Tensor weight(std::int64_t n, std::int64_t k, int seed) {
  return ((at::arange(n * k, at::kFloat).reshape({n, k}) * (seed + 3)).remainder(17) - 8) / 64;
}

struct Layer {
  at::Tensor gate = weight(kWidth, kHidden, 1), up = weight(kWidth, kHidden, 2),
             down = weight(kHidden, kWidth, 3);
  at::Tensor reference(const at::Tensor& x) const {
    const at::Tensor f = x.to(at::kFloat);
    return at::matmul(at::silu(at::matmul(f, gate.t())) * at::matmul(f, up.t()), down.t());
  }
};

json file_entry(const fs::path& root, const std::string& name) {
  return {{"bytes", fs::file_size(root / name)}, {"sha256", file_sha(root / name)}};
}

void write(const fs::path& p, const json& j) { std::ofstream(p) << j.dump(); }

// Writes capture/ and model/ under `dir` for `bucket` rows per prediction.
void write_probe(const fs::path& dir, const Layer& layer, std::int64_t bucket) {
  const fs::path capture = dir / "capture", model = dir / "model";
  fs::create_directories(capture);
  fs::create_directories(model);
  json weights;
  for (const auto& [key, w] : {std::pair<std::string, at::Tensor>{"gate", layer.gate},
                               {"up", layer.up},
                               {"down", layer.down}}) {
    const std::string name = key + ".f32";
    std::ofstream(capture / name, std::ios::binary)
        .write(static_cast<const char*>(w.data_ptr()), w.numel() * 4);
    weights[key] = file_entry(capture, name);
    weights[key]["file"] = name;
    weights[key]["shape"] = w.sizes().vec();
  }
  write(capture / "manifest.json",
        {{"schema", "ombrel2-ffn-capture-v1"}, {"layer", 0}, {"branch", "video"},
         {"source_dtype", "bfloat16"}, {"rows", 1376}, {"hidden", 2560}, {"width", 6912},
         {"weights", weights}});
  omb::test::CompiledModelWriter w;
  w.input("x", {1, kHidden, 1, bucket}).output("y", {1, kHidden, 1, bucket});
  auto values = [](const at::Tensor& t) {
    const at::Tensor c = t.contiguous();
    return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
  };
  w.linear("x", "g", kWidth, w.add_float16(values(layer.gate)));
  w.linear("x", "u", kWidth, w.add_float16(values(layer.up)));
  w.operation({{"op", "silu"}, {"inputs", {"g"}}, {"outputs", {"s"}}});
  w.operation({{"op", "mul"}, {"inputs", {"s", "u"}}, {"outputs", {"m"}}});
  w.linear("m", "y", kHidden, w.add_float16(values(layer.down)));
  w.write(model / "ffn.mlmodelc");
  json files;
  for (const char* name : {"ffn.mlmodelc/model.json", "ffn.mlmodelc/weights/weight.bin"})
    files[name] = file_entry(model, name);
  write(model / "manifest.json",
        {{"schema", "ombrel2-ffn-coreml-v1"},
         {"capture_manifest_sha256", file_sha(capture / "manifest.json")},
         {"hidden", 2560}, {"width", 6912}, {"capture_rows", 1376}, {"rows", bucket}, {"files", files}});
}

json manifest(const fs::path& p) { return json::parse(std::ifstream(p)); }

at::Tensor activation(std::uint64_t seed) {
  at::Generator gen = at::detail::createCPUGenerator(seed);
  return mps::upload(at::randn({1376, kHidden}, gen).to(at::kBFloat16));
}

// A DiT module with model.dit_model.blocks.0.mlp.vid as the video MLP.
torch::jit::Module linear(const at::Tensor& w, bool bias = false) {
  torch::jit::Module m("Linear");
  m.register_parameter("weight", w.to(at::kBFloat16).clone(), false);
  if (bias) m.register_parameter("bias", at::zeros({w.size(0)}, at::kBFloat16), false);
  m.define("def forward(self, x):\n  return torch.matmul(x, self.weight.t())\n");
  return m;
}

torch::jit::Module dit(const Layer& layer, bool shared_class = false, bool bias = false) {
  torch::jit::Module vid("VideoMlp");
  vid.register_module("proj_in_gate", linear(layer.gate, bias));
  vid.register_module("proj_in", linear(layer.up));
  vid.register_module("proj_out", linear(layer.down));
  vid.define(
      "def forward(self, x):\n"
      "  g = self.proj_in_gate.forward(x)\n"
      "  return self.proj_out.forward(g * torch.sigmoid(g) * self.proj_in.forward(x))\n");
  torch::jit::Module mlp("Mlp"), block("Block"), blocks("Blocks"), inner("DitModel"), model("Model"),
      root("Dit");
  mlp.register_module("vid", vid);
  if (shared_class) mlp.register_module("txt", vid.deepcopy());
  block.register_module("mlp", mlp);
  blocks.register_module("0", block);
  inner.register_module("blocks", blocks);
  model.register_module("dit_model", inner);
  root.register_module("model", model);
  return root;
}

class AneFfnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    at::set_num_threads(2);
    dir_ = new TempDir;
    write_probe(*dir_ / "344", Layer(), 344);
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path model() { return *dir_ / "344/model"; }
  static fs::path capture() { return *dir_ / "344/capture"; }
  static TempDir* dir_;
};
TempDir* AneFfnTest::dir_ = nullptr;

TEST_F(AneFfnTest, BucketsChunkTheActivation) {
  const Layer layer;
  const at::Tensor x = activation(1);
  const at::Tensor expected = layer.reference(x);
  for (const std::int64_t bucket : {1376, 344, 64, 2048}) {
    TempDir dir;
    write_probe(dir.path(), layer, bucket);
    auto probe = std::make_shared<AneFfn>(dir / "model", dir / "capture");
    const at::Tensor y = probe->forward(x);
    ASSERT_EQ(y.sizes(), x.sizes());
    EXPECT_EQ(y.scalar_type(), at::kBFloat16);
    EXPECT_LT(((y.to(at::kFloat) - expected).abs().max() / expected.abs().max()).item<double>(), 0.02)
        << bucket;
    const json report = json::parse(probe->report());
    EXPECT_EQ(report["predictions"], (1376 + bucket - 1) / bucket) << bucket;
    EXPECT_EQ(report["bucket"], bucket);
    EXPECT_EQ(report["ffn_calls"], 1);
  }
  for (const std::int64_t bucket : {0, 2049}) {
    TempDir dir;
    write_probe(dir.path(), layer, 64);
    json m = manifest(dir / "model/manifest.json");
    m["rows"] = bucket;
    write(dir / "model/manifest.json", m);
    EXPECT_EQ(failure_of([&] { AneFfn(dir / "model", dir / "capture"); }), "ANE FFN invalid bucket");
  }
}

TEST_F(AneFfnTest, ManifestAndArtifactFailures) {
  using Edit = std::function<void(const fs::path& model, const fs::path& capture)>;
  auto edit_model = [](std::function<void(json&)> f) {
    return [f](const fs::path& m, const fs::path&) {
      json j = manifest(m / "manifest.json");
      f(j);
      write(m / "manifest.json", j);
    };
  };
  auto edit_capture = [](std::function<void(json&)> f) {
    return [f](const fs::path&, const fs::path& c) {
      json j = manifest(c / "manifest.json");
      f(j);
      write(c / "manifest.json", j);
    };
  };
  const std::string binding = "ANE FFN capture binding mismatch", geometry = "ANE FFN geometry mismatch",
                    integrity = "ANE artifact integrity mismatch";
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
      {"capture branch", edit_capture([](json& j) { j["branch"] = "text"; }), binding},
      {"model width", edit_model([](json& j) { j["width"] = 6913; }), geometry},
      {"hidden 2560.0", edit_model([](json& j) { j["hidden"] = 2560.0; }), ""},
      {"capture_rows as text", edit_model([](json& j) { j["capture_rows"] = "1376"; }), geometry},
      {"rows not an integer", edit_model([](json& j) { j["rows"] = "344"; }), "type_error"},
      {"file outside the directory",
       [](const fs::path& m, const fs::path& c) {
         json j = manifest(m / "manifest.json");
         j["files"]["../capture/gate.f32"] = {{"bytes", fs::file_size(c / "gate.f32")},
                                              {"sha256", file_sha(c / "gate.f32")}};
         write(m / "manifest.json", j);
       },
       integrity},
      {"weight size", edit_model([](json& j) { j["files"]["ffn.mlmodelc/model.json"]["bytes"] = 1; }), integrity},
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
    if (c.expected.empty() || c.expected.find(' ') != std::string::npos)
      EXPECT_EQ(got, c.expected) << c.name;
    else
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.name << ": " << got;
  }
}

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
  EXPECT_EQ(report["capture_manifest_sha256"], file_sha(capture() / "manifest.json"));
  EXPECT_EQ(report["precision"], "fp16_coreml_bf16_return");
  EXPECT_EQ(probe->report().find(' '), std::string::npos);

  torch::jit::Module module = dit(layer);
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
  EXPECT_EQ(nodes, 2);
  const at::Tensor x = activation(2);
  const at::Tensor y = vid.get_method("forward")({x}).toTensor();
  const at::Tensor expected = layer.reference(x);
  EXPECT_LT(((y.to(at::kFloat) - expected).abs().max() / expected.abs().max()).item<double>(), 0.02);
  report = json::parse(probe->report());
  EXPECT_EQ(report["bound_graphs"], 1);
  EXPECT_EQ(report["ffn_calls"], 1);
  EXPECT_EQ(report["predictions"], 4);
  EXPECT_GT(report["bridge_seconds"].get<double>(), 0.0);

  EXPECT_EQ(failure_of([&] { probe->forward(x.reshape({1, 1376, 2560})); }),
            "ANE FFN expected MPS BF16 [1376,2560]");
  probe.reset();
  EXPECT_NE(failure_of([&] { vid.get_method("forward")({x}); }).find("ANE FFN context expired"),
            std::string::npos);
}

TEST_F(AneFfnTest, BindRefusals) {
  const Layer layer;
  Layer other;
  other.up = other.up + 1.0 / 64;
  Layer narrower;
  narrower.down = weight(kHidden, kWidth - 1, 3);
  const struct {
    const char* name;
    torch::jit::Module module;
    std::string expected;
  } cases[] = {
      {"shared class", dit(layer, true), "ANE target method aliases other DiT modules"},
      {"other weights", dit(other), "ANE graph weights differ from capture"},
      {"other shape", dit(narrower), "ANE graph weight shape mismatch"},
      {"bias", dit(layer, false, true), "ANE graph bias unsupported"},
  };
  auto probe = std::make_shared<AneFfn>(model(), capture());
  for (auto c : cases) EXPECT_EQ(failure_of([&] { probe->bind(c.module); }), c.expected) << c.name;
  EXPECT_EQ(json::parse(probe->report())["bound_graphs"], 0);
  AneFfn unshared(model(), capture());
  torch::jit::Module module = dit(layer);
  EXPECT_THROW(unshared.bind(module), std::bad_weak_ptr);
}

TEST(AneFfnPack, ValuesChunksAndFailures) {
  const int rows = 5, hidden = 3, bucket = 4;
  std::vector<float> x(rows * hidden);
  for (int i = 0; i < rows * hidden; ++i) x[i] = static_cast<float>(i) + 0.5f;
  x[4] = 65504.0f;
  x[5] = 1.0f + 1.0f / 4096;  // a tie: rounds to even (1.0)
  const std::vector<std::uint16_t> last = ffn_probe::pack(x.data(), rows, hidden, 4, bucket);
  EXPECT_EQ(last[0], 0x4A40);  // 12.5 at row 4, channel 0
  EXPECT_EQ(last[1], 0);       // padding row
  const std::vector<std::uint16_t> first = ffn_probe::pack(x.data(), rows, hidden, 0, bucket);
  EXPECT_EQ(first[1 * bucket + 1], 0x7BFF);
  EXPECT_EQ(first[2 * bucket + 1], 0x3C00);
  std::vector<float> out(rows * hidden, -1.0f);
  ffn_probe::unpack(first.data(), out.data(), rows, hidden, 0, bucket, bucket, 1);
  ffn_probe::unpack(last.data(), out.data(), rows, hidden, 4, bucket, bucket, 1);
  EXPECT_EQ(out[4], 65504.0f);
  EXPECT_EQ(out[14], 14.5f);

  const float inf = std::numeric_limits<float>::infinity();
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
  EXPECT_EQ(failure_of([&] { ffn_probe::pack(x.data(), rows, hidden, rows, bucket); }), "invalid pack geometry");
  EXPECT_EQ(failure_of([&] { ffn_probe::pack(nullptr, rows, hidden, 0, bucket); }), "invalid pack geometry");
  std::vector<std::uint16_t> nan_out = first;
  nan_out[2] = 0x7E00;
  EXPECT_EQ(failure_of([&] { ffn_probe::unpack(nan_out.data(), out.data(), rows, hidden, 0, bucket, bucket, 1); }),
            "nonfinite CoreML output");
  EXPECT_EQ(failure_of([&] { ffn_probe::unpack(first.data(), out.data(), rows, hidden, 0, bucket, 0, 1); }),
            "invalid unpack geometry");
}

}  // namespace
}  // namespace omb::torch_backend
