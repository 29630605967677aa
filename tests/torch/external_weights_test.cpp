// Binding external safetensors weights into a graph's placeholders: every limit and message, on
// files written by the test support writer and then tampered with.
#include "native/torch/external_weights.h"

#include "native/torch/graph.h"
#include "tests/support/failure.h"
#include "tests/support/graph_package.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

namespace omb::torch_backend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using omb::test::failure_of;
using omb::test::NamedTensor;
using omb::test::TempDir;

// Parameters with a submodule path and every accepted dtype. Data block layout, in this order:
// proj.weight 48 bytes [0, 48), proj.bias 8 bytes [48, 56), norm 12 bytes [56, 68).
std::vector<NamedTensor> parameters() {
  // The values are exact in their dtypes: 0 to 23 in BF16, 0 to 0.75 in quarters in half, and -1,
  // 0, 1 in float32, so at::equal can compare them after a round trip. The offsets 56 and 68 in
  // the case table come from this order and these sizes, so a change here has to be carried into
  // that table.
  return {{"proj.weight", at::arange(24).reshape({4, 6}).to(at::kBFloat16)},
          {"proj.bias", at::arange(4).to(at::kHalf) / 4},
          {"norm", at::linspace(-1, 1, 3)}};
}

torch::jit::Module placeholders(const std::vector<NamedTensor>& params = parameters()) {
  // The final true asks for zero-length placeholders instead of real data; PlaceholdersMustBeEmpty
  // passes false to get the opposite. The body reads norm, so running the module shows whether the
  // graph sees the bound values.
  return omb::test::make_module(
      "Net", "def forward(self, x: Tensor) -> Tensor:\n  return x * self.norm\n", params, true);
}

// A weights file before it is written: the header (written as `header_text` when that is set) and
// the data block, or the whole file as `raw` bytes.
struct FileImage {
  // Always used for the record, even when header_text or raw decides what goes into the file. That
  // lets a case write a strange file beside a well-formed record.
  json header;
  std::string header_text;
  std::string data;
  // Wins over the other fields when it is not empty.
  std::string raw;
};

// Each test gets its own instance and so its own directory. The usual path is image(), an optional
// edit, write(), an optional change to the record, and then bind(), which returns the failure text
// or an empty string.
class BindExternalWeightsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "model.safetensors"; }

  // Writes the image as model.safetensors and returns the record of what was written.
  json write(const FileImage& image) {
    if (!image.raw.empty()) {
      // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
      // before weights_record reads the file below.
      std::ofstream(file(), std::ios::binary | std::ios::trunc) << image.raw;
    } else {
      omb::test::write_safetensors(
          file(), image.header_text.empty() ? image.header.dump() : image.header_text, image.data);
    }
    // The record is made after writing, from the file as it now is. Size and digest therefore
    // agree even with a tampered image, and a case reaches the check it is aimed at instead of
    // stopping at the size or checksum.
    return omb::test::weights_record(file(), image.header);
  }

  static FileImage image() {
    const omb::test::Safetensors contents = omb::test::make_safetensors(parameters());
    return FileImage{contents.header, "", contents.data, ""};
  }

  std::string bind(torch::jit::Module& module, const json& record) {
    c10::NoGradGuard no_grad;
    // The module is changed through the reference, also when the call fails part way. The file
    // name in the record is resolved against the test's directory.
    return failure_of([&] { bind_external_weights(module, record, dir_.path()); });
  }

  TempDir dir_;
};

TEST_F(BindExternalWeightsTest, BindsEveryParameterInPlace) {
  torch::jit::Module module = placeholders();
  // This handle is taken before binding so that the identity check at the end can tell filling the
  // existing tensor from replacing the attribute with a new one.
  const at::Tensor norm_before = module.attr("norm").toTensor();
  ASSERT_EQ(bind(module, write(image())), "");
  for (const NamedTensor& expected : parameters()) {
    // Without this flag a parameter absent from the module would skip the comparisons and the test
    // would pass without having looked at it.
    bool found = false;
    for (const auto& parameter : module.named_parameters()) {
      if (parameter.name != expected.name) continue;
      found = true;
      EXPECT_TRUE(at::equal(parameter.value, expected.value)) << expected.name;
      EXPECT_TRUE(parameter.value.is_contiguous());
      EXPECT_TRUE(parameter.value.device().is_cpu());
    }
    EXPECT_TRUE(found) << expected.name;
  }
  // The very parameter object the graph refers to now holds the data.
  EXPECT_TRUE(norm_before.is_same(module.attr("norm").toTensor()));
  // Multiplying ones by norm must give norm back, -1, 0, 1, which shows that the compiled code
  // reads the bound data and not an earlier constant.
  EXPECT_TRUE(at::equal(module.forward({at::ones({3})}).toTensor(), parameters()[2].value));
}

TEST_F(BindExternalWeightsTest, FileAndLayoutChecks) {
  const char* kUnsafe = "unsafe tensor path";
  const char* kEscapes = "tensor file escapes directory";
  const char* kSize = "tensor byte size mismatch";
  const char* kSchema = "tensor schema mismatch";
  const char* kOffsets = "tensor offsets";
  const char* kShape = "invalid tensor shape";
  const char* kLayout = "tensor layout mismatch";
  const char* kParameter = "tensor parameter mismatch";
  const char* kChecksum = "tensor checksum mismatch";
  using Edit = std::function<void(FileImage&)>;
  using Patch = std::function<void(json& record, const fs::path& dir)>;
  const Edit keep = [](FileImage&) {};
  const Patch same = [](json&, const fs::path&) {};
  // Takes json and not a string, so that the case with the number 7 can use it as well.
  const auto named = [](json name) { return [name](json& r, const fs::path&) { r["file"] = name; }; };
  // Adds or replaces one header entry before the file is written, so the file and the record both
  // carry the change and the schema comparison passes.
  const auto entry = [](const char* name, json value) {
    return [name, value](FileImage& f) { f.header[name] = value; };
  };
  // An edit runs before the file and its record are made, so both agree on it. A patch runs
  // afterwards and makes the record disagree with the file, or changes the file behind the
  // record's back.
  struct Case {
    const char* name;
    Edit edit;
    Patch patch;
    std::string expected;  // empty: binds; otherwise a substring of the failure
  };
  // Several limits are pinned from both sides. A shape of 100000 x 100000 is exactly 10^10
  // elements, passes the shape check and fails later on its empty byte range; 100001 x 100000 is
  // 10000100000 elements and already fails as a shape. Likewise the raw header announces 0x64 =
  // 100 bytes while two follow.
  const Case cases[] = {
      {"untouched", keep, same, ""},
      {"parent reference", keep, named("../model.safetensors"), kUnsafe},
      {"subdirectory", keep, named("sub/model.safetensors"), kUnsafe},
      {"absolute path", keep, named("/tmp/model.safetensors"), kUnsafe},
      {"other extension", keep, named("model.bin"), kUnsafe},
      {"only the extension", keep, named(".safetensors"), kUnsafe},
      {"empty name", keep, named(""), kUnsafe},
      {"name not a string", keep, named(7), kUnsafe},
      {"symbolic link to the file", keep, [](json& r, const fs::path& dir) {
         // The link's target is the valid file in the same directory, so the refusal is about the
         // link itself and not about where it leads.
         fs::create_symlink(dir / "model.safetensors", dir / "link.safetensors");
         r["file"] = "link.safetensors";
       }, kEscapes},
      {"missing file", keep, named("absent.safetensors"), kEscapes},
      {"directory", keep, [](json& r, const fs::path& dir) {
         // The name has the accepted extension and passes the name check, so it is the kind of the
         // entry on disk that is refused.
         fs::create_directory(dir / "folder.safetensors");
         r["file"] = "folder.safetensors";
       }, kEscapes},
      {"size one more", keep, [](json& r, const fs::path&) { r["bytes"] = r["bytes"].get<int>() + 1; }, kSize},
      {"size below 8", keep, [](json& r, const fs::path&) { r["bytes"] = 7; }, kSize},
      {"size above the limit", keep, [](json& r, const fs::path&) { r["bytes"] = 20000000001ull; }, kSize},
      {"negative size", keep, [](json& r, const fs::path&) { r["bytes"] = -1; }, kSize},
      {"truncated file", keep, [](json& r, const fs::path& dir) {
         // The record keeps the old size while the file loses its last byte, the reverse of the
         // case in which the record claims one byte more.
         fs::resize_file(dir / "model.safetensors", r["bytes"].get<std::uint64_t>() - 1);
       }, kSize},
      {"header longer than the file", [](FileImage& f) { f.raw = std::string("\x64\0\0\0\0\0\0\0{}", 10); },
       same, "invalid tensor header"},
      {"header not JSON", [](FileImage& f) { f.header_text = "{not json}"; }, same, "parse_error"},
      {"comment in the header", [](FileImage& f) { f.header_text = "/* weights */" + f.header.dump(); },
       same, "parse_error"},
      {"empty header", [](FileImage& f) { f.raw = std::string(8, '\0') + f.data; },
       same, "parse_error"},
      {"keys in another order", [](FileImage& f) {
         // Iterating the json object gives sorted keys, norm, proj.bias, proj.weight, and the loop
         // writes them in reverse. The comma depends on the text being longer than its opening
         // brace. The header must still equal the record, because objects compare by key and not
         // by position.
         std::string text = "{";
         std::vector<std::string> keys;
         for (const auto& item : f.header.items()) keys.push_back(item.key());
         for (auto k = keys.rbegin(); k != keys.rend(); ++k)
           text += (text.size() > 1 ? "," : "") + json(*k).dump() + ":" + f.header[*k].dump();
         f.header_text = text + "}";
       }, same, ""},
      {"record differs in one shape number", keep,
       [](json& r, const fs::path&) { r["tensors"]["proj.weight"]["shape"][0] = 5; }, kSchema},
      {"record tensors not an object", keep,
       [](json& r, const fs::path&) { r["tensors"] = json::array(); }, kSchema},
      {"parameter missing from the header", [](FileImage& f) { f.header.erase("norm"); }, same,
       "missing tensor parameter"},
      {"unused entry is read and dropped", [](FileImage& f) {
         // The entry starts at 68, where norm ends, and two float32 values need 8 bytes, so [68,
         // 76) together with the 8 appended bytes keeps the layout free of gaps.
         f.header["unused"] = {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {68, 76}}};
         f.data += std::string(8, '\x7f');
       }, same, ""},
      {"three offsets", entry("norm", {{"dtype", "F32"}, {"shape", {3}}, {"data_offsets", {56, 68, 68}}}),
       same, kOffsets},
      {"negative offset", entry("norm", {{"dtype", "F32"}, {"shape", {3}}, {"data_offsets", {-56, 68}}}),
       same, kOffsets},
      {"fractional offset", entry("norm", {{"dtype", "F32"}, {"shape", {3}}, {"data_offsets", {56.5, 68}}}),
       same, kOffsets},
      {"metadata entry", entry("__metadata__", {{"format", "pt"}}), same, "out_of_range"},
      {"unsupported dtype", entry("norm", {{"dtype", "I8"}, {"shape", {12}}, {"data_offsets", {56, 68}}}),
       same, "unsupported tensor dtype"},
      {"negative dimension", entry("norm", {{"dtype", "F32"}, {"shape", {-3}}, {"data_offsets", {56, 68}}}),
       same, kShape},
      {"fractional dimension", entry("norm", {{"dtype", "F32"}, {"shape", {3.0}}, {"data_offsets", {56, 68}}}),
       same, kShape},
      {"exactly 10^10 elements", entry("huge", {{"dtype", "F16"}, {"shape", {100000, 100000}},
                                                {"data_offsets", {68, 68}}}), same, kLayout},
      {"one row more", entry("huge", {{"dtype", "F16"}, {"shape", {100001, 100000}},
                                      {"data_offsets", {68, 68}}}), same, kShape},
      {"zero dimension before huge ones",
       entry("empty", {{"dtype", "F32"}, {"shape", {0, 100000000000, 100000000000}},
                       {"data_offsets", {68, 68}}}), same, ""},
      {"gap of one byte", [](FileImage& f) {
         // The range stays 12 bytes long and one byte is appended, so norm still fits in the
         // 69-byte block and the hole at byte 56 is what remains to be refused.
         f.header["norm"]["data_offsets"] = {57, 69};
         f.data += '\0';
       }, same, kLayout},
      {"overlap of one byte", [](FileImage& f) { f.header["norm"]["data_offsets"] = {55, 67}; }, same,
       kLayout},
      {"entry past the data block", entry("tail", {{"dtype", "F32"}, {"shape", {1}},
                                                   {"data_offsets", {68, 72}}}), same, kLayout},
      {"entry of the wrong length", entry("norm", {{"dtype", "F32"}, {"shape", {2}},
                                                   {"data_offsets", {56, 68}}}), same, kLayout},
      {"trailing byte", [](FileImage& f) { f.data += '\0'; }, same, "unexpected tensor payload"},
      {"placeholder of another dtype",
       entry("norm", {{"dtype", "F16"}, {"shape", {6}}, {"data_offsets", {56, 68}}}), same, kParameter},
      {"wrong digest", keep, [](json& r, const fs::path&) {
         // Swapping the first digit between 0 and 1 always changes it and keeps the digest at its
         // length and in hexadecimal.
         std::string digest = r["sha256"];
         digest[0] = digest[0] == '0' ? '1' : '0';
         r["sha256"] = digest;
       }, kChecksum},
      {"upper-case digest", keep, [](json& r, const fs::path&) {
         // The digest denotes the same value in capitals, yet it is refused: the comparison is by
         // exact text.
         std::string digest = r["sha256"];
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r["sha256"] = digest;
       }, kChecksum},
      {"one data byte changed", keep, [](json& r, const fs::path& dir) {
         // Opening for reading as well as writing keeps the existing contents; writing alone would
         // truncate the file. The last byte belongs to norm's final 1.0f, whose top byte is 0x3f,
         // so 0x55 is a real change. The size stays the same, which leaves the digest to notice
         // it.
         std::fstream io(dir / "model.safetensors", std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(-1, std::ios::end);
         io.put('\x55');
         (void)r;
       }, kChecksum},
  };
  for (const Case& c : cases) {
    // Links and folders made by an earlier case's patch must not be there for the next one.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    FileImage file_image = image();
    c.edit(file_image);
    json record = write(file_image);
    // Patches come after the write because some of them alter the file on disk, which has to exist
    // by then.
    c.patch(record, dir_.path());
    // A fresh module for each case: a bind can fill parameters, even one that fails at the digest,
    // and filled placeholders are refused.
    torch::jit::Module module = placeholders();
    const std::string failure = bind(module, record);
    // Success needs an exact comparison, since every string contains the empty string and
    // HasSubstr would accept any failure.
    if (c.expected.empty()) {
      EXPECT_EQ(failure, "") << c.name;
    } else {
      EXPECT_THAT(failure, HasSubstr(c.expected)) << c.name;
    }
  }
}

TEST_F(BindExternalWeightsTest, HeaderLengthLimit) {
  // A header of exactly 16 MiB is read (and here fails later, on its missing parameters); one byte
  // more is refused before it is read.
  for (const std::uint64_t length : {std::uint64_t(16) << 20, (std::uint64_t(16) << 20) + 1}) {
    // JSON allows leading spaces, so the padding gives a valid header of exactly the wanted length
    // that holds no entries.
    const std::string header_text = std::string(length - 2, ' ') + "{}";
    omb::test::write_safetensors(file(), header_text, "");
    // An empty object matches the parsed header, so the schema comparison passes and the shorter
    // file gets as far as looking up its parameters.
    const json record = omb::test::weights_record(file(), json::object());
    torch::jit::Module module = placeholders();
    EXPECT_EQ(bind(module, record),
              length == (16u << 20) ? "missing tensor parameter" : "invalid tensor header");
  }
}

TEST_F(BindExternalWeightsTest, HeaderNestedDeeperThanAnyHeaderIsRefused) {
  // The same million nested arrays in the file's header and in the record: comparing them would
  // recurse once per level and overflow the stack.
  const std::size_t depth = 1000000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  const std::string header_text = "{\"norm\":" + nested + "}";
  omb::test::write_safetensors(file(), header_text, "");
  json record = omb::test::weights_record(file(), json::object());
  // The parsed value is moved into the record. Copying it would recurse once per level in the test
  // itself.
  record["tensors"] = json::parse(header_text);
  torch::jit::Module module = placeholders();
  EXPECT_EQ(bind(module, record), "invalid tensor header");

  // Sixteen levels inside the header object are parsed and then compared as usual; seventeen are not.
  for (const int levels : {16, 17}) {
    const std::string text = "{\"norm\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    omb::test::write_safetensors(file(), text, "");
    // The record's empty tensors object differs from the header on purpose: a schema mismatch is
    // the sign that sixteen levels were parsed and compared.
    const json shallow = omb::test::weights_record(file(), json::object());
    torch::jit::Module again = placeholders();
    EXPECT_EQ(bind(again, shallow), levels == 16 ? "tensor schema mismatch" : "invalid tensor header");
  }
}

TEST_F(BindExternalWeightsTest, PlaceholdersMustBeEmpty) {
  // The names, dtypes and weights file are the valid ones; the one difference is that the
  // parameters already hold data.
  torch::jit::Module embedded = omb::test::make_module(
      "Net", "def forward(self, x: Tensor) -> Tensor:\n  return x\n", parameters(), false);
  EXPECT_EQ(bind(embedded, write(image())), "tensor parameter mismatch");
}

TEST_F(BindExternalWeightsTest, ParametersFilledBeforeTheDigestFailure) {
  json record = write(image());
  // A digest of the right length but the wrong value, so the failure comes from comparing it with
  // that of the bytes read.
  record["sha256"] = std::string(64, '0');
  torch::jit::Module module = placeholders();
  EXPECT_EQ(bind(module, record), "tensor checksum mismatch");
  // The data is already in place when the digest is refused, so a module whose binding failed
  // cannot be taken for an untouched one.
  EXPECT_TRUE(at::equal(module.attr("norm").toTensor(), parameters()[2].value));
}

TEST_F(BindExternalWeightsTest, ModelSizedPlaceholderTakesTheEntryShape) {
  const at::Tensor big = at::randn({2560, 2560}).to(at::kBFloat16);
  const std::vector<NamedTensor> params = {{"weight", big}};
  const omb::test::Safetensors contents = omb::test::make_safetensors(params);
  torch::jit::Module module = omb::test::make_module(
      "Net", "def forward(self, x: Tensor) -> Tensor:\n  return x\n", params, true);
  // The placeholder is one dimension of length zero and says nothing of the real shape; that has
  // to come from the file's entry. What it does carry is the dtype, checked below.
  ASSERT_EQ(module.attr("weight").toTensor().sizes(), (std::vector<std::int64_t>{0}));
  const json record = write(FileImage{contents.header, "", contents.data, ""});
  EXPECT_EQ(bind(module, record), "");
  EXPECT_EQ(module.attr("weight").toTensor().sizes(), (std::vector<std::int64_t>{2560, 2560}));
  EXPECT_TRUE(at::equal(module.attr("weight").toTensor(), big));

  // The same placeholder against an F32 entry of that shape is refused.
  const omb::test::Safetensors f32 = omb::test::make_safetensors({{"weight", big.to(at::kFloat)}});
  torch::jit::Module again = omb::test::make_module(
      "Net", "def forward(self, x: Tensor) -> Tensor:\n  return x\n", params, true);
  EXPECT_EQ(bind(again, write(FileImage{f32.header, "", f32.data, ""})), "tensor parameter mismatch");

  // A cancel flag that is set stops the binding at its first chunk.
  const json bf16_record = write(FileImage{contents.header, "", contents.data, ""});
  std::atomic<bool> cancel{true};
  // Declared after the flag it points to, so it is destroyed first and the flag outlives its use.
  streaming::CancelFlagScope scope(&cancel);
  torch::jit::Module cancelled = omb::test::make_module(
      "Net", "def forward(self, x: Tensor) -> Tensor:\n  return x\n", params, true);
  EXPECT_EQ(bind(cancelled, bf16_record), "cancelled");
  // The stop comes before the placeholder has been given its shape, unlike a digest failure, which
  // leaves the parameters filled.
  EXPECT_EQ(cancelled.attr("weight").toTensor().numel(), 0);
}

TEST_F(BindExternalWeightsTest, MissingDirectoryIsTheFilesystemError) {
  torch::jit::Module module = placeholders();
  c10::NoGradGuard no_grad;
  // Calls the function directly because the bind helper always passes the existing directory and
  // turns exceptions into text, while here the type of the exception is what matters.
  EXPECT_THROW(bind_external_weights(module, write(image()), dir_ / "absent"), fs::filesystem_error);
}

}  // namespace
}  // namespace omb::torch_backend
