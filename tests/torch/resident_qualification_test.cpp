// Resident package qualification over the test build's pinned fixture packages: both variants, their
// cross checks, a table of manifest mutations, and resident sessions through the ombt_ interface.
#include "ombt.h"

#include "native/torch/ane_gpu.h"
#include "tests/support/failure.h"
#include "tests/support/graph_package.h"
#include "tests/support/resident_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace omb::torch_backend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using omb::test::failure_of;
using omb::test::TempDir;

// Feeds manifests to ane_gpu::validate_graphs and compares the text of the exception, or an empty
// string when nothing was thrown, with the exact message expected. The mutation table edits copies
// of one fixture manifest and writes each to its own temporary directory, where the test puts
// nothing else, so those verdicts rest on the manifest. The last test takes the same packages
// through ombt_create_resident_mps, where a refusal arrives as return code 1 with its text in the
// caller's buffer.
const char kGeometry[] = "Ombrel2 resident inference requires the qualified 4:3 INT8 graph package";

class ResidentQualificationTest : public ::testing::Test {
 protected:
  static fs::path gpu() { return omb::test::qualified_package(false); }
  static fs::path hybrid() { return omb::test::qualified_package(true); }
};

TEST_F(ResidentQualificationTest, PinnedPackagesQualifyForTheirVariantOnly) {
  EXPECT_EQ(failure_of([] { ane_gpu::validate_graphs(gpu(), false); }), "");
  EXPECT_EQ(failure_of([] { ane_gpu::validate_graphs(hybrid(), true); }), "");
  // The variant flag and the package have to agree: the same directory that passed with false is
  // refused with true, and the check stops at the encoder entry.
  EXPECT_EQ(failure_of([] { ane_gpu::validate_graphs(gpu(), true); }),
            "Unqualified Ombrel2 resident graph: encode-1.pt");
  // Only the exception type is fixed for this direction, not which entry is named.
  EXPECT_THROW(ane_gpu::validate_graphs(hybrid(), false), std::invalid_argument);
  // dit_sha is the digest of the DiT's external weights, not of the graph file, hence the extra
  // "weights" step in the lookup.
  EXPECT_EQ(std::string(ane_gpu::dit_sha),
            omb::test::read_manifest(gpu())["files"]["dit-1.pt"]["weights"]["sha256"]);
  EXPECT_EQ(std::string(ane_gpu::vae_sha).size(), 64u);
}

TEST_F(ResidentQualificationTest, ManifestMutations) {
  using Edit = std::function<void(json&)>;
  // An empty expected text means the manifest still qualifies. 512.0 passes because the JSON
  // library compares numbers by value across integer and float. 4294967808 is 2^32 + 512, which
  // cut to 32 bits would read as 512, so its refusal shows that the full value is compared.
  const struct {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"unchanged", [](json&) {}, ""},
      {"no output_height", [](json& m) { m.erase("output_height"); }, ""},
      {"height as 512.0", [](json& m) { m["height"] = 512.0; }, ""},
      {"frames [1, 5]", [](json& m) { m["frames"] = {1, 5}; }, kGeometry},
      {"external weights off", [](json& m) { m["external_weights"] = false; }, kGeometry},
      {"no external weights", [](json& m) { m.erase("external_weights"); }, kGeometry},
      {"other width", [](json& m) { m["output_width"] = 910; }, kGeometry},
      {"output_height that wraps to 512", [](json& m) { m["output_height"] = 4294967808ull; }, kGeometry},
      {"upper-case graph digest",
       [](json& m) {
         // Upper case spells the same digest, so the refusal shows that digests are compared as
         // exact text.
         std::string d = m["files"]["dit-1.pt"]["sha256"];
         for (char& c : d) c = static_cast<char>(std::toupper(c));
         m["files"]["dit-1.pt"]["sha256"] = d;
       },
       "Unqualified Ombrel2 resident graph: dit-1.pt"},
      {"decoder weights digest",
       [](json& m) { m["files"]["decode-1.pt"]["weights"]["sha256"] = std::string(64, '0'); },
       "Unqualified Ombrel2 resident graph: decode-1.pt"},
      {"postprocess digest", [](json& m) { m["files"]["postprocess.pt"]["sha256"] = 5; },
       "Unqualified Ombrel2 resident graph: postprocess.pt"},
  };
  const json original = omb::test::read_manifest(gpu());
  for (const auto& c : cases) {
    TempDir package;
    // A fresh copy for each case keeps one edit from leaking into the next.
    json manifest = original;
    c.edit(manifest);
    omb::test::write_manifest(package.path(), manifest);
    EXPECT_EQ(failure_of([&] { ane_gpu::validate_graphs(package.path(), false); }), c.expected) << c.name;
  }
  // A missing key is the JSON library's error; a missing manifest names its path.
  TempDir package;
  json manifest = original;
  manifest.erase("height");
  omb::test::write_manifest(package.path(), manifest);
  EXPECT_THROW(ane_gpu::validate_graphs(package.path(), false), json::out_of_range);
  TempDir empty;
  EXPECT_EQ(failure_of([&] { ane_gpu::validate_graphs(empty.path(), false); }),
            "Missing Ombrel2 hybrid manifest: " + (empty.path() / "manifest.json").string());
  // Without the comment this text would be valid JSON, so the parse error can come only from the
  // comment.
  std::ofstream(empty / "bad.json") << "{\"a\": 1 // comment\n}";
  EXPECT_THROW(ane_gpu::read_json(empty / "bad.json"), json::parse_error);
}

TEST_F(ResidentQualificationTest, ResidentSessionsThroughTheInterface) {
  char err[256] = {};
  ombt_session* session = nullptr;
  ASSERT_EQ(ombt_create_resident_mps((gpu()).c_str(), (omb::test::qualified_weights(false)).c_str(), &session,
                                     err, sizeof err),
            0)
      << err;
  std::string error;
  const at::Tensor restored =
      omb::test::restore_independent(session, at::full({1, 3, 512, 682}, 0.25f), 1, false, &error);
  ASSERT_TRUE(restored.defined()) << error;
  EXPECT_EQ(restored.sizes(), (std::vector<std::int64_t>{1, 3, 512, 682}));
  ombt_destroy(session);

  EXPECT_EQ(ombt_create_resident_mps((hybrid()).c_str(), (omb::test::qualified_weights(true)).c_str(),
                                     &session, err, sizeof err),
            1);
  EXPECT_STREQ(err, "Unqualified Ombrel2 resident graph: encode-1.pt");
  // The variable still held the destroyed session's address, so null here shows that a failing
  // create clears the output pointer.
  EXPECT_EQ(session, nullptr);
}

}  // namespace
}  // namespace omb::torch_backend
