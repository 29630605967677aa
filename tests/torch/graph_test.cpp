// Verified graph loading (check order and messages), the graph wrapper's placement state machine
// and forward, and the VAE memory barriers.
#include "native/torch/graph.h"

#include "native/platform/mps.h"
#include "native/torch/pipeline.h"
#include "native/common/w8_linear.h"
#include "tests/support/failure.h"
#include "tests/support/graph_package.h"
#include "tests/support/rounded_once.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/csrc/jit/ir/ir.h>
#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/csrc/jit/runtime/operator.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

namespace omb::torch_backend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using omb::test::failure_of;
using omb::test::PackageOptions;
using omb::test::TempDir;

PackageOptions single_frame() {
  // One frame count keeps the package small; its per-frame graphs then have names such as
  // dit-1.pt, which the tests use.
  PackageOptions options;
  options.frames = {1};
  return options;
}

// Binary mode on both helpers keeps the bytes as they are, since sizes and digests are computed
// over them.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Returns an empty string when the graph loads. The offloadable result is dropped here; tests that
// need it call load_verified themselves.
std::string load_failure(const fs::path& graph, const fs::path& weights = {}) {
  return failure_of([&] {
    bool offloadable = false;
    load_verified(graph, offloadable, weights, /*streaming=*/false, nullptr);
  });
}

// ---- load_verified ------------------------------------------------------------------------------

TEST(LoadVerifiedTest, PackageChecksInOrder) {
  const char* kEscapes = "graph escapes package directory";
  const char* kMismatch = "graph package version/backend mismatch";
  const char* kChecksum = "graph checksum mismatch";
  // A change may alter files on disk, the manifest in memory, or both. The loop writes the
  // manifest back afterwards, so the changes need not save it.
  struct Case {
    const char* name;
    std::function<void(const fs::path& package, json& manifest)> change;
    std::string expected;  // empty: loads
  };
  const auto patch = [](json value) {
    // In a merge patch null deletes the key. The case with version 2 and a null backend thus has
    // no backend at all, and must still report the version instead of a failed lookup.
    return [value](const fs::path&, json& manifest) { manifest.merge_patch(value); };
  };
  const Case cases[] = {
      {"untouched", patch(json::object()), ""},
      {"format_version 1.0", patch({{"format_version", 1.0}}), ""},
      {"format_version string 1", patch({{"format_version", "1"}}), kMismatch},
      {"format_version 2", patch({{"format_version", 2}}), kMismatch},
      {"backend", patch({{"backend", "libtorch-cpp"}}), kMismatch},
      {"torch_version", patch({{"torch_version", "2.14.0"}}), kMismatch},
      {"version checked before backend is looked up", patch({{"format_version", 2}, {"backend", nullptr}}),
       kMismatch},
      {"size one byte more", [](const fs::path&, json& m) {
         m["files"]["dit-1.pt"]["bytes"] = m["files"]["dit-1.pt"]["bytes"].get<std::uint64_t>() + 1;
       }, kChecksum},
      {"one byte changed, same size", [](const fs::path& package, json&) {
         std::string bytes = read_file(package / "dit-1.pt");
         // Flipping one bit in the middle keeps the size, so the digest is what has to catch it.
         bytes[bytes.size() / 2] ^= 0x01;
         write_file(package / "dit-1.pt", bytes);
       }, kChecksum},
      {"size far beyond 64 bits", [](const fs::path&, json& m) { m["files"]["dit-1.pt"]["bytes"] = 1e300; },
       kChecksum},
      {"negative size", [](const fs::path&, json& m) { m["files"]["dit-1.pt"]["bytes"] = -1; }, kChecksum},
      {"size as a whole fractional number", [](const fs::path&, json& m) {
         // The size written as a floating-point number still equals the file's size, so numbers
         // are compared by value and not by their JSON type.
         m["files"]["dit-1.pt"]["bytes"] = m["files"]["dit-1.pt"]["bytes"].get<double>();
       }, ""},
      {"upper-case digest", [](const fs::path&, json& m) {
         std::string digest = m["files"]["dit-1.pt"]["sha256"];
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["files"]["dit-1.pt"]["sha256"] = digest;
       }, kChecksum},
      {"symbolic link out of the package", [](const fs::path& package, json&) {
         // The target is in a folder below the package, and even that counts as escaping: the
         // resolved file has to be in the package directory itself.
         fs::create_directory(package / "elsewhere");
         fs::rename(package / "dit-1.pt", package / "elsewhere" / "dit-1.pt");
         fs::create_symlink(package / "elsewhere" / "dit-1.pt", package / "dit-1.pt");
       }, kEscapes},
      {"manifest missing", [](const fs::path& package, json&) {
         fs::rename(package / "manifest.json", package / "manifest.old");
       }, "graph package manifest missing"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    json manifest = omb::test::write_package(dir.path(), single_frame());
    c.change(dir.path(), manifest);
    // The case that renames the manifest away must not have it put back here.
    if (fs::exists(dir / "manifest.json")) omb::test::write_manifest(dir.path(), manifest);
    EXPECT_EQ(load_failure(dir / "dit-1.pt"), c.expected) << c.name;
  }
}

TEST(LoadVerifiedTest, LibraryErrorsReachTheCaller) {
  TempDir dir;
  json manifest = omb::test::write_package(dir.path(), single_frame());
  bool offloadable = false;
  // Lets exceptions through unchanged, because this test is about their types and not their text.
  const auto load = [&](const fs::path& graph) { load_verified(graph, offloadable, {}, false, nullptr); };

  EXPECT_THROW(load(dir / "missing.pt"), fs::filesystem_error);
  EXPECT_THROW(load(dir / "no-dir" / "dit-1.pt"), fs::filesystem_error);

  // Each variation starts from a copy of the valid manifest, so exactly one thing is wrong at a
  // time.
  json without_record = manifest;
  without_record["files"].erase("dit-1.pt");
  omb::test::write_manifest(dir.path(), without_record);
  EXPECT_THROW(load(dir / "dit-1.pt"), json::out_of_range);

  json without_version = manifest;
  without_version.erase("format_version");
  omb::test::write_manifest(dir.path(), without_version);
  EXPECT_THROW(load(dir / "dit-1.pt"), json::out_of_range);

  write_file(dir / "manifest.json", "{\"format_version\": 1,");
  EXPECT_THROW(load(dir / "dit-1.pt"), json::parse_error);

  // Text after the first complete JSON value is not examined.
  write_file(dir / "manifest.json", manifest.dump() + " trailing words");
  EXPECT_NO_THROW(load(dir / "dit-1.pt"));

  // Verified bytes that are not a TorchScript file fail in libtorch's loader.
  write_file(dir / "dit-1.pt", "not a zip archive");
  // The record is updated to match the new bytes, so size and digest agree and the failure comes
  // from the TorchScript loader.
  json corrupt = manifest;
  corrupt["files"]["dit-1.pt"] = omb::test::file_record(dir / "dit-1.pt");
  omb::test::write_manifest(dir.path(), corrupt);
  EXPECT_THROW(load(dir / "dit-1.pt"), c10::Error);
}

TEST(LoadVerifiedTest, DeeplyNestedRecordLoadsWithoutRecursion) {
  // A million nested arrays inside the graph's record: copying or comparing such a value recurses
  // once per level and overflows the stack, so the record is only ever referred to.
  TempDir dir;
  json manifest = omb::test::write_package(dir.path(), single_frame());
  // A marker that the text replacement below swaps for the nested arrays. Building them as a json
  // value and calling dump() would recurse once per level in the test.
  manifest["files"]["dit-1.pt"]["notes"] = "NESTED";
  std::string text = manifest.dump();
  const std::size_t depth = 1000000;
  // The 8 is the length of NESTED together with its two quotes, so the arrays replace the whole
  // string and the text remains valid JSON.
  text.replace(text.find("\"NESTED\""), 8, std::string(depth, '[') + std::string(depth, ']'));
  write_file(dir / "manifest.json", text);
  EXPECT_EQ(load_failure(dir / "dit-1.pt"), "");
}

TEST(LoadVerifiedTest, LinkInsideThePackageIsLookedUpUnderItsOwnName) {
  TempDir dir;
  json manifest = omb::test::write_package(dir.path(), single_frame());
  fs::create_symlink(dir / "dit-1.pt", dir / "alias.pt");
  // Containment holds, but the record is looked up under the link's name.
  EXPECT_THROW(
      {
        bool offloadable = false;
        load_verified(dir / "alias.pt", offloadable, {}, false, nullptr);
      },
      json::out_of_range);
  // With a record under the link's own name the load succeeds, so a link inside the package is not
  // refused as such, unlike links to weights files.
  manifest["files"]["alias.pt"] = manifest["files"]["dit-1.pt"];
  omb::test::write_manifest(dir.path(), manifest);
  EXPECT_EQ(load_failure(dir / "alias.pt"), "");
  // A relative graph path in the working directory works as well.
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process. It is restored before the assertion, and
  // before the temporary directory goes away.
  fs::current_path(dir.path());
  const std::string failure = load_failure("alias.pt");
  fs::current_path(previous);
  EXPECT_EQ(failure, "");
}

TEST(LoadVerifiedTest, ReportsOffloadableAndKeepsEmbeddedWeights) {
  TempDir dir;
  PackageOptions options = single_frame();
  options.parameters = {{"gain", at::full({3}, 1.5)}};
  options.sources.dit = "def forward(self, x: Tensor) -> Tensor:\n  return x * self.gain\n";
  options.manifest_patch = {{"offloadable", nullptr}, {"external_weights", nullptr}};
  omb::test::write_package(dir.path(), options);
  // Starts as true, so the false expected below must have been written by load_verified.
  bool offloadable = true;
  torch::jit::Module module = load_verified(dir / "dit-1.pt", offloadable, {}, false, nullptr);
  EXPECT_FALSE(offloadable);
  EXPECT_TRUE(at::equal(module.forward({at::ones({3})}).toTensor(), at::full({3}, 1.5)));
}

TEST(LoadVerifiedTest, CancellationRightAfterTheFirstRead) {
  TempDir dir;
  TempDir weights;
  PackageOptions options = single_frame();
  options.parameters = {{"gain", at::ones({4})}};
  options.weights_dir = weights.path();
  omb::test::write_package(dir.path(), options);
  // Without cancellation the missing weights file is what fails ...
  fs::remove(weights / "dit-1.safetensors");
  EXPECT_EQ(load_failure(dir / "dit-1.pt", weights.path()), "tensor file escapes directory");
  // ... with it the graph's first read does, before any weights are touched, and even when the
  // bytes would not verify.
  std::string bytes = read_file(dir / "dit-1.pt");
  // The graph's bytes are now wrong as well, so three failures compete: cancellation, the checksum
  // and the missing weights. The expectations below fix their order.
  bytes.back() ^= 0x01;
  write_file(dir / "dit-1.pt", bytes);
  std::atomic<bool> cancel{true};
  streaming::CancelFlagScope scope(&cancel);
  EXPECT_EQ(load_failure(dir / "dit-1.pt", weights.path()), "cancelled");
  // Lowering the flag while the scope is still in place lets the load run on to the checksum,
  // which is tested before the weights are looked for.
  cancel = false;
  EXPECT_EQ(load_failure(dir / "dit-1.pt", weights.path()), "graph checksum mismatch");
}

TEST(LoadVerifiedTest, GraphsLargerThanOneReadVerifyAndLoad) {
  TempDir dir;
  PackageOptions options = single_frame();
  options.parameters = {{"table", at::arange(3 << 20, at::kFloat)}};  // 12 MiB: two reads
  options.sources.dit = "def forward(self, x: Tensor) -> Tensor:\n  return self.table[x]\n";
  json manifest = omb::test::write_package(dir.path(), options);
  bool offloadable = false;
  torch::jit::Module module = load_verified(dir / "dit-1.pt", offloadable, {}, false, nullptr);
  // Reads the last table entry, 3145727. Float32 holds whole numbers exactly up to 2^24 =
  // 16777216, so the comparison needs no tolerance.
  EXPECT_EQ(module.forward({at::tensor({int64_t{5}, int64_t{(3 << 20) - 1}})}).toTensor()[1].item<float>(),
            static_cast<float>((3 << 20) - 1));
  // A change in the second read is caught too.
  std::string bytes = read_file(dir / "dit-1.pt");
  // Makes sure that the index used next exists, should the file ever become smaller.
  ASSERT_GT(bytes.size(), 9u << 20);
  bytes[9u << 20] ^= 0x40;
  write_file(dir / "dit-1.pt", bytes);
  EXPECT_EQ(load_failure(dir / "dit-1.pt"), "graph checksum mismatch");
}

// The products inside a loaded graph, written as the packages write them (matmul of row-major
// operands, linear with bias, attention through baddbmm and bmm, convolution), sum in float32 and
// round once to BF16, whatever libtorch's own BF16 kernels would do on this processor.
TEST(LoadVerifiedTest, GraphProductsRoundTheFloatSumOnce) {
  using omb::test::product_operand;
  const auto bf16 = [](std::vector<std::int64_t> sizes, std::uint32_t seed) {
    return product_operand(std::move(sizes), seed).to(at::kBFloat16);
  };
  // The inner lengths are large, 3072 and 14336 terms for each output element, so rounding partial
  // sums to BF16 would show clearly against a single rounding at the end.
  const at::Tensor w = bf16({3072, 33}, 1), lw = bf16({17, 14336}, 2), lb = bf16({17}, 3);
  const at::Tensor cw = bf16({5, 192, 3, 3}, 4), cb = bf16({5}, 5);
  TempDir dir;
  PackageOptions options = single_frame();
  options.parameters = {{"w", w}, {"lw", lw}, {"lb", lb}, {"cw", cw}, {"cb", cb}};
  options.sources.dit =
      "def forward(self, x: Tensor, h: Tensor, q: Tensor, k: Tensor, v: Tensor, m: Tensor, img: Tensor)"
      " -> Tuple[Tensor, Tensor, Tensor, Tensor, Tensor]:\n"
      "  a = torch.matmul(x, self.w)\n"
      "  b = torch.linear(h, self.lw, self.lb)\n"
      "  s = torch.baddbmm(m, q, k.transpose(1, 2), beta=1.0, alpha=0.125)\n"
      "  o = torch.bmm(v.transpose(1, 2), v)\n"
      "  c = torch._convolution(img, self.cw, self.cb, [1, 1], [1, 1], [1, 1], False, [0, 0], 1,"
      " False, False, True, True)\n"
      "  return a, b, s, o, c\n";
  omb::test::write_package(dir.path(), options);
  bool offloadable = false;
  torch::jit::Module module = load_verified(dir.path() / "dit-1.pt", offloadable, {}, false, nullptr);
  // The shapes follow the source above: x gives [2, 7, 33], h gives [1, 3, 17], q with the
  // transposed k gives [3, 9, 1024], v gives [3, 5, 5] and the image gives [1, 5, 6, 7].
  const at::Tensor x = bf16({2, 7, 3072}, 6), h = bf16({1, 3, 14336}, 7);
  const at::Tensor q = bf16({3, 9, 128}, 8), k = bf16({3, 1024, 128}, 9), v = bf16({3, 1031, 5}, 10);
  // m has a batch size of 1 against 3 for the product, so baddbmm has to broadcast it as well.
  const at::Tensor m = bf16({1, 9, 1024}, 11), img = bf16({1, 192, 6, 7}, 12);
  const auto outputs = module.forward({x, h, q, k, v, m, img}).toTuple()->elements();
  ASSERT_EQ(outputs.size(), 5u);
  // Widening BF16 to float64 is exact, so the expected products start from the very same operands.
  const auto d = [](const at::Tensor& t) { return t.to(at::kDouble); };
  const auto a = [&](const at::Tensor& t) { return d(t).abs(); };
  // Each pair is the product in float64 and the same product over absolute values. The second is
  // the sum of the terms' magnitudes, which scales the error a float32 sum may have even where the
  // terms cancel. The order must match both the tuple returned by the graph and the names below.
  const std::vector<std::pair<at::Tensor, at::Tensor>> expected = {
      {at::matmul(d(x), d(w)), at::matmul(a(x), a(w))},
      {at::linear(d(h), d(lw), d(lb)), at::linear(a(h), a(lw), a(lb))},
      {at::baddbmm(d(m), d(q), d(k).transpose(1, 2), 1.0, 0.125), at::baddbmm(a(m), a(q), a(k).transpose(1, 2), 1.0, 0.125)},
      {at::bmm(d(v).transpose(1, 2), d(v)), at::bmm(a(v).transpose(1, 2), a(v))},
      {at::conv2d(d(img), d(cw), d(cb), 1, 1), at::conv2d(a(img), a(cw), a(cb), 1, 1)},
  };
  const char* names[] = {"matmul", "linear", "baddbmm", "bmm", "convolution"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const at::Tensor got = outputs[i].toTensor();
    EXPECT_EQ(got.scalar_type(), at::kBFloat16) << names[i];
    const omb::test::RoundingReport report = omb::test::rounded_once(got, expected[i].first, expected[i].second);
    // No element may be off. The report's text is printed so that a failure on one processor can
    // be understood from the log.
    EXPECT_EQ(report.off, 0) << names[i] << ": " << report.text();
  }
}

TEST(LoadVerifiedTest, ExternalWeightsAndStreaming) {
  TempDir dir;
  TempDir weights;
  PackageOptions options = single_frame();
  const at::Tensor gain = at::linspace(0, 1, 4).to(at::kBFloat16);
  // The dotted name places the parameter in a submodule called block, so binding has to follow the
  // path and not just look at the top level.
  options.parameters = {{"block.gain", gain}};
  options.weights_dir = weights.path();
  options.sources.dit =
      "def forward(self, x: Tensor, noise: Tensor) -> Tensor:\n  return x * self.block.gain\n";
  omb::test::write_package(dir.path(), options);

  // Bound from the weights directory.
  bool offloadable = false;
  torch::jit::Module module = load_verified(dir / "dit-1.pt", offloadable, weights.path(), false, nullptr);
  EXPECT_TRUE(offloadable);
  EXPECT_TRUE(at::equal(module.attr("block").toModule().attr("gain").toTensor(), gain));
  // A package with external weights cannot be loaded without their directory, whether streaming or
  // not; the streaming call further down gives the same message.
  EXPECT_EQ(load_failure(dir / "dit-1.pt", {}), "external weights directory required");

  // Streaming moves the record out and leaves the placeholders unbound.
  json record;
  module = load_verified(dir / "dit-1.pt", offloadable, weights.path(), true, &record);
  // Zero elements means that no weights were read into the module; whoever streams it works from
  // the record, which names the file.
  EXPECT_EQ(module.attr("block").toModule().attr("gain").toTensor().numel(), 0);
  EXPECT_TRUE(record.contains("sha256"));
  EXPECT_EQ(record.at("weights").at("file"), "dit-1.safetensors");

  const auto streaming_failure = [&](const fs::path& graph, const fs::path& dir_weights, json* out) {
    return failure_of([&] { load_verified(graph, offloadable, dir_weights, true, out); });
  };
  json empty;
  // Streaming is refused for a graph other than the DiT, for a null record pointer and, further
  // down, for a package marked as not offloadable, all with one message.
  EXPECT_EQ(streaming_failure(dir / "encode-1.pt", weights.path(), &empty), "invalid streaming DiT graph");
  EXPECT_EQ(streaming_failure(dir / "dit-1.pt", weights.path(), nullptr), "invalid streaming DiT graph");
  EXPECT_EQ(streaming_failure(dir / "dit-1.pt", {}, &empty), "external weights directory required");
  json manifest = omb::test::read_manifest(dir.path());
  manifest["offloadable"] = false;
  omb::test::write_manifest(dir.path(), manifest);
  EXPECT_EQ(streaming_failure(dir / "dit-1.pt", weights.path(), &empty), "invalid streaming DiT graph");

  // Without external weights streaming fails, but only after the module has been loaded.
  TempDir plain;
  json plain_manifest = omb::test::write_package(plain.path(), single_frame());
  EXPECT_EQ(streaming_failure(plain / "dit-1.pt", weights.path(), &empty),
            "streaming requires external DiT weights");
  // The bytes match their record again but are not a graph. Getting a different message than
  // before proves that the module is loaded before external weights are asked for.
  write_file(plain / "dit-1.pt", "not a zip archive");
  plain_manifest["files"]["dit-1.pt"] = omb::test::file_record(plain / "dit-1.pt");
  omb::test::write_manifest(plain.path(), plain_manifest);
  EXPECT_THAT(streaming_failure(plain / "dit-1.pt", weights.path(), &empty),
              ::testing::Not(HasSubstr("streaming requires")));
}

// ---- Graph ---------------------------------------------------------------------------------------

class GraphTest : public ::testing::Test {
 protected:
  // The counters are shared by the whole process, so each test starts them from zero. Tests that
  // build a graph first and care about later calls reset them again.
  void SetUp() override { platform::mps::reset_counters_for_testing(); }
  static std::uint64_t syncs() { return platform::mps::counters().synchronize_calls; }
  static std::uint64_t releases() { return platform::mps::counters().empty_cache_calls; }
};

TEST_F(GraphTest, OffloadablePlacementStateMachine) {
  TempDir dir;
  omb::test::write_package(dir.path(), single_frame());
  // From here the counts are running totals: 2 synchronisations and 1 release after construction,
  // 3 and 1 after forward, 5 and 2 after the first offload.
  Graph graph(dir / "encode-1.pt", nullptr, {});
  // Created on the host: synchronise, move, synchronise, release.
  EXPECT_TRUE(graph.offloadable());
  EXPECT_FALSE(graph.on_device());
  EXPECT_EQ(syncs(), 2u);
  EXPECT_EQ(releases(), 1u);
  EXPECT_FALSE(graph.module().is_training());

  // No activate() call is needed before this: forward moves the graph to the device by itself and
  // leaves it there.
  const at::Tensor out = graph.forward({at::ones({2, 3})});
  EXPECT_TRUE(at::equal(out, at::full({2, 3}, 0.5)));
  EXPECT_TRUE(graph.on_device());
  EXPECT_EQ(syncs(), 3u);  // the result is complete on return

  graph.offload();
  EXPECT_FALSE(graph.on_device());
  EXPECT_EQ(syncs(), 5u);
  EXPECT_EQ(releases(), 2u);
  graph.offload();  // already on the host: nothing
  EXPECT_EQ(releases(), 2u);

  graph.activate();
  EXPECT_TRUE(graph.on_device());
  graph.activate();
  EXPECT_EQ(syncs(), 5u);  // activation itself never synchronises

  // The flag turns offload() into a no-op but does not hold back offload_to_cpu(), which moves the
  // graph regardless.
  graph.set_keep_resident(true);
  graph.offload();
  EXPECT_TRUE(graph.on_device());
  EXPECT_EQ(releases(), 2u);
  graph.offload_to_cpu();
  EXPECT_FALSE(graph.on_device());
  EXPECT_EQ(releases(), 3u);
}

TEST_F(GraphTest, GraphsOfPackagesThatAreNotOffloadableNeverMove) {
  TempDir dir;
  PackageOptions options = single_frame();
  options.offloadable = false;
  omb::test::write_package(dir.path(), options);
  // The graph is on the device from construction on, and both ways of offloading leave it there,
  // including the one that ignores the resident flag above.
  Graph graph(dir / "decode-1.pt", nullptr, {});
  EXPECT_FALSE(graph.offloadable());
  EXPECT_TRUE(graph.on_device());
  EXPECT_EQ(releases(), 0u);
  graph.forward({at::ones({1})});
  graph.offload();
  graph.offload_to_cpu();
  EXPECT_TRUE(graph.on_device());
  EXPECT_EQ(releases(), 0u);
}

TEST_F(GraphTest, ForwardRestoresGradientModeAndOptimisationOnEveryPath) {
  TempDir dir;
  PackageOptions options = single_frame();
  // Returning a tuple makes forward fail while converting the result, after the graph has run.
  // That is the path on which restoring the modes is easiest to miss.
  options.sources.postprocess =
      "def forward(self, x: Tensor, reference: Tensor) -> Tuple[Tensor, Tensor]:\n"
      "  return x, reference\n";
  options.sources.decode =
      "def forward(self, x: Tensor) -> Tensor:\n  return x * 2.0\n";
  omb::test::write_package(dir.path(), options);
  Graph tuple_graph(dir / "postprocess.pt", nullptr, {});
  Graph decode(dir / "decode-1.pt", nullptr, {});
  // All four combinations are tried, because code that put back a fixed value and not the previous
  // one would still pass in some of them.
  for (bool grad : {true, false}) {
    for (bool optimize : {true, false}) {
      c10::AutoGradMode grad_mode(grad);
      torch::jit::GraphOptimizerEnabledGuard optimizer(optimize);
      EXPECT_THAT(failure_of([&] { tuple_graph.forward({at::ones({1}), at::ones({1})}); }),
                  HasSubstr("Expected Tensor but got Tuple"));
      EXPECT_EQ(c10::GradMode::is_enabled(), grad);
      EXPECT_EQ(torch::jit::getGraphExecutorOptimize(), optimize);

      // An input that requires gradients would give a result that does too when the caller's mode
      // is on, so the check on the result shows that forward switched it off.
      const at::Tensor input = at::ones({2}).requires_grad_(true);
      const at::Tensor out = decode.forward({input});
      EXPECT_FALSE(out.requires_grad());  // computed with gradients off
      EXPECT_EQ(c10::GradMode::is_enabled(), grad);
      EXPECT_EQ(torch::jit::getGraphExecutorOptimize(), optimize);
    }
  }
}

TEST_F(GraphTest, PipelineLoadsGraphsWithBoundExternalWeights) {
  TempDir dir;
  TempDir weights;
  PackageOptions options = single_frame();
  const omb::test::W8Layer layer = omb::test::make_w8_layer(16, 12, 8);
  const at::Tensor bias = at::linspace(-2, 2, 16).to(at::kBFloat16);
  // The names must be the ones that the source from w8_forward_source reads. The layer takes 12
  // inputs and gives 16 outputs, hence the 16 bias values and the input of [5, 12].
  options.parameters = {{"packed", layer.packed}, {"bias", bias}};
  options.weights_dir = weights.path();
  options.sources.encode = omb::test::w8_forward_source(true);
  omb::test::write_package(dir.path(), options);

  Pipeline pipeline(dir.path(), weights.path());
  pipeline.load(1);
  ASSERT_NE(pipeline.encode_graph(), nullptr);
  ASSERT_NE(pipeline.postprocess_graph(), nullptr);
  // The same file is opened again as a separate graph, and its result must equal a direct call of
  // w8_linear bit for bit.
  Graph graph(dir / "encode-1.pt", nullptr, weights.path());
  const at::Tensor x = at::randn({5, 12}).to(at::kBFloat16);
  EXPECT_TRUE(at::equal(graph.forward({x}), w8_linear(x, layer.packed, bias)));

  // A tampered weights file stops the pipeline's load.
  Pipeline other(dir.path(), weights.path());
  std::string bytes = read_file(weights / "decode-1.safetensors");
  bytes.back() ^= 0x01;
  write_file(weights / "decode-1.safetensors", bytes);
  EXPECT_EQ(failure_of([&] { other.load(1); }), "tensor checksum mismatch");
  // A load that fails leaves the pipeline reporting no loaded frames, not the count that was asked
  // for.
  EXPECT_EQ(other.loaded_frames(), 0);
}

// ---- VAE barriers ----------------------------------------------------------------------------------

const c10::Symbol& barrier_kind() {
  // Static, so the name is interned once and later comparisons are between symbols and not
  // strings.
  static const c10::Symbol kind = c10::Symbol::fromQualString("qdnx_streaming::mps_barrier");
  return kind;
}

// The kinds of the nodes of a graph's top-level block, as qualified names, in order.
std::vector<std::string> top_level_kinds(const std::shared_ptr<torch::jit::Graph>& graph) {
  std::vector<std::string> kinds;
  for (const torch::jit::Node* node : graph->nodes()) {
    const std::string kind = node->kind().toQualString();
    if (kind == "aten::_convolution" || kind == "aten::scaled_dot_product_attention" ||
        kind == "qdnx_streaming::mps_barrier")
      kinds.push_back(kind);
  }
  return kinds;
}

// Descends into the blocks of conditionals and loops, so a barrier put in the wrong place is
// counted and not overlooked.
std::size_t count_barriers(const torch::jit::Block* block) {
  std::size_t count = 0;
  for (const torch::jit::Node* node : block->nodes()) {
    if (node->kind() == barrier_kind()) ++count;
    for (const torch::jit::Block* inner : node->blocks()) count += count_barriers(inner);
  }
  return count;
}

// Spliced into the sources below, which must therefore define x and w. With a 1x1 weight of one
// and no padding it returns a one-channel x unchanged.
const std::string kConv =
    "torch._convolution(x, w, None, [1, 1], [0, 0], [1, 1], False, [0, 0], 1, False, False, True, True)";

TEST(VaeBarrierTest, BarriersFollowConvolutionsOfTheTopLevelBlockOnly) {
  torch::jit::Module module = omb::test::make_module("Vae",
      "def forward(self, x: Tensor, flag: bool) -> Tensor:\n"
      "  w = torch.ones([1, 1, 1, 1])\n"
      "  x = " + kConv + "\n"
      "  x = torch.relu(x)\n"
      "  if flag:\n"
      "    x = " + kConv + "\n"
      "  x = " + kConv + "\n"
      "  return x\n");
  streaming::add_vae_barriers(module);
  // Shared with the module and not a copy, so the second call further down is seen through the
  // same pointer.
  const auto graph = module.get_method("forward").graph();
  EXPECT_EQ(top_level_kinds(graph),
            (std::vector<std::string>{"aten::_convolution", "qdnx_streaming::mps_barrier",
                                      "aten::_convolution", "qdnx_streaming::mps_barrier"}));
  EXPECT_EQ(count_barriers(graph->block()), 2u);  // none inside the conditional
  // Each barrier directly follows its node.
  for (const torch::jit::Node* node : graph->nodes()) {
    if (node->kind() == barrier_kind()) {
      // With no inputs and no outputs nothing ties a barrier to its convolution except its
      // position, so the order is checked directly.
      EXPECT_EQ(node->prev()->kind().toQualString(), std::string("aten::_convolution"));
      EXPECT_EQ(node->inputs().size(), 0u);
      EXPECT_EQ(node->outputs().size(), 0u);
    }
  }
  // A second call adds a second barrier after each node.
  streaming::add_vae_barriers(module);
  // The count goes from 2 to 4, so instrumenting is not idempotent, and a graph should go through
  // it once.
  EXPECT_EQ(count_barriers(graph->block()), 4u);
}

TEST(VaeBarrierTest, AttentionNodesReceiveBarriersToo) {
  torch::jit::Module module = omb::test::make_module("Attention",
      "def forward(self, q: Tensor) -> Tensor:\n  return q\n");
  const auto graph = module.get_method("forward").graph();
  // Input 0 is the module itself, so the tensor argument is at index 1.
  torch::jit::Value* q = graph->inputs()[1];
  // The node is built by hand and is never run, so three inputs are enough; what counts is its
  // kind and its place in the top-level block.
  torch::jit::Node* attention = graph->create(
      c10::Symbol::fromQualString("aten::scaled_dot_product_attention"), {q, q, q}, 1);
  attention->insertBefore(graph->return_node());
  streaming::add_vae_barriers(module);
  EXPECT_EQ(top_level_kinds(graph), (std::vector<std::string>{"aten::scaled_dot_product_attention",
                                                              "qdnx_streaming::mps_barrier"}));
}

TEST(VaeBarrierTest, GraphSharedBySubmodulesIsInstrumentedOnce) {
  torch::jit::Module block = omb::test::make_module("Block",
      "def forward(self, x: Tensor) -> Tensor:\n"
      "  w = torch.ones([1, 1, 1, 1])\n"
      "  return " + kConv + "\n");
  torch::jit::Module decoder("Decoder");
  decoder.register_module("first", block);
  decoder.register_module("second", block.deepcopy());  // a second instance of the same type
  decoder.define("def forward(self, x: Tensor) -> Tensor:\n"
                 "  return self.second.forward(self.first.forward(x))\n");
  // The precondition of the test: copies of a module share their type and hence the graph. If that
  // did not hold, the count of one below would prove nothing.
  ASSERT_EQ(decoder.attr("first").toModule().get_method("forward").graph(),
            decoder.attr("second").toModule().get_method("forward").graph());
  streaming::add_vae_barriers(decoder);
  const auto shared = decoder.attr("first").toModule().get_method("forward").graph();
  EXPECT_EQ(count_barriers(shared->block()), 1u);
  // The decoder's own forward contains calls and no convolution. It gets no barrier, and this is
  // no failure as long as one was placed in some submodule.
  EXPECT_EQ(count_barriers(decoder.get_method("forward").graph()->block()), 0u);
}

TEST(VaeBarrierTest, NoTopLevelNodeFails) {
  torch::jit::Module module = omb::test::make_module("Nested",
      "def forward(self, x: Tensor, flag: bool) -> Tensor:\n"
      "  w = torch.ones([1, 1, 1, 1])\n"
      "  if flag:\n"
      "    x = " + kConv + "\n"
      "  return x\n");
  // The one convolution is inside the conditional. The call reports that instead of leaving a
  // decoder without barriers, and the count below shows the graph was not changed.
  EXPECT_EQ(failure_of([&] { streaming::add_vae_barriers(module); }), "no known VAE memory barriers");
  EXPECT_EQ(count_barriers(module.get_method("forward").graph()->block()), 0u);
}

TEST(VaeBarrierTest, OperatorIsConservative) {
  torch::jit::Module module = omb::test::make_module("Vae", omb::test::convolution_scale_source(0.5));
  // The lookup below needs the operator to be registered, and adding barriers is what does that.
  streaming::add_vae_barriers(module);
  const std::shared_ptr<torch::jit::Operator> op =
      torch::jit::findOperatorFor(c10::OperatorName("qdnx_streaming::mps_barrier", ""));
  ASSERT_NE(op, nullptr);
  // A node without inputs and outputs looks like dead code to the optimiser. Conservative alias
  // analysis makes it assume side effects, so the barrier is neither removed nor moved across
  // other operations.
  EXPECT_EQ(op->aliasAnalysisKind(), c10::AliasAnalysisKind::CONSERVATIVE);
  EXPECT_EQ(c10::toString(op->schema()), "qdnx_streaming::mps_barrier() -> ()");
}

TEST_F(GraphTest, InstrumentedDecodeDrainsAndHonoursCancellation) {
  TempDir dir;
  PackageOptions options = single_frame();
  options.sources.decode = omb::test::convolution_scale_source(2.0);
  omb::test::write_package(dir.path(), options);
  Graph decode(dir / "decode-1.pt", nullptr, {});
  decode.add_vae_barriers();
  const at::Tensor x = at::ones({1, 3, 4, 4});

  // Construction has already synchronised and released, so the counters start again here. Moving
  // to the device adds nothing to them, which leaves the barrier and forward itself.
  platform::mps::reset_counters_for_testing();
  EXPECT_TRUE(at::equal(decode.forward({x}), at::full({1, 3, 4, 4}, 2.0)));
  EXPECT_EQ(releases(), 1u);  // one barrier
  EXPECT_EQ(syncs(), 2u);     // the barrier's and forward's own

  std::atomic<bool> cancel{false};
  {
    // The barrier finds the flag through this scope; forward takes no flag of its own. A flag that
    // is present but false must not change anything.
    streaming::CancelFlagScope scope(&cancel);
    EXPECT_EQ(failure_of([&] { decode.forward({x}); }), "");
    cancel = true;
    // Turned on explicitly, so that the checks after the failure can tell a restored mode from one
    // left off by forward.
    c10::AutoGradMode grad(true);
    // A substring is enough, because the message passes through the TorchScript interpreter before
    // it arrives here.
    EXPECT_THAT(failure_of([&] { decode.forward({x}); }), HasSubstr("cancelled"));
    EXPECT_TRUE(c10::GradMode::is_enabled());
    EXPECT_TRUE(torch::jit::getGraphExecutorOptimize());
  }
  // Outside the scope the flag is no longer seen.
  EXPECT_EQ(streaming::vae_cancel_flag, nullptr);
  // The flag is still true at this point, so success shows that it was the end of the scope that
  // disconnected it.
  EXPECT_EQ(failure_of([&] { decode.forward({x}); }), "");
}

// The first registration races safely; run in a fresh process so that it really is the first.
TEST(VaeBarrierTest, ConcurrentFirstUseRegistersOnce) {
  // This style starts the test program afresh for the child instead of only forking, so no earlier
  // test has registered the operator there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<torch::jit::Module> modules;
        for (int i = 0; i < 8; ++i)
          modules.push_back(omb::test::make_module("Vae", omb::test::convolution_scale_source(1.0)));
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        for (auto& module : modules) {
          // Each thread instruments its own module, so registration is the state they share. The
          // vector is complete before the first thread starts, which keeps the references valid.
          // The child exits with 0 only if all eight finished and exactly one operator carries the
          // name.
          threads.emplace_back([&module, &done] {
            streaming::add_vae_barriers(module);
            done.fetch_add(1);
          });
        }
        for (std::thread& t : threads) t.join();
        const auto ops = torch::jit::getAllOperatorsFor(barrier_kind());
        std::exit(done == 8 && ops.size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace omb::torch_backend
