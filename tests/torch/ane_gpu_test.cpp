// The hybrid backend: hybrid model package validation, construction and its device check, and the
// four hybrid operators called through the dispatcher as the graphs call them (row splits against the
// device-only computation, stream counters, the VAE tile protocol, cancellation, messages).
#include "ombt.h"

#include "native/torch/ane_gpu.h"

#include "native/platform/coreml.h"
#include "native/platform/mps.h"
#include "native/platform/os_log.h"
#include "native/platform/process_info.h"
#include "native/common/w8_linear.h"
#include "tests/support/failure.h"
#include "tests/support/hybrid_models.h"
#include "tests/support/qualified_package.h"
#include "tests/support/resident_fixture.h"
#include "tests/support/temp_dir.h"

#include <ATen/core/dispatch/Dispatcher.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

namespace omb::torch_backend {
namespace {

namespace fs = std::filesystem;
namespace mps = omb::platform::mps;
using nlohmann::json;
using omb::test::device_activation;
using omb::test::failure_of;
using omb::test::HybridBlock;
using omb::test::relative_error;
using omb::test::TempDir;

// The qualified fixture's two DiT blocks: both have working models.
const int kBlock = omb::test::qualified_dit_blocks().at(0);
// Both blocks are read with at(), so a fixture that lists fewer than two blocks throws while this
// file's globals are initialised, before a test runs.
const int kOtherBlock = omb::test::qualified_dit_blocks().at(1);

// Calls a registered operator with boxed arguments, as the graph interpreter does.
at::Tensor call(const char* name, std::vector<c10::IValue> args) {
  // The empty second argument is the overload name. A name that is not registered throws here, so
  // a misspelt operator shows up as a lookup error and not as the failure a test expects.
  const c10::OperatorHandle op = c10::Dispatcher::singleton().findSchemaOrThrow(name, "");
  // The boxed call takes its arguments from this stack in schema order and leaves the result on
  // it. An empty IValue in the list stands for None, which is how the tests below pass "no bias".
  torch::jit::Stack stack(std::move(args));
  op.callBoxed(&stack);
  return stack.back().toTensor();
}

// Rows are dimension 0, the dimension the FFN is split along. The width defaults to the 2560 the
// operators accept; a test passes 2048 to have the input refused.
at::Tensor activation(std::int64_t rows, std::uint64_t seed, std::int64_t width = 2560) {
  return device_activation(rows, seed, width);
}

// The device-only reference: SiLU of the gate projection times the up projection, then the down
// projection, all without bias. The FFN test compares some rows with at::equal, so a change in the
// order of these operations can break it through rounding alone.
at::Tensor gpu_ffn(const at::Tensor& x, const HybridBlock& b) {
  const at::Tensor g = at::silu(w8_linear(x, b.gate, std::nullopt));
  return w8_linear(g * w8_linear(x, b.up, std::nullopt), b.down, std::nullopt);
}

// The argument true picks the hybrid variant, as create() does below with its hybrid flag. Package
// and weights have to come from the same variant.
const fs::path& package() { return omb::test::qualified_package(true); }
const fs::path& models() { return omb::test::qualified_models(); }

// One backend is shared by the whole suite, while the fixture object, and with it the cancel flag,
// is new for each test. A test that expects an operator to work opens its own RestoreScope first,
// on this backend or on one it builds.
class AneGpuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Threads are pinned before the backend is constructed, so construction already runs under
    // that setting.
    omb::test::pin_threads();
    backend_ = new AneGpu(package(), models());
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // Blocks are built on first request and kept for the rest of the process. The returned reference
  // stays valid when later blocks are added, because std::map does not move its elements.
  const HybridBlock& block(int b = kBlock) {
    static std::map<int, HybridBlock> blocks;
    auto it = blocks.find(b);
    // The lookup comes first because the argument of emplace is evaluated even if the key exists,
    // which would build the block's layers again on every call.
    if (it == blocks.end()) it = blocks.emplace(b, omb::test::hybrid_block(b)).first;
    return it->second;
  }

  static AneGpu* backend_;
  // The scopes hold on to this flag, so it lives in the fixture and outlasts any scope opened in a
  // test body. Each test starts with it false.
  std::atomic<bool> cancel_{false};
};
AneGpu* AneGpuTest::backend_ = nullptr;

// Works in two stages: first manifest edits, each starting from the unedited manifests, then
// removed model directories, where every step builds on the damage left by the one before.
TEST_F(AneGpuTest, ModelPackageValidation) {
  TempDir dir;
  const fs::path root = dir / "validation";
  omb::test::HybridModelOptions options;
  // The manifests must carry the hash the validator compares with. Otherwise the "as written" case
  // would already be refused, and the other cases would fail for the wrong reason.
  options.sha256 = ane_gpu::dit_sha;
  omb::test::write_hybrid_models(root, options);
  // The message names the refused directory, so the two strings also tell which of the two
  // manifests the validator objected to.
  const std::string ffns = "Unqualified Ombrel2 model package: " + (root / "ffns").string();
  const std::string attention = "Unqualified Ombrel2 model package: " + (root / "attention").string();
  const std::string kinds = "Missing qualified Ombrel2 attention projections";
  // The duplicate list holds 0 to 30, then 31, then 5. All 32 blocks are present but there are 33
  // entries, so a check that only looks for missing blocks would let it through. The descending
  // list shows that order does not matter.
  std::vector<int> descending, short_list, duplicate;
  for (int b = 31; b >= 0; --b) descending.push_back(b);
  for (int b = 0; b < 31; ++b) short_list.push_back(b);
  duplicate = short_list;
  duplicate.push_back(31);
  duplicate.push_back(5);
  using Edit = std::function<void(json& ffn, json& att)>;
  const struct {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"as written", [](json&, json&) {}, ""},
      {"blocks descending", [&](json& f, json&) { f["blocks"] = descending; }, ""},
      {"blocks 0 to 30", [&](json& f, json&) { f["blocks"] = short_list; }, ffns},
      {"duplicate block", [&](json& f, json&) { f["blocks"] = duplicate; }, ffns},
      {"fractional block", [](json& f, json&) { f["blocks"][5] = 5.5; }, "type_error"},
      {"blocks not a list", [](json& f, json&) { f["blocks"] = 3; }, "type_error"},
      {"wrong sha", [](json& f, json&) { f["sha256"] = std::string(64, 'a'); }, ffns},
      {"sha as number", [](json&, json& a) { a["sha256"] = 1; }, attention},
      {"tokens 944.0", [](json& f, json&) { f["tokens"] = 944.0; }, ""},
      {"attention tokens 944", [](json&, json& a) { a["tokens"] = 944; }, attention},
      {"kinds reversed", [](json&, json& a) { a["kinds"] = {"out", "qkv"}; }, ""},
      {"extra kind", [](json&, json& a) { a["kinds"] = {"qkv", "out", "proj"}; }, kinds},
      {"qkv only", [](json&, json& a) { a["kinds"] = {"qkv"}; }, kinds},
      {"missing kinds", [](json&, json& a) { a.erase("kinds"); }, "out_of_range"},
      {"missing tokens", [](json& f, json&) { f.erase("tokens"); }, "out_of_range"},
  };
  const fs::path ffn_file = root / "ffns" / "source.json";
  const fs::path att_file = root / "attention" / "source.json";
  const json ffn0 = json::parse(std::ifstream(ffn_file));
  const json att0 = json::parse(std::ifstream(att_file));
  for (const auto& c : cases) {
    // Each case edits fresh copies, so one case's edit cannot leak into the next.
    json f = ffn0, a = att0;
    c.edit(f, a);
    // The temporary stream closes at the end of the statement, which puts the whole manifest on
    // disk before validate_models reads it. A named stream would still be open at that point.
    std::ofstream(ffn_file) << f.dump();
    std::ofstream(att_file) << a.dump();
    const std::string got = failure_of([&] { ane_gpu::validate_models(root); });
    // The expected text is read in three ways: empty means validation succeeds, text with a space
    // must equal the message exactly, and a single word such as "type_error" only has to occur in
    // it, since the JSON library words the rest.
    if (c.expected.empty() || c.expected.find(' ') != std::string::npos)
      EXPECT_EQ(got, c.expected) << c.name;
    else
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.name << ": " << got;
  }
  // The last case left an FFN manifest without "tokens". Both manifests are put back so that the
  // checks below get past them to the model directories.
  std::ofstream(ffn_file) << ffn0.dump();
  std::ofstream(att_file) << att0.dump();

  // The first missing model in the order ffn, qkv, out per block, then encode, decode.
  fs::remove_all(root / "attention/out-31.mlmodelc");
  // A regular file under the model's name does not count as a compiled model; the path must lead
  // to a directory.
  std::ofstream(root / "attention/out-31.mlmodelc") << "file";
  EXPECT_EQ(failure_of([&] { ane_gpu::validate_models(root); }),
            "Missing compiled Ombrel2 model: attention/out-31.mlmodelc");
  fs::remove_all(root / "vae-left/encode.mlmodelc");
  // Three models are now unusable: out-31, encode and qkv-7. The report names qkv-7, because block
  // 7 comes before block 31 and every block comes before the VAE.
  fs::remove_all(root / "attention/qkv-7.mlmodelc");
  EXPECT_EQ(failure_of([&] { ane_gpu::validate_models(root); }),
            "Missing compiled Ombrel2 model: attention/qkv-7.mlmodelc");
  // Symbolic links to directories are followed.
  fs::create_directory_symlink(root / "ffns/block-0.mlmodelc", root / "attention/qkv-7.mlmodelc");
  // The plain file has to go first, since a link cannot be created over an existing entry. Once
  // both links stand in for their models, encode is the only one left to report.
  fs::remove(root / "attention/out-31.mlmodelc");
  fs::create_directory_symlink(root / "ffns/block-0.mlmodelc", root / "attention/out-31.mlmodelc");
  EXPECT_EQ(failure_of([&] { ane_gpu::validate_models(root); }),
            "Missing compiled Ombrel2 model: vae-left/encode.mlmodelc");
  // The encode model is still missing here, yet the manifest is what gets reported: manifests are
  // looked for before models.
  fs::remove(root / "ffns/source.json");
  EXPECT_EQ(failure_of([&] { ane_gpu::validate_models(root); }),
            "Missing Ombrel2 hybrid manifest: " + (root / "ffns/source.json").string());
}

TEST_F(AneGpuTest, ConstructionChecksPackagesThenDevice) {
  // A missing model directory surfaces as the standard library's own filesystem exception, not as
  // one of the backend's messages.
  EXPECT_THROW(AneGpu(package(), models().parent_path() / "absent"), fs::filesystem_error);
  // A weights directory is passed where the package belongs. Only the fact of a failure is
  // checked, not its wording.
  EXPECT_NE(failure_of([] { AneGpu(omb::test::qualified_weights(true), models()); }), "");
  const std::string device = "Ombrel2 hybrid requires a Neural Engine and macOS 15 or later";
  // 14.7 is refused and 15.0.0 is accepted, which pins the boundary to the first release of
  // version 15.
  platform::process_info::set_operating_system_version_for_testing({{14, 7, 0}});
  EXPECT_EQ(failure_of([] { AneGpu(package(), models()); }), device);
  platform::process_info::set_operating_system_version_for_testing({{15, 0, 0}});
  EXPECT_EQ(failure_of([] { AneGpu(package(), models()); }), "");
  // The version override is dropped before the Neural Engine cases, so that the next refusal can
  // only come from the missing engine, which shares its message with the version check.
  platform::process_info::set_operating_system_version_for_testing(std::nullopt);
  platform::coreml::set_neural_engine_available_for_testing(false);
  EXPECT_EQ(failure_of([] { AneGpu(package(), models()); }), device);
  // The engine is reported as present again; otherwise the exception cases could end in the device
  // message and prove nothing.
  platform::coreml::set_neural_engine_available_for_testing(true);
  platform::coreml::set_framework_exception_for_testing(true, "device query refused");
  EXPECT_EQ(failure_of([] { AneGpu(package(), models()); }), "device query refused");
  // An exception raised without a reason still has to give a readable error, so a fixed text takes
  // its place.
  platform::coreml::set_framework_exception_for_testing(true);
  EXPECT_EQ(failure_of([] { AneGpu(package(), models()); }), "Core ML exception");
  // These switches belong to the process and not to the fixture. One left on would reach the tests
  // that run later.
  platform::coreml::set_framework_exception_for_testing(false);
}

TEST_F(AneGpuTest, OperatorsNeedAnActiveSessionOnTheirThread) {
  const std::string outside = "Ombrel2 hybrid graph invoked outside its session";
  const at::Tensor x = activation(4, 1);
  // Block 0 has no loadable model in this fixture, and the tile calls below pass two-dimensional
  // tensors. All of them still report the missing session, so that check comes before the
  // arguments are looked at.
  EXPECT_EQ(failure_of([&] { call("ombrel_exp::ffn", {x, block().gate, block().up, block().down, 0}); }),
            outside);
  EXPECT_EQ(failure_of([&] { call("ombrel_attn::project", {x, block().out, c10::IValue(), 0, 1}); }),
            outside);
  EXPECT_EQ(failure_of([&] { call("ombrel_tiles::begin", {x, x, 2}); }), outside);
  EXPECT_EQ(failure_of([&] { call("ombrel_tiles::finish", {x, 2}); }), outside);
  AneGpu::RestoreScope scope(*backend_, cancel_);
  std::string other;
  // The session belongs to the thread that opened the scope: the main thread's scope is open
  // during this call, yet the second thread is refused. The join also makes it valid to read the
  // string afterwards.
  std::thread([&] {
    other = failure_of([&] { call("ombrel_tiles::finish", {x, 2}); });
  }).join();
  EXPECT_EQ(other, outside);
}

TEST_F(AneGpuTest, FfnSplitsRowsBetweenCoreMlAndDevice) {
  AneGpu::RestoreScope scope(*backend_, cancel_);
  // The three sizes surround the Core ML share of 944 rows: 943 is too few and stays on the
  // device, 944 goes to Core ML whole, and 2000 splits into 944 Core ML rows and 1056 device rows.
  for (const std::int64_t rows : {943, 944, 2000}) {
    const at::Tensor x = activation(rows, rows);
    // The counters are cleared just before the call and copied just after it, because the
    // reference computation and the comparisons below use the device too.
    mps::reset_counters_for_testing();
    const at::Tensor y =
        call("ombrel_exp::ffn", {x, block().gate, block().up, block().down, kBlock});
    const mps::Counters counters = mps::counters();
    // A wrong shape ends the test here, since the narrow calls below would throw on it.
    ASSERT_EQ(y.sizes(), x.sizes()) << rows;
    EXPECT_EQ(y.scalar_type(), at::kBFloat16);
    EXPECT_EQ(y.device(), mps::device());
    const at::Tensor expected = gpu_ffn(x, block());
    EXPECT_EQ(counters.synchronize_calls, 0u) << rows;  // nothing waits for the device
    // Below the threshold the operator is the plain device computation: bit-identical output and
    // no commit of any kind.
    if (rows == 943) {
      EXPECT_TRUE(at::equal(y, expected));
      EXPECT_EQ(counters.commit_calls, 0u);
      EXPECT_EQ(counters.stream_commits, 0u);
    } else {
      // The pack commits its own command buffer; a split also commits the device's share (the
      // counted torch::mps::commit) before waiting for the pack: two commits.
      EXPECT_EQ(counters.commit_calls, rows > 944 ? 1u : 0u) << rows;
      EXPECT_EQ(counters.stream_commits, rows > 944 ? 2u : 1u) << rows;
      // The first 944 rows come from Core ML in FP16 and can only be close to the device's result.
      // The remaining rows are computed on the device from the same weights and must match
      // exactly.
      EXPECT_LT(relative_error(y.narrow(0, 0, 944), expected.narrow(0, 0, 944)), 0.02) << rows;
      if (rows > 944) EXPECT_TRUE(at::equal(y.narrow(0, 944, rows - 944), expected.narrow(0, 944, rows - 944)));
    }
  }
  // Another block's model gives another result: the block selects the model.
  const at::Tensor x = activation(944, 7);
  // The weight tensors passed are still those of the first block. With exactly 944 rows Core ML
  // computes everything, so the result follows the model chosen by the index. The limit of 0.2 is
  // ten times the tolerance allowed above.
  const at::Tensor other = call("ombrel_exp::ffn", {x, block().gate, block().up, block().down, kOtherBlock});
  EXPECT_GT(relative_error(other, gpu_ffn(x, block())), 0.2);
}

TEST_F(AneGpuTest, ProjectionsSplitRowsAndAddTheBiasOnce) {
  AneGpu::RestoreScope scope(*backend_, cancel_);
  // Before rounding, the bias climbs from 0 to 7.679 over the 7680 output columns, so every column
  // but the first shows whether it was added.
  const at::Tensor bias = mps::upload((at::arange(7680, at::kFloat) / 1000).to(at::kBFloat16));
  // Projections have their own threshold: 1375 rows stay on the device, 1376 go to Core ML whole,
  // and 1500 leave 124 rows for the device.
  for (const std::int64_t rows : {1375, 1376, 1500}) {
    const at::Tensor x = activation(rows, 100 + rows);
    // The last argument selects the projection: 0 is qkv, with 3 x 2560 = 7680 outputs, and 1 is
    // out, with 2560.
    const at::Tensor y = call("ombrel_attn::project", {x, block().qkv, bias, kBlock, 0});
    ASSERT_EQ(y.sizes(), (std::vector<std::int64_t>{rows, 7680}));
    const at::Tensor plain = w8_linear(x, block().qkv, std::nullopt);
    if (rows == 1375) {
      EXPECT_TRUE(at::equal(y, w8_linear(x, block().qkv, bias)));
    } else {
      // The bias is added to the reference once, over all rows. A split that skipped it for one
      // share, or applied it to one share twice, would move that share away from this sum.
      EXPECT_LT(relative_error(y, plain + bias), 0.02) << rows;
      if (rows > 1376)
        EXPECT_TRUE(at::equal(y.narrow(0, 1376, rows - 1376), plain.narrow(0, 1376, rows - 1376) + bias));
    }
  }
  // A leading dimension of 1 is accepted and kept in the output; the rows are then counted in the
  // second dimension. This call also covers the path without a bias.
  const at::Tensor x3 = activation(1376, 5).reshape({1, 1376, 2560});
  const at::Tensor out = call("ombrel_attn::project", {x3, block().out, c10::IValue(), kBlock, 1});
  ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{1, 1376, 2560}));
  EXPECT_LT(relative_error(out, w8_linear(x3, block().out, std::nullopt)), 0.02);
}

TEST_F(AneGpuTest, InvalidInputsAndModels) {
  AneGpu::RestoreScope scope(*backend_, cancel_);
  const std::string ffn = "Invalid Ombrel2 FFN input";
  const std::string proj = "Invalid Ombrel2 attention projection";
  const auto& b = block();
  const at::Tensor x = activation(944, 1);
  // The calls are stored as closures and run in the loop below. Most of the refused ones name
  // block 0, whose model cannot load, and still report the input: arguments are checked before a
  // model is loaded.
  const struct {
    std::function<void()> run;
    std::string expected;
  } cases[] = {
      {[&] { call("ombrel_exp::ffn", {x.reshape({1, 944, 2560}), b.gate, b.up, b.down, 0}); }, ffn},
      {[&] { call("ombrel_exp::ffn", {x, b.gate, b.up, b.down, 32}); }, ffn},
      {[&] { call("ombrel_exp::ffn", {x, b.gate, b.up, b.down, -1}); }, ffn},
      {[&] { call("ombrel_exp::ffn", {x.to(at::kFloat), b.gate, b.up, b.down, 0}); }, ffn},
      {[&] { call("ombrel_exp::ffn", {activation(944, 1, 2048), b.gate, b.up, b.down, 0}); }, ffn},
      {[&] { call("ombrel_attn::project", {x, b.out, c10::IValue(), 0, 2}); }, proj},
      {[&] { call("ombrel_attn::project", {x, b.out, c10::IValue(), 32, 0}); }, proj},
      {[&] { call("ombrel_attn::project", {activation(4, 1, 2048), b.out, c10::IValue(), 0, 0}); }, proj},
      // Block 0 has an empty model directory: its load fails, and fails again on the next call.
      {[&] { call("ombrel_exp::ffn", {x, b.gate, b.up, b.down, 0}); }, "block-0.mlmodelc: "},
      {[&] { call("ombrel_exp::ffn", {x, b.gate, b.up, b.down, 0}); }, "block-0.mlmodelc: "},
  };
  for (const auto& c : cases) {
    const std::string got = failure_of(c.run);
    // Only the beginning is compared, because after "block-0.mlmodelc: " comes the loader's own
    // text.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
  }
}

TEST_F(AneGpuTest, CoreMlFailuresOfPredictions) {
  TempDir dir;
  omb::test::HybridModelOptions options;
  options.sha256 = ane_gpu::dit_sha;
  // Only block 1 is requested with a working model here, and the projections and the VAE are
  // switched off: the test makes nothing but FFN calls.
  options.blocks = {1};
  options.projections = false;
  options.vae = false;
  const auto layers = omb::test::write_hybrid_models(dir / "models", options);
  // A model whose input is Float32 fails its first use with the interface message.
  {
    omb::test::HybridModelOptions wrong = options;
    wrong.blocks = {2};
    omb::test::write_hybrid_models(dir / "wrong", wrong);
    // The description is read before its directory is moved, and the edited copy is written at the
    // new place after the move.
    json d = json::parse(std::ifstream(dir / "wrong/ffns/block-2.mlmodelc/model.json"));
    d["inputs"][0]["type"] = "float32";
    // The target is cleared first, because renaming a directory onto one that has contents fails.
    // Clearing a path that does not exist is no error.
    fs::remove_all(dir / "models/ffns/block-2.mlmodelc");
    fs::rename(dir / "wrong/ffns/block-2.mlmodelc", dir / "models/ffns/block-2.mlmodelc");
    std::ofstream(dir / "models/ffns/block-2.mlmodelc/model.json") << d.dump();
  }
  // Construction succeeds in spite of the altered block 2, so a model's interface is only examined
  // at its first use. The backend is declared before the scope, which therefore ends first.
  AneGpu backend(package(), dir / "models");
  AneGpu::RestoreScope scope(backend, cancel_);
  const auto& b = layers.at(1);
  const at::Tensor x = activation(944, 2);
  EXPECT_EQ(failure_of([&] { call("ombrel_exp::ffn", {x, b.gate, b.up, b.down, 2}); }),
            "Invalid Ombrel2 Core ML interface: block-2.mlmodelc");
  using platform::coreml::BackingMode;
  // The prediction answers with memory of its own in place of the surface it was given. That has
  // to be an error, because the caller takes its result from the bound surface.
  platform::coreml::set_backing_mode_for_testing(BackingMode::FreshArray);
  EXPECT_EQ(failure_of([&] { call("ombrel_exp::ffn", {x, b.gate, b.up, b.down, 1}); }),
            "Ombrel2 Core ML prediction did not use the bound output surface");
  // A different array object over the same surface is accepted: what counts is the memory, not the
  // object. The result must equal the one obtained when the binding is honoured in full.
  platform::coreml::set_backing_mode_for_testing(BackingMode::SameSurfaceNewArray);
  const at::Tensor same = call("ombrel_exp::ffn", {x, b.gate, b.up, b.down, 1});
  platform::coreml::set_backing_mode_for_testing(BackingMode::Honoured);
  EXPECT_TRUE(at::equal(same, call("ombrel_exp::ffn", {x, b.gate, b.up, b.down, 1})));
  // Text from a failed prediction, and below from a framework exception, reaches the caller
  // unchanged. Each switch is cleared before the next case.
  platform::coreml::set_prediction_failure_for_testing("engine busy");
  EXPECT_EQ(failure_of([&] { call("ombrel_exp::ffn", {x, b.gate, b.up, b.down, 1}); }), "engine busy");
  platform::coreml::set_prediction_failure_for_testing(std::nullopt);
  platform::coreml::set_framework_exception_for_testing(true, "stopped");
  EXPECT_EQ(failure_of([&] { call("ombrel_exp::ffn", {x, b.gate, b.up, b.down, 1}); }), "stopped");
  platform::coreml::set_framework_exception_for_testing(false);
}

TEST_F(AneGpuTest, VaeTileProtocol) {
  const std::string submission = "Invalid Ombrel2 VAE submission";
  const std::string no_tile = "No matching Ombrel2 VAE tile";
  {
    AneGpu::RestoreScope scope(*backend_, cancel_);
    at::Generator gen = at::detail::createCPUGenerator(3);
    // The frame is 688 columns wide. The left tile covers columns 0 to 511, and the 176 columns
    // from 512 on are what the graph keeps for itself.
    const at::Tensor frame = mps::upload(at::rand({1, 3, 1, 512, 688}, gen));
    const at::Tensor right = frame.narrow(-1, 512, 176);
    EXPECT_EQ(failure_of([&] { call("ombrel_tiles::begin", {right, frame, 1}); }), submission);
    EXPECT_EQ(failure_of([&] { call("ombrel_tiles::begin", {right, frame.narrow(-1, 0, 680), 2}); }),
              "Invalid Ombrel2 VAE input");
    // The two begin calls above were refused, and a refused begin leaves no tile behind for finish
    // to find.
    EXPECT_EQ(failure_of([&] { call("ombrel_tiles::finish", {right, 2}); }), no_tile);
    // begin hands its first argument straight back, the same tensor and not a copy, so the graph
    // can carry on with it while the tile is computed.
    const at::Tensor returned = call("ombrel_tiles::begin", {right, frame, 2});
    EXPECT_TRUE(returned.is_same(right));
    // One tile can be pending at a time. Neither this second begin nor the finish for another
    // stage uses up the pending tile.
    EXPECT_EQ(failure_of([&] { call("ombrel_tiles::begin", {right, frame, 2}); }), submission);
    EXPECT_EQ(failure_of([&] { call("ombrel_tiles::finish", {right, 3}); }), no_tile);
    // The tensor given to finish need not be the one given to begin. In both stages tested here
    // the result has its element type: BF16 for this one-element reference, Float for z below.
    const at::Tensor reference = mps::upload(at::zeros({1}, at::kBFloat16));
    const at::Tensor latent = call("ombrel_tiles::finish", {reference, 2});  // still pending before
    ASSERT_EQ(latent.sizes(), (std::vector<std::int64_t>{1, 32, 1, 64, 64}));
    EXPECT_EQ(latent.scalar_type(), at::kBFloat16);
    // The reference encodes the full width: 688 columns become 86 latent columns, at 8 to 1. The
    // tile must match the first 64 of them, which are its 512 pixel columns.
    const at::Tensor whole = omb::test::fixture_vae_encode(frame.squeeze(2).to(at::kHalf));
    EXPECT_LT(relative_error(latent.squeeze(2), whole.narrow(-1, 0, 64)), 0.01);
    EXPECT_EQ(failure_of([&] { call("ombrel_tiles::finish", {reference, 2}); }), no_tile);

    // The decode stage runs the other way: from 86 latent columns the tile returns the 512 pixel
    // columns of the first 64.
    const at::Tensor z = mps::upload(at::randn({1, 16, 1, 64, 86}, gen));
    call("ombrel_tiles::begin", {z, z, 3});
    const at::Tensor pixels = call("ombrel_tiles::finish", {z, 3});
    ASSERT_EQ(pixels.sizes(), (std::vector<std::int64_t>{1, 3, 1, 512, 512}));
    EXPECT_EQ(pixels.scalar_type(), at::kFloat);
    const at::Tensor decoded = omb::test::fixture_vae_decode(z.squeeze(2).to(at::kHalf));
    EXPECT_LT(relative_error(pixels.squeeze(2), decoded.narrow(-1, 0, 512)), 0.01);

    // A failed tile prediction reaches the graph through finish; no tile is pending afterwards.
    platform::coreml::set_prediction_failure_for_testing("tile refused");
    // begin itself succeeds although the prediction is set to fail, which is why this call is not
    // wrapped in failure_of.
    call("ombrel_tiles::begin", {z, z, 3});
    EXPECT_EQ(failure_of([&] { call("ombrel_tiles::finish", {z, 3}); }), "tile refused");
    platform::coreml::set_prediction_failure_for_testing(std::nullopt);
    EXPECT_EQ(failure_of([&] { call("ombrel_tiles::finish", {z, 3}); }), no_tile);

    // An output whose strides reach past the bytes it hands out fails the tile, by one element or by
    // a single byte, on either stage.
    for (const std::size_t shortfall : {std::size_t{1}, std::size_t{2}, std::size_t{4096}}) {
      // Each failing finish also clears its tile. That is what lets the loop begin another tile at
      // once, in the other stage and in the next round.
      platform::coreml::set_output_byte_shortfall_for_testing(shortfall);
      call("ombrel_tiles::begin", {z, z, 3});
      EXPECT_EQ(failure_of([&] { call("ombrel_tiles::finish", {z, 3}); }), "Invalid VAE output strides")
          << shortfall;
      call("ombrel_tiles::begin", {right, frame, 2});
      EXPECT_EQ(failure_of([&] { call("ombrel_tiles::finish", {reference, 2}); }), "Invalid VAE output strides")
          << shortfall;
    }
    platform::coreml::set_output_byte_shortfall_for_testing(0);
    call("ombrel_tiles::begin", {z, z, 3});
    // After all these failures the same input gives the same pixels bit for bit, so a failed tile
    // leaves nothing behind in the backend.
    EXPECT_TRUE(call("ombrel_tiles::finish", {z, 3}).equal(pixels));

    // Cancelled between begin and finish: the next operator fails, the scope's end waits for the
    // tile and discards it.
    call("ombrel_tiles::begin", {z, z, 3});
    cancel_ = true;
    // A tile is pending, yet finish reports the cancellation, so the flag is tested before the
    // tile is looked up. The FFN call below has unusable arguments and reports it too: the flag
    // also comes before the input checks.
    EXPECT_EQ(failure_of([&] { call("ombrel_tiles::finish", {z, 3}); }), "cancelled");
    EXPECT_EQ(failure_of([&] { call("ombrel_exp::ffn", {z, z, z, z, 0}); }), "cancelled");
  }
  // The flag is cleared only after the inner scope has ended. If it stayed set, the finish below
  // would report "cancelled" and would not show that the old tile is gone.
  cancel_ = false;
  AneGpu::RestoreScope scope(*backend_, cancel_);
  EXPECT_EQ(failure_of([&] { call("ombrel_tiles::finish", {at::zeros({1}), 3}); }), no_tile);
}

TEST_F(AneGpuTest, SignpostsOfOneSplitCall) {
  AneGpu::RestoreScope scope(*backend_, cancel_);
  // Recording is on for this one call only, so exactly one begin and one end event are expected.
  // With 1376 rows the call goes through Core ML.
  platform::os_log::set_signpost_recording_for_testing(true);
  call("ombrel_attn::project", {activation(1376, 9), block().out, c10::IValue(), kBlock, 1});
  platform::os_log::set_signpost_recording_for_testing(false);
  const auto events = platform::os_log::recorded_signposts_for_testing();
  // The events are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].begin);
  EXPECT_EQ(events[0].category, "ane-gpu");
  EXPECT_EQ(events[0].name, "OmbrelProjection");
  EXPECT_EQ(events[0].message, "block=" + std::to_string(kBlock) + " kind=1");
  EXPECT_FALSE(events[1].begin);
  // The shared id is what ties the end to its begin; the end event carries no text of its own.
  EXPECT_EQ(events[1].id, events[0].id);
  EXPECT_EQ(events[1].message, "");
}

// A picture with detail in every column group: a diagonal ramp with a ripple per channel.
at::Tensor picture(int frames) {
  // The two ramps have shapes that broadcast to 512 x 682, and both run from 0 to just under 1.
  const at::Tensor y = at::arange(512, at::kFloat).reshape({1, 1, 512, 1}) / 512;
  const at::Tensor x = at::arange(682, at::kFloat).reshape({1, 1, 1, 682}) / 682;
  std::vector<at::Tensor> list;
  for (int f = 0; f < frames; ++f) {
    std::vector<at::Tensor> channels;
    // The values stay between 0.05 and 0.95, since the ramp adds at most 0.25 and the ripple at
    // most 0.2 either way. The ripple's rate depends on channel and frame: 37 across and 23 down
    // for channel 0 of frame 0, 64 and 9 for channel 2 of frame 1.
    for (int c = 0; c < 3; ++c)
      channels.push_back(0.5 + 0.25 * (x - y) + 0.2 * at::sin(x * (37 + 11 * c + 5 * f) + y * (23 - 7 * c)));
    list.push_back(at::cat(channels, 1));
  }
  return at::cat(list, 0);
}

// An empty path asks for the all-device session, any other path for a hybrid one. The caller owns
// the session and must destroy it; after a failed creation the callers stop on their own null
// check.
ombt_session* create(const fs::path& compiled) {
  char err[512] = {};
  ombt_session* session = nullptr;
  const bool hybrid = !compiled.empty();
  const std::string p = omb::test::qualified_package(hybrid), w = omb::test::qualified_weights(hybrid);
  const int status = hybrid ? ombt_create_ane_gpu(p.c_str(), w.c_str(), compiled.c_str(), &session, err, sizeof err)
                            : ombt_create_resident_mps(p.c_str(), w.c_str(), &session, err, sizeof err);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded here and the pointer is returned as it is.
  EXPECT_EQ(status, 0) << err;
  return session;
}

// The hybrid package's graphs call all four hybrid operators: a hybrid session restores through
// Core ML shares (FFN rows 0 to 943, whole projections, the left VAE tiles) what the all-GPU variant
// computes on the device alone, from the same weights. The results agree within FP16 tolerance; a
// model package whose two blocks trade places does not.
TEST_F(AneGpuTest, HybridRestoreMatchesTheAllDevicePath) {
  const at::Tensor frames = picture(2);
  ombt_session* plain = create({});
  ASSERT_NE(plain, nullptr);
  std::string error;
  const at::Tensor expected = omb::test::restore_independent(plain, frames, 11, false, &error);
  // The first session is destroyed before the second is created, so the two never hold their
  // models at the same time.
  ombt_destroy(plain);
  ASSERT_TRUE(expected.defined()) << error;
  // The frame is no flat field: a wrong tile or block has something to change.
  ASSERT_GT((expected.max() - expected.min()).item<double>(), 0.5);

  ombt_session* hybrid = create(models());
  ASSERT_NE(hybrid, nullptr);
  platform::os_log::set_signpost_recording_for_testing(true);
  const at::Tensor got = omb::test::restore_independent(hybrid, frames, 11, false, &error);
  platform::os_log::set_signpost_recording_for_testing(false);
  ASSERT_TRUE(got.defined()) << error;
  ASSERT_EQ(got.sizes(), expected.sizes());
  // The Core ML shares round to FP16 where the device rounds to BF16; the roundings of the chain
  // differ by a few BF16 steps at most.
  EXPECT_LT((got - expected).abs().max().item<double>(), 0.04);
  // The maximum bounds a single bad pixel; the much tighter mean catches a small shift spread over
  // the whole picture.
  EXPECT_LT((got - expected).abs().mean().item<double>(), 0.002);

  // Per frame: two VAE tiles, and per block two projections and one FFN, each opened and closed.
  std::map<std::string, int> intervals;
  for (const auto& event : platform::os_log::recorded_signposts_for_testing())
    if (event.begin) ++intervals[event.name];
  // With two blocks and two frames this comes to 4 VAE, 8 projection and 4 FFN intervals. The
  // counts prove that Core ML took part: a session that quietly computed everything on the device
  // would pass the comparison above.
  const int blocks = static_cast<int>(omb::test::qualified_dit_blocks().size());
  EXPECT_EQ(intervals["OmbrelVAE"], 2 * 2);
  EXPECT_EQ(intervals["OmbrelProjection"], 2 * 2 * blocks);
  EXPECT_EQ(intervals["OmbrelFFN"], 2 * blocks);

  // The session restores again with the same result (the tile protocol starts afresh).
  const at::Tensor again = omb::test::restore_independent(hybrid, frames.narrow(0, 1, 1), 11, false, &error);
  ASSERT_TRUE(again.defined()) << error;
  // The second frame restored alone equals, bit for bit, the second frame of the pair, so a
  // frame's result does not depend on the others in the call.
  EXPECT_TRUE(at::equal(again, got.narrow(0, 1, 1)));
  ombt_destroy(hybrid);

  TempDir dir;
  const fs::path swapped = dir / "swapped";
  // The swap is done on a copy, because the other tests share the original models.
  fs::copy(models(), swapped, fs::copy_options::recursive);
  const std::string a = std::to_string(kBlock), b = std::to_string(kOtherBlock);
  for (const std::string& kind : {"ffns/block-", "attention/qkv-", "attention/out-"}) {
    // Two directories cannot trade names in one step, so the first is parked under a third name.
    fs::rename(swapped / (kind + a + ".mlmodelc"), swapped / "moved");
    fs::rename(swapped / (kind + b + ".mlmodelc"), swapped / (kind + a + ".mlmodelc"));
    fs::rename(swapped / "moved", swapped / (kind + b + ".mlmodelc"));
  }
  // Creation still succeeds: every expected name exists and the manifests are unchanged, so
  // validation cannot notice the exchange. Only the picture shows it, by a mean error over ten
  // times the 0.002 allowed above.
  ombt_session* wrong = create(swapped);
  ASSERT_NE(wrong, nullptr);
  const at::Tensor mixed = omb::test::restore_independent(wrong, frames.narrow(0, 0, 1), 11, false, &error);
  ombt_destroy(wrong);
  ASSERT_TRUE(mixed.defined()) << error;
  EXPECT_GT((mixed - expected.narrow(0, 0, 1)).abs().mean().item<double>(), 0.02);
}

TEST_F(AneGpuTest, HybridSessionsThroughTheInterface) {
  char err[256] = {};
  ombt_session* session = nullptr;
  const fs::path weights = omb::test::qualified_weights(true);
  ASSERT_EQ(ombt_create_ane_gpu(package().c_str(), weights.c_str(), models().c_str(), &session, err,
                                sizeof err),
            0)
      << err;
  // Restores are independent-frame only; a cancelled restore fails and the next one runs.
  const at::Tensor frame = picture(1);
  ombt_result* result = nullptr;
  EXPECT_EQ(ombt_restore(session, frame.data_ptr<float>(), static_cast<size_t>(frame.numel()), 1, 512, 682, 1,
                         0, &result, err, sizeof err),
            1);
  EXPECT_STREQ(err, "this backend requires independent-frame restore");
  // The cancel arrives while nothing is running. It is kept for the next restore, which fails and
  // uses it up, so the one after that succeeds.
  ombt_cancel(session);
  std::string error;
  EXPECT_FALSE(omb::test::restore_independent(session, frame, 1, true, &error).defined());
  EXPECT_EQ(error, "cancelled");
  const at::Tensor restored = omb::test::restore_independent(session, frame, 1, true, &error);
  ASSERT_TRUE(restored.defined()) << error;
  EXPECT_EQ(restored.size(0), 1);
  ombt_destroy(session);

  // Cleared first, so that the null check at the end does not look at the pointer of the destroyed
  // session.
  session = nullptr;
  EXPECT_EQ(ombt_create_ane_gpu(package().c_str(), weights.c_str(),
                                (models().parent_path() / "absent").c_str(), &session, err, sizeof err),
            1);
  EXPECT_EQ(session, nullptr);
}

}  // namespace
}  // namespace omb::torch_backend
