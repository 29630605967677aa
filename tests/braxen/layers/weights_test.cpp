// The Braxen checkpoint store on generated checkpoints: identity, key translation, ConvRot layer
// checks, header and entry limits, dtypes, caching, its standard-error lines, and a file that is
// cut short while tensors from it are in use.
#include "native/braxen/layers/weights.h"

#include "native/braxen/layers/weight_slice.h"
#include "native/platform/mps.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/failure.h"
#include "tests/support/temp_dir.h"

#include <ATen/Parallel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

namespace bx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using omb::test::CheckpointSpec;
using omb::test::failure_of;
using omb::test::Fill;
using omb::test::Sharing;
using omb::test::TempDir;
using omb::test::tensor_spec;
using omb::test::TensorSpec;
using ::testing::HasSubstr;

// Some tests compare these messages whole and others as substrings, so a change of wording in the
// store has to be repeated here to the letter.
constexpr const char* kIncompatibleCheckpoint = "Incompatible Braxen checkpoint / Braxen 权重不兼容";
constexpr const char* kIncompatibleConvRot = "Incompatible ConvRot tensor / ConvRot 张量不兼容";
constexpr const char* kInvalidConvRotMetadata = "Invalid ConvRot metadata / ConvRot 元数据无效";
constexpr const char* kIncomplete = "Incomplete ConvRot weights / ConvRot 权重不完整";
constexpr const char* kDuplicate = "Duplicate Braxen tensor / Braxen 张量重复";
constexpr const char* kInvalidHeader = "Invalid header / 文件头无效";
constexpr const char* kInvalidOffsets = "Invalid offsets / 偏移无效";
constexpr const char* kInvalidDimensions = "Invalid weight dimensions / 权重尺寸无效";
constexpr const char* kLengthMismatch = "Tensor length mismatch / 张量长度不符";

// The smallest Wan the checks accept (hidden 512 in 4 heads, FFN 512), every large payload shared.
CheckpointSpec small_wan(BraxCheckpoint kind = BraxCheckpoint::WanX4) {
  // The widths still have to satisfy the ConvRot layer checks exercised below: 512 is a multiple
  // of 128 for the rows and of 256 for the columns.
  omb::test::WanOptions options;
  options.dims = WanDims{512, 4, 512};
  options.text_dim = 64;
  options.prompt_tokens = 4;
  options.lq_channels = 32;
  options.sharing = Sharing::ByDtype;
  return omb::test::wan_checkpoint(kind, options);
}

TensorSpec metadata_entry(const std::string& name, const std::string& text) {
  // The shape is the byte count of the text, so the entry's length and its payload agree and a
  // test that uses this reaches the check of the text itself.
  TensorSpec t = tensor_spec(name, "U8", {static_cast<std::int64_t>(text.size())});
  t.raw = text;
  return t;
}

// Sets the stored shape of an entry, giving it a payload of its own first.
void reshape(CheckpointSpec& spec, const std::string& name, std::vector<std::int64_t> shape) {
  // This also turns the values to zero, so a case built on it can speak about shapes and types but
  // not about values. The entry has to exist already.
  spec.zero(name);
  spec.at(name).shape = std::move(shape);
}

// Writes a file of exactly these bytes: the 8-byte little-endian `length`, `header`, `data`.
void write_raw(const fs::path& path, std::uint64_t length, const std::string& header,
               const std::string& data = "") {
  // The length is written as given and is not compared with the header, which lets a test state a
  // false one. A length of 513, for example, becomes the bytes 01 02 followed by six zeros.
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // a test opens it. Truncation drops what an earlier step of the same test wrote.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes << header << data;
}
// The honest form: the stated length is the header's own size.
void write_raw(const fs::path& path, const std::string& header, const std::string& data = "") {
  write_raw(path, header.size(), header, data);
}

// Each test gets a fresh fixture and with it a directory of its own. Within a test file() is the
// same path throughout, so a second write replaces the first; a store opened earlier should be
// finished with by then.
class WeightsTest : public ::testing::Test {
 protected:
  void SetUp() override { at::set_num_threads(2); }

  fs::path file() const { return dir_ / "model.safetensors"; }

  // TensorOps are allowed here, so a Wan kind may choose the INT8 path and print its backend line.
  // Tests that open a Wan kind therefore capture stderr around the store's whole life. With
  // keep_dtypes the dtype argument has no effect on what get returns.
  std::unique_ptr<Weights> open(BraxCheckpoint kind, bool keep_dtypes = false,
                                c10::ScalarType dtype = c10::ScalarType::BFloat16) const {
    return std::make_unique<Weights>(file().string(), omb::platform::mps::device(), dtype, keep_dtypes,
                                     kind, /*allow_tensorops=*/true);
  }
  // The message of opening the file as `kind` ("" when it opens), with its lines on stderr dropped.
  std::string open_failure(BraxCheckpoint kind) const {
    // The store made inside the lambda is destroyed there too, so a line printed by its destructor
    // also falls within the capture. GoogleTest permits one stderr capture at a time: a caller
    // must not have one running.
    testing::internal::CaptureStderr();
    const std::string message = failure_of([&] { open(kind); });
    testing::internal::GetCapturedStderr();
    return message;
  }

  TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// Malformed checkpoints, checked when the store is built.

struct MalformedCase {
  const char* label;
  BraxCheckpoint kind;
  std::function<void(CheckpointSpec&)> edit;  // applied to small_wan(WanX4) or a Flash x4 file
  const char* message;                        // substring of the failure; "" when it must open
};

// Lets GoogleTest print a failing parameter by its label in place of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const MalformedCase& c) { return os << c.label; }

class MalformedCheckpointTest : public WeightsTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedCheckpointTest, FailsWithItsMessage) {
  const MalformedCase& c = GetParam();
  // The base file depends on the family alone and is an x4 file in both, whatever c.kind says.
  // Opening it as an x2 kind with an empty edit is how the identity mismatch cases work.
  CheckpointSpec spec = is_wan_checkpoint(c.kind) ? small_wan(BraxCheckpoint::WanX4)
                                                  : omb::test::flash_checkpoint(BraxCheckpoint::FlashX4);
  c.edit(spec);
  omb::test::write_checkpoint(file(), spec);
  const std::string message = open_failure(c.kind);
  // An empty expectation is compared for equality, because each string contains the empty one and
  // HasSubstr would pass on any failure.
  if (*c.message == '\0')
    EXPECT_EQ(message, "");
  else
    EXPECT_THAT(message, HasSubstr(c.message));
}

// This is the name in the file. The store serves the layer as blocks.4.attn1.to_q, but the edits
// below work on the spec and so use stored names.
const std::string kQ = "blocks.4.self_attn.q";  // a stored ConvRot layer
// The text is 67 bytes long. The two length cases below pad it with 445 and 446 spaces, which JSON
// permits after a value, to land on exactly 512 and 513 bytes.
const std::string kMeta = R"({"format":"int8_tensorwise","convrot":true,"convrot_groupsize":256})";

// An edit that replaces the metadata of the layer kQ with `text`.
std::function<void(CheckpointSpec&)> layer_metadata(const std::string& text) {
  // The text is captured by value because the edit runs long after this function has returned.
  return [text](CheckpointSpec& s) { s.add(metadata_entry(kQ + ".comfy_quant", text)); };
}

// Each case breaks one rule and keeps the rest of the file consistent, so the message shows which
// check fired. Cases with an empty message mark the accepted side of a boundary. A missing factor
// is accepted for Wan x4 with its format string, but not for Wan x2 or Flash x4.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedCheckpointTest,
    ::testing::Values(
        MalformedCase{"valid_wan", BraxCheckpoint::WanX4, [](CheckpointSpec&) {}, ""},
        MalformedCase{"valid_flash", BraxCheckpoint::FlashX4, [](CheckpointSpec&) {}, ""},
        // Identity.
        MalformedCase{"wan_x4_as_x2", BraxCheckpoint::WanX2, [](CheckpointSpec&) {}, kIncompatibleCheckpoint},
        MalformedCase{"flash_x4_as_x2", BraxCheckpoint::FlashX2, [](CheckpointSpec&) {}, kIncompatibleCheckpoint},
        MalformedCase{"wan_x4_without_factor", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { s.metadata = omb::test::braxen_metadata("pelrin-wan-v1", -1); }, ""},
        MalformedCase{"wan_x2_without_factor", BraxCheckpoint::WanX2,
                      [](CheckpointSpec& s) { s.metadata = omb::test::braxen_metadata("braxen-wan-x2-v1", -1); },
                      kIncompatibleCheckpoint},
        MalformedCase{"flash_x4_without_factor", BraxCheckpoint::FlashX4,
                      [](CheckpointSpec& s) { s.metadata = omb::test::braxen_metadata("pelrin-flash-v1", -1); },
                      kIncompatibleCheckpoint},
        MalformedCase{"wan_x4_factor_2", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { s.metadata = omb::test::braxen_metadata("pelrin-wan-v1", 2); },
                      kIncompatibleCheckpoint},
        // Factors no int holds name no kind (converting them would wrap to 4 or be undefined).
        MalformedCase{"factor_wrapping_to_4", BraxCheckpoint::FlashX4,
                      [](CheckpointSpec& s) {
                        // The factor is 2^32 + 4, whose low 32 bits are 4. Reading it as a 32-bit
                        // int before the comparison would accept the file as x4.
                        s.metadata = {{"config", R"({"format":"pelrin-flash-v1","upscale_factor":4294967300})"}};
                      },
                      kIncompatibleCheckpoint},
        MalformedCase{"factor_1e300", BraxCheckpoint::FlashX4,
                      [](CheckpointSpec& s) {
                        s.metadata = {{"config", R"({"format":"pelrin-flash-v1","upscale_factor":1e300})"}};
                      },
                      kIncompatibleCheckpoint},
        MalformedCase{"factor_4_as_float", BraxCheckpoint::FlashX4,
                      [](CheckpointSpec& s) {
                        // The JSON library keeps 4.0 as a floating number, distinct from the
                        // integer 4. The file must open all the same, so the factor is compared by
                        // value and not by JSON type.
                        s.metadata = {{"config", R"({"format":"pelrin-flash-v1","upscale_factor":4.0})"}};
                      },
                      ""},
        MalformedCase{"format_not_a_string", BraxCheckpoint::FlashX4,
                      [](CheckpointSpec& s) { s.metadata = {{"config", R"({"format":4,"upscale_factor":4})"}}; },
                      kIncompatibleCheckpoint},
        MalformedCase{"config_nested_too_deep", BraxCheckpoint::FlashX4,
                      [](CheckpointSpec& s) {
                        // The brackets are balanced, so depth is the one thing wrong with the
                        // syntax. The expected result is the identity message and not a parse
                        // error or an exhausted stack.
                        s.metadata = {{"config", std::string(100000, '[') + std::string(100000, ']')}};
                      },
                      kIncompatibleCheckpoint},
        // ConvRot layers.
        MalformedCase{"299_layers", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { s.remove("blocks.29.ffn.2.comfy_quant"); }, kIncomplete},
        MalformedCase{"301_layers", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) {
                        // A complete layer that would pass the checks of a single one: 128 rows,
                        // 512 columns, float32 scales of shape [128, 1] and a BF16 bias. What is
                        // refused is the total. A Wan file has 30 blocks of ten layers (four
                        // projections in each of two attentions and two in the feed-forward), 300
                        // in all.
                        s.add(tensor_spec("extra.weight", "I8", {128, 512}, Fill::hash(127)));
                        s.add(tensor_spec("extra.weight_scale", "F32", {128, 1}, Fill::constant(0.01)));
                        s.add(tensor_spec("extra.bias", "BF16", {128}));
                        s.add(metadata_entry("extra.comfy_quant", kMeta));
                      },
                      kIncomplete},
        MalformedCase{"stored_and_runtime_name", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) {
                        // The file already holds blocks.0.ffn.0.weight, which translates to this
                        // very name, so two entries would claim one runtime name. The check must
                        // not depend on which of them comes first in the header.
                        s.add(tensor_spec("blocks.0.ffn.net.0.proj.weight", "BF16", {4}));
                      },
                      kDuplicate},
        MalformedCase{"metadata_512_bytes", BraxCheckpoint::WanX4,
                      layer_metadata(kMeta + std::string(512 - kMeta.size(), ' ')),
                      ""},
        MalformedCase{"metadata_513_bytes", BraxCheckpoint::WanX4,
                      layer_metadata(kMeta + std::string(513 - kMeta.size(), ' ')),
                      kInvalidConvRotMetadata},
        MalformedCase{"metadata_not_u8", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { s.at(kQ + ".comfy_quant").dtype = "I8"; }, kInvalidConvRotMetadata},
        MalformedCase{"metadata_offsets_outside", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { s.at(kQ + ".comfy_quant").shape = {100000000}; }, kLengthMismatch},
        MalformedCase{"groupsize_128", BraxCheckpoint::WanX4,
                      layer_metadata(R"({"format":"int8_tensorwise","convrot":true,"convrot_groupsize":128})"),
                      kIncompatibleConvRot},
        MalformedCase{"format_rowwise", BraxCheckpoint::WanX4,
                      layer_metadata(R"({"format":"int8_rowwise","convrot":true,"convrot_groupsize":256})"),
                      kIncompatibleConvRot},
        MalformedCase{"convrot_false", BraxCheckpoint::WanX4,
                      layer_metadata(R"({"format":"int8_tensorwise","convrot":false,"convrot_groupsize":256})"),
                      kIncompatibleConvRot},
        MalformedCase{"metadata_empty_object", BraxCheckpoint::WanX4,
                      layer_metadata("{}"),
                      kIncompatibleConvRot},
        MalformedCase{"metadata_an_array", BraxCheckpoint::WanX4,
                      layer_metadata("[256]"),
                      kIncompatibleConvRot},
        MalformedCase{"metadata_nested_too_deep", BraxCheckpoint::WanX4,
                      layer_metadata(std::string(200, '[') + std::string(200, ']')),
                      kInvalidConvRotMetadata},
        MalformedCase{"missing_weight_scale", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { s.remove("blocks.5.cross_attn.k.weight_scale"); },
                      kIncompatibleConvRot},
        MalformedCase{"missing_weight", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { s.remove("blocks.6.ffn.2.weight"); }, kIncompatibleConvRot},
        MalformedCase{"missing_bias", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { s.remove("blocks.7.self_attn.o.bias"); }, kIncompatibleConvRot},
        MalformedCase{"weight_not_i8", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { s.at(kQ + ".weight").dtype = "U8"; }, kIncompatibleConvRot},
        MalformedCase{"weight_cols_1000", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { reshape(s, kQ + ".weight", {512, 1000}); }, kIncompatibleConvRot},
        MalformedCase{"weight_rows_not_128", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) {
                        // 500 is not a multiple of 128 (3 * 128 = 384, 4 * 128 = 512). Scales and
                        // bias follow the new row count, so that the row rule is what fails and
                        // not a disagreement between the three tensors.
                        reshape(s, kQ + ".weight", {500, 512});
                        reshape(s, kQ + ".weight_scale", {500, 1});
                        reshape(s, kQ + ".bias", {500});
                      },
                      kIncompatibleConvRot},
        MalformedCase{"weight_three_dims", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { reshape(s, kQ + ".weight", {512, 512, 1}); }, kIncompatibleConvRot},
        MalformedCase{"other_rows_pass", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) {
                        // 1024 is 8 * 128 rows and 4 * 256 columns, and the three tensors agree.
                        // The file opens although the model is 512 wide: the layer check tests
                        // multiples and agreement, not the model's width.
                        reshape(s, kQ + ".weight", {1024, 1024});
                        reshape(s, kQ + ".weight_scale", {1024, 1});
                        reshape(s, kQ + ".bias", {1024});
                      },
                      ""},
        MalformedCase{"scale_shape_flat", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { reshape(s, kQ + ".weight_scale", {512}); }, kIncompatibleConvRot},
        MalformedCase{"scale_bf16", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) {
                        // The shape set here is the one the entry already had; the call is made
                        // for the fresh payload after the change of type. 512 BF16 values take
                        // 1024 bytes where float32 took 2048, and the case is about the type, not
                        // a length mismatch.
                        s.at(kQ + ".weight_scale").dtype = "BF16";
                        reshape(s, kQ + ".weight_scale", {512, 1});
                      },
                      kIncompatibleConvRot},
        MalformedCase{"bias_f32", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { s.at(kQ + ".bias").dtype = "F32"; }, kIncompatibleConvRot},
        MalformedCase{"bias_rows_differ", BraxCheckpoint::WanX4,
                      [](CheckpointSpec& s) { reshape(s, kQ + ".bias", {256}); }, kIncompatibleConvRot}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.label); });

TEST_F(WeightsTest, JsonStructureErrorsComeFromTheJsonLibrary) {
  CheckpointSpec spec = omb::test::flash_checkpoint(BraxCheckpoint::FlashX2);
  // Without file metadata the search for the configuration fails as a missing key. The generic
  // kind opens the same file because it never looks for one.
  spec.metadata = nullptr;
  omb::test::write_checkpoint(file(), spec);
  // The tests here name the exception's class, which open_failure cannot do since it returns the
  // message alone. The classes of the JSON library are siblings, so each expectation excludes the
  // others.
  EXPECT_THROW(open(BraxCheckpoint::FlashX2), json::out_of_range);
  EXPECT_EQ(open_failure(BraxCheckpoint::Generic), "");  // no identity asked, none needed

  // The configuration has to be a string that itself contains JSON. A number in its place fails on
  // the type, before any parsing.
  spec.metadata = {{"config", 5}};
  omb::test::write_checkpoint(file(), spec);
  EXPECT_THROW(open(BraxCheckpoint::FlashX2), json::type_error);

  // A string this time, but not valid JSON, so the inner parse is what throws. Contrast the deeply
  // nested configuration above, which ends in the store's own message.
  spec.metadata = {{"config", "{format"}};
  omb::test::write_checkpoint(file(), spec);
  EXPECT_THROW(open(BraxCheckpoint::FlashX2), json::parse_error);

  CheckpointSpec wan = small_wan();
  // The file's identity is valid here, so opening gets as far as the layer's metadata before the
  // parse fails. Stderr is captured by hand because a Wan kind may print while it opens.
  wan.add(metadata_entry(kQ + ".comfy_quant", "{\"format\""));
  omb::test::write_checkpoint(file(), wan);
  testing::internal::CaptureStderr();
  EXPECT_THROW(open(BraxCheckpoint::WanX4), json::parse_error);
  testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------------------------
// The file and its header.

TEST_F(WeightsTest, RefusesFilesAndHeadersThatCannotHoldACheckpoint) {
  const std::string missing = (dir_ / "absent.safetensors").string();
  // The constructor is called directly because the fixture's open() is tied to file(). The path is
  // part of the message and is compared with it.
  EXPECT_EQ(failure_of([&] { Weights(missing, omb::platform::mps::device(), at::kBFloat16, false,
                                     BraxCheckpoint::Generic, false); }),
            "Cannot open weights / 无法打开权重: " + missing);

  // Seven bytes, one fewer than the length field needs. The empty file below is the other end of
  // the same check.
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << "1234567";
  EXPECT_EQ(open_failure(BraxCheckpoint::Generic), "Invalid tensor file / 张量文件无效");
  std::ofstream(file(), std::ios::binary | std::ios::trunc);
  EXPECT_EQ(open_failure(BraxCheckpoint::Generic), "Invalid tensor file / 张量文件无效");

  write_raw(file(), 3, "{}");  // one byte more than the file holds
  EXPECT_EQ(open_failure(BraxCheckpoint::Generic), kInvalidHeader);
  write_raw(file(), 2, "{}");  // a header that ends the file: an empty data block
  EXPECT_EQ(open_failure(BraxCheckpoint::Generic), "");
  // Length 0 is within the file, so the length check passes and the parser is left with an empty
  // text.
  write_raw(file(), 0, "");    // an empty header is no JSON
  EXPECT_THROW(open(BraxCheckpoint::Generic), json::parse_error);
  // Some JSON parsers can be told to skip comments; the store's must refuse them.
  write_raw(file(), "{/* note */}");
  EXPECT_THROW(open(BraxCheckpoint::Generic), json::parse_error);
}

TEST_F(WeightsTest, BoundsTheHeaderLengthAndNesting) {
  // A header length above 16 MiB is refused before anything is read (sparse file, nothing written).
  const std::uint64_t big = (16ull << 20) + 1;
  // The file at first holds ten bytes. Resizing it to the stated length plus the eight of the
  // length field makes that length fit, so the refusal can come from the limit alone: 16777217
  // bytes against 16777216.
  write_raw(file(), big, "{}");
  fs::resize_file(file(), big + 8);
  EXPECT_EQ(open_failure(BraxCheckpoint::Generic), kInvalidHeader);

  // 16 levels inside the header's value parse; deeper ones would make every comparison recurse.
  const auto nested = [](int levels) {
    // The object counts as the first level and the arrays make up the rest: nested(3) is
    // {"a":[[]]}.
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  write_raw(file(), nested(16));
  EXPECT_EQ(open_failure(BraxCheckpoint::Generic), "");
  // Sixteen levels pass and eighteen fail; nothing is claimed here about seventeen. The last case
  // is deep enough that a parser recursing once per level could exhaust the stack before it
  // reported anything.
  write_raw(file(), nested(18));
  EXPECT_EQ(open_failure(BraxCheckpoint::Generic), kInvalidHeader);
  write_raw(file(), nested(200000));
  EXPECT_EQ(open_failure(BraxCheckpoint::Generic), kInvalidHeader);
}

// ---------------------------------------------------------------------------------------------
// Entries, checked when a tensor is asked for.

TEST_F(WeightsTest, EntriesAreCheckedWhenRead) {
  struct Case {
    const char* entry;
    const char* message;
  };
  // The data block below is 16 bytes long. The shape [4294967296, 4294967296, 0] needs care: the
  // first two sizes multiply to 2^64, which wraps to 0 in 64 bits, and the final 0 makes the true
  // count 0, equal to the stated length. It still has to be refused, so overflow must be noticed
  // during the multiplication and not from the result.
  const Case cases[] = {
      {R"({"dtype":"F32","shape":[1],"data_offsets":[10,5]})", kInvalidOffsets},
      {R"({"dtype":"F32","shape":[4],"data_offsets":[8,24]})", kInvalidOffsets},  // past the end
      {R"({"dtype":"F32","shape":[1],"data_offsets":[0,4,8]})", kInvalidOffsets},
      {R"({"dtype":"F32","shape":[1],"data_offsets":[-4,0]})", kInvalidOffsets},
      {R"({"dtype":"F32","shape":[1],"data_offsets":[0.5,4]})", kInvalidOffsets},
      {R"({"dtype":"F32","shape":[-1],"data_offsets":[0,4]})", kInvalidDimensions},
      {R"({"dtype":"F32","shape":[1.5],"data_offsets":[0,4]})", kInvalidDimensions},
      {R"({"dtype":"F32","shape":[1e300],"data_offsets":[0,4]})", kInvalidDimensions},
      {R"({"dtype":"F32","shape":[18446744073709551615],"data_offsets":[0,4]})", kInvalidDimensions},
      {R"({"dtype":"F32","shape":[4294967296,4294967296,0],"data_offsets":[0,0]})", kInvalidDimensions},
      {R"({"dtype":"F32","shape":[2],"data_offsets":[0,4]})", kLengthMismatch},
      {R"({"dtype":"Q4","shape":[1],"data_offsets":[0,4]})", "Unsupported tensor type / 不支持的张量类型: Q4"},
  };
  for (const Case& c : cases) {
    // The bad entry shares the file with a good one, a scalar in the last four of the 16 bytes.
    write_raw(file(), std::string(R"({"t":)") + c.entry + R"(,"ok":{"dtype":"F32","shape":[],"data_offsets":[12,16]}})",
              std::string(16, '\0'));
    // Opening succeeds in each case: a generic file's entries are not examined until get asks for
    // them.
    const auto weights = open(BraxCheckpoint::Generic);
    EXPECT_THAT(failure_of([&] { weights->get("t"); }), HasSubstr(c.message)) << c.entry;
    // A failed get must leave no half-built tensor behind, or a second request would return it.
    // The good entry has to stay readable afterwards.
    EXPECT_TRUE(weights->cache.empty()) << c.entry;
    EXPECT_EQ(weights->get("ok").numel(), 1) << c.entry;
  }
}

TEST_F(WeightsTest, WeightSliceReportsAbsoluteOffsets) {
  // Offsets in an entry count from the start of the data block. Six BF16 values are 12 bytes, from
  // 4 to 16; with the data at byte 100 the slice starts at 104 and ends at 116, exactly the end
  // given, which is allowed.
  const json entry = json::parse(R"({"dtype":"BF16","shape":[3,2],"data_offsets":[4,16]})");
  const detail::WeightSlice slice = detail::weight_slice(entry, 100, 116);
  EXPECT_EQ(slice.dtype, c10::ScalarType::BFloat16);
  EXPECT_EQ(slice.shape, (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(slice.offset, 104u);
  EXPECT_EQ(slice.bytes, 12u);
  // One byte less and the slice no longer fits.
  EXPECT_EQ(failure_of([&] { detail::weight_slice(entry, 100, 115); }), kInvalidOffsets);
  // The data start lies past the end here. An available size computed as 116 - 117 in unsigned
  // arithmetic would wrap to a huge number and let anything through, so the order of the two has
  // to be checked first.
  EXPECT_EQ(failure_of([&] { detail::weight_slice(entry, 117, 116); }), kInvalidOffsets);
}

TEST_F(WeightsTest, AMissingNameIsTheJsonLibrarysOutOfRange) {
  omb::test::write_checkpoint(file(), omb::test::flash_checkpoint(BraxCheckpoint::FlashX4));
  const auto weights = open(BraxCheckpoint::FlashX4);
  EXPECT_THROW(weights->get("no.such.tensor"), json::out_of_range);
  // Looking up an unknown name leaves no empty entry in the cache, and contains answers without
  // throwing.
  EXPECT_TRUE(weights->cache.empty());
  EXPECT_FALSE(weights->contains("no.such.tensor"));
  EXPECT_TRUE(weights->contains("residual_projection.weight"));

  write_raw(file(), "[1,2]");  // any JSON is a header for the generic kind
  // An array has no keys, so contains is false for any name, while asking it for a key is an error
  // of type and not of range.
  const auto list = open(BraxCheckpoint::Generic);
  EXPECT_FALSE(list->contains("0"));
  EXPECT_THROW(list->get("0"), json::type_error);
}

// ---------------------------------------------------------------------------------------------
// Names.

TEST_F(WeightsTest, TranslatesEveryRowOfTheWanNameTables) {
  // One stored name per row of the two tables, in table order, then names no row matches.
  const std::pair<const char*, const char*> rows[] = {
      {"positive_conditioning", "prompt_embeds"},
      {"time_embedding.0.weight", "condition_embedder.time_embedder.linear_1.weight"},
      {"time_embedding.2.bias", "condition_embedder.time_embedder.linear_2.bias"},
      {"time_projection.1.weight", "condition_embedder.time_proj.weight"},
      {"text_embedding.0.bias", "condition_embedder.text_embedder.linear_1.bias"},
      {"text_embedding.2.weight", "condition_embedder.text_embedder.linear_2.weight"},
      {"lq_proj_in.linear.weight", "lq_proj.out_proj.weight"},
      {"lq_proj_in.conv2.weight", "lq_proj.conv2.weight"},
      {"head.modulation", "scale_shift_table"},
      {"head.head.bias", "proj_out.bias"},
      {"blocks.0.modulation", "blocks.0.scale_shift_table"},
      {"blocks.3.self_attn.q.comfy_quant", "blocks.3.attn1.to_q.comfy_quant"},
      {"blocks.3.self_attn.k.weight", "blocks.3.attn1.to_k.weight"},
      {"blocks.3.self_attn.v.weight_scale", "blocks.3.attn1.to_v.weight_scale"},
      {"blocks.3.self_attn.o.bias", "blocks.3.attn1.to_out.0.bias"},
      {"blocks.29.self_attn.norm_k.weight", "blocks.29.attn1.norm_k.weight"},
      {"blocks.10.cross_attn.q.weight", "blocks.10.attn2.to_q.weight"},
      {"blocks.10.cross_attn.k.weight", "blocks.10.attn2.to_k.weight"},
      {"blocks.10.cross_attn.v.bias", "blocks.10.attn2.to_v.bias"},
      {"blocks.10.cross_attn.o.weight", "blocks.10.attn2.to_out.0.weight"},
      {"blocks.10.cross_attn.norm_q.weight", "blocks.10.attn2.norm_q.weight"},
      {"blocks.1.norm3.bias", "blocks.1.norm2.bias"},
      {"blocks.2.ffn.0.weight", "blocks.2.ffn.net.0.proj.weight"},
      {"blocks.2.ffn.2.weight_scale", "blocks.2.ffn.net.2.weight_scale"},
      {"patch_embedding.weight", "patch_embedding.weight"},
      {"blocks.7", "blocks.7"},          // no dot after the block number: global table, no row
      {"blocks.ffn.0.x", "blocks.ffn.0.x"},  // prefix "blocks.ffn.", rest "0.x": no row
  };
  // The last two rows of the table name entries that are added here; the loop asserts that each
  // stored name exists in the spec before it asks the store.
  CheckpointSpec spec = small_wan(BraxCheckpoint::WanX2);
  spec.add(tensor_spec("blocks.7", "F32", {2}, Fill::constant(7)));
  spec.add(tensor_spec("blocks.ffn.0.x", "F32", {1}));
  omb::test::write_checkpoint(file(), spec);
  // The capture starts before the store is built and is read after the inner scope has destroyed
  // it, so both its opening and its closing line are swallowed.
  testing::internal::CaptureStderr();
  {
    // Types are kept because equal also requires the same dtype, and the expected tensors are in
    // the stored one.
    const auto weights = open(BraxCheckpoint::WanX2, /*keep_dtypes=*/true);
    for (const auto& [stored, runtime] : rows) {
      ASSERT_TRUE(spec.has(stored)) << stored;
      EXPECT_TRUE(weights->contains(runtime)) << stored;
      // A translated entry is reachable under its new name alone; the old name must not remain as
      // an alias.
      if (std::string(stored) != runtime) EXPECT_FALSE(weights->contains(stored)) << stored;
      EXPECT_TRUE(weights->get(runtime).equal(omb::test::stored_tensor(spec, stored))) << stored;
      // The generator's inverse mapping is checked against the same table, since other tests rely
      // on it to find the stored entry for a runtime name.
      EXPECT_EQ(omb::test::wan_stored_name(runtime), stored);
    }
    // Two entries that fell onto one name, or one that was dropped, would make this count come out
    // short.
    EXPECT_EQ(weights->header.size(), spec.tensors.size() + 1);  // every entry and __metadata__
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(WeightsTest, FlashAndGenericNamesAreServedAsStored) {
  CheckpointSpec spec = omb::test::flash_checkpoint(BraxCheckpoint::FlashX2);
  // The Wan table would turn this name into blocks.0.ffn.net.0.proj.weight. For the other kinds it
  // has to stay as it is.
  spec.add(tensor_spec("blocks.0.ffn.0.weight", "F32", {2}));
  omb::test::write_checkpoint(file(), spec);
  for (const BraxCheckpoint kind : {BraxCheckpoint::FlashX2, BraxCheckpoint::Generic}) {
    const auto weights = open(kind);
    EXPECT_TRUE(weights->contains("blocks.0.ffn.0.weight"));
    EXPECT_FALSE(weights->contains("blocks.0.ffn.net.0.proj.weight"));
    // The fixture allows TensorOps, so a false here comes from the kind and not from the argument.
    EXPECT_FALSE(weights->tensorops_int8);
  }
}

// ---------------------------------------------------------------------------------------------
// Values, dtypes and the cache.

TEST_F(WeightsTest, ServesEveryDtypeAsStoredOrInTheModelsFloatType) {
  CheckpointSpec spec;
  const char* dtypes[] = {"I8", "U8", "I32", "I64", "F16", "BF16", "F32", "F64"};
  for (const char* d : dtypes) spec.add(tensor_spec(std::string("t_") + d, d, {3, 5}, Fill::hash(100.0)));
  // A scalar has an empty shape but still one element and four bytes; the tensor after it has a
  // zero dimension and no bytes at all. Both have to pass the length check.
  spec.add(tensor_spec("scalar", "F32", {}, Fill::constant(2.5)));
  spec.add(tensor_spec("empty", "F32", {0, 4}));
  spec.add(tensor_spec("odd", "BF16", {7, 3, 1}, Fill::hash(3.0)));
  omb::test::write_checkpoint(file(), spec);

  // Two stores over one file, so the same bytes are seen with and without conversion.
  const auto kept = open(BraxCheckpoint::Generic, /*keep_dtypes=*/true);
  const auto converted = open(BraxCheckpoint::Generic, /*keep_dtypes=*/false, c10::ScalarType::BFloat16);
  for (const char* d : dtypes) {
    const std::string name = std::string("t_") + d;
    const at::Tensor stored = omb::test::stored_tensor(spec, name);
    const at::Tensor a = kept->get(name);
    EXPECT_EQ(a.scalar_type(), detail::weight_type(d)) << d;
    EXPECT_TRUE(a.equal(stored)) << d;
    EXPECT_EQ(a.device(), omb::platform::mps::device());
    const at::Tensor b = converted->get(name);
    // Conversion applies to floating tensors only. Integer ones keep their type even when the
    // store is told to use BF16, which the INT8 weights depend on.
    const bool floating = at::isFloatingType(stored.scalar_type());
    EXPECT_EQ(b.scalar_type(), floating ? at::kBFloat16 : stored.scalar_type()) << d;
    // The expected value is a single conversion from the stored type, compared exactly: a store
    // that went from float64 through float32 could round twice and differ.
    EXPECT_TRUE(b.equal(floating ? stored.to(at::kBFloat16) : stored)) << d;
  }
  EXPECT_EQ(kept->get("scalar").dim(), 0);
  EXPECT_EQ(kept->get("scalar").item<float>(), 2.5f);
  EXPECT_EQ(kept->get("empty").sizes(), (std::vector<std::int64_t>{0, 4}));
  EXPECT_TRUE(kept->get("odd").equal(omb::test::stored_tensor(spec, "odd")));
}

TEST_F(WeightsTest, ScalesStayFloat32ForTheInt8Kernels) {
  CheckpointSpec spec = small_wan();
  omb::test::write_checkpoint(file(), spec);
  testing::internal::CaptureStderr();
  {
    const auto weights = open(BraxCheckpoint::WanX4);
    // The flag is set before the first request for a scale, because a tensor keeps in the cache
    // the type it was first served in.
    weights->tensorops_int8 = true;  // as chosen where the INT8 kernels exist
    const at::Tensor scale = weights->get("blocks.0.attn1.to_q.weight_scale");
    EXPECT_EQ(scale.scalar_type(), at::kFloat);
    EXPECT_TRUE(scale.equal(omb::test::stored_tensor(spec, "blocks.0.self_attn.q.weight_scale")));
    // The flag spares the scales alone: the bias of the same layer is still converted, and the
    // INT8 weight is left as stored in either mode.
    EXPECT_EQ(weights->get("blocks.0.attn1.to_q.bias").scalar_type(), at::kBFloat16);
    EXPECT_EQ(weights->get("blocks.0.attn1.to_q.weight").scalar_type(), at::kChar);
    weights->tensorops_int8 = false;
    // A different layer is asked for on purpose. The scale of to_q is already cached as float32
    // and would be returned unchanged whatever the flag says now.
    EXPECT_EQ(weights->get("blocks.0.attn1.to_k.weight_scale").scalar_type(), at::kBFloat16);
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(WeightsTest, CachesEachTensorOnFirstRequest) {
  omb::test::write_checkpoint(file(), omb::test::flash_checkpoint(BraxCheckpoint::FlashX4));
  const auto weights = open(BraxCheckpoint::FlashX4);
  const at::Tensor first = weights->get("backbone.blocks.3.attention.query.weight");
  const at::Tensor second = weights->get("backbone.blocks.3.attention.query.weight");
  // This compares the identity of the tensors and not their values: a second read of the file
  // would give equal numbers in a new tensor and fail here.
  EXPECT_TRUE(first.is_same(second));
  EXPECT_EQ(first.scalar_type(), at::kBFloat16);
  EXPECT_EQ(weights->cache.size(), 1u);
}

TEST_F(WeightsTest, DeviceTensorsOwnTheirBytes) {
  // The generated file: the stored F32 tensor's bytes, read through the store with its own dtype,
  // end up in memory of the tensor's own (not inside the file's mapping).
  omb::test::write_checkpoint(file(), omb::test::flash_checkpoint(BraxCheckpoint::FlashX4));
  // Keeping the stored type matters: a conversion would allocate new memory by itself and hide a
  // tensor that was only a view of the mapping.
  const auto weights = open(BraxCheckpoint::FlashX4, /*keep_dtypes=*/true);
  const at::Tensor t = weights->get("lr_encoder.layers.6.weight");
  const auto* base = static_cast<const char*>(weights->mapping->addr);
  const auto* data = static_cast<const char*>(t.data_ptr());
  // The two byte ranges are disjoint when one ends at or before the start of the other. Both ends
  // are exclusive, so touching is allowed.
  EXPECT_TRUE(data + t.nbytes() <= base || data >= base + weights->mapping->size);
}

TEST_F(WeightsTest, AFileCutShortInPlaceFailsTheNextReadAndKeepsEarlierTensors) {
  const CheckpointSpec spec = omb::test::flash_checkpoint(BraxCheckpoint::FlashX4);
  omb::test::write_checkpoint(file(), spec);
  const auto weights = open(BraxCheckpoint::FlashX4, /*keep_dtypes=*/true);
  // This tensor is read while the file is whole. The other one is asked for the first time after
  // the cut, so that it cannot come from the cache.
  const at::Tensor early = weights->get("residual_projection.weight");

  // Header and length stay intact and 16 bytes of data remain. The store already holds the parsed
  // header and a mapping of the old size, and touching mapped pages past the new end of a file
  // raises a signal. The next line asks for an ordinary exception in its place.
  fs::resize_file(file(), weights->data_offset + 16);  // the same inode, truncated

  EXPECT_EQ(failure_of([&] { weights->get("backbone.blocks.9.feed_forward.down.weight"); }),
            "Short weight read / 权重读取不完整");
  // The earlier tensor keeps its values because its bytes are its own, and a repeated request is
  // answered from the cache without going back to the file.
  EXPECT_TRUE(early.equal(omb::test::stored_tensor(spec, "residual_projection.weight")));
  EXPECT_TRUE(weights->get("residual_projection.weight").is_same(early));
}

// ---------------------------------------------------------------------------------------------
// Standard-error lines, counters and the stream calls without streaming.

TEST_F(WeightsTest, WanKindsPrintTheirBackendAndCounters) {
  omb::test::write_checkpoint(file(), small_wan(BraxCheckpoint::WanX4));
  testing::internal::CaptureStderr();
  {
    const auto weights = open(BraxCheckpoint::WanX4);
    // The backend line is printed during construction, so it is already complete here. Reading the
    // capture also ends it, which is why a new one is started before the store goes out of scope.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Braxen ConvRot backend=tensorops-w8a8\n");
    EXPECT_TRUE(weights->tensorops_int8);  // BF16 on the device, and the INT8 kernels are built
    // Each call stands for one quantised activation shared by the given number of projections. The
    // two calls make 1 + 1 = 2 quantizations and 3 + 2 = 5 projections; the second also adds its 2
    // to the fused count.
    weights->record_int8(3, false);
    weights->record_int8(2, true);
    testing::internal::CaptureStderr();
  }
  // The counters are printed when the store is destroyed, so this line exists only after the scope
  // above has closed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Braxen TensorOps quantizations=2 projections=5 fused_gelu=2\n");

  omb::test::write_checkpoint(file(), omb::test::flash_checkpoint(BraxCheckpoint::FlashX4));
  testing::internal::CaptureStderr();
  // Both stores are temporaries and are destroyed at the end of their statements, inside the
  // capture. The silence therefore covers construction, a read and destruction.
  open(BraxCheckpoint::FlashX4)->get("video_type_embedding");
  open(BraxCheckpoint::Generic);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(WeightsTest, WithoutStreamingBlockCallsRunDirectly) {
  omb::test::write_checkpoint(file(), omb::test::flash_checkpoint(BraxCheckpoint::FlashX4));
  const auto weights = open(BraxCheckpoint::FlashX4);
  int calls = 0;
  // The body has to run exactly once and before the call returns: the counter is read on the next
  // line.
  weights->with_wan_block(3, WanBlockUse::Block, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  weights->verify_wan_source();
  // One tensor is cached before the release below, which must leave it in place when streaming is
  // off.
  weights->get("video_type_embedding");
  weights->release_wan_conditioner();
  EXPECT_EQ(weights->cache.size(), 1u);
  EXPECT_EQ(weights->wan_stream_stats().blocks, 0u);
  // The first check pins the wording and the second the exception's class, since failure_of
  // returns the message alone. By this point the store has already served a tensor.
  EXPECT_EQ(failure_of([&] { weights->enable_wan_streaming({}, {}); }), "Wan streaming requires fresh weights");
  EXPECT_THROW(weights->enable_wan_streaming({}, {}), std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// The generated checkpoints: every kind opens and every entry reads back as generated.

// Names of blocks other than the first two and the last (Wan blocks 2 to 28, Flash blocks 2 to 8).
bool middle_block(const std::string& name) {
  // The number is read from just after the seven characters of "blocks.", so
  // backbone.blocks.3.attention gives 3. atoi stops at the following dot. Names without a block
  // are never skipped.
  const std::size_t at = name.find("blocks.");
  if (at == std::string::npos) return false;
  const int block = std::atoi(name.c_str() + at + 7);
  // Flash names start with "backbone." and end at block 9; the others are taken as Wan names,
  // which end at block 29.
  const int last = name.compare(0, 9, "backbone.") == 0 ? 9 : 29;
  return block >= 2 && block < last;
}

TEST_F(WeightsTest, GeneratedCheckpointsOfEveryKindReadBack) {
  struct Case {
    BraxCheckpoint kind;
    CheckpointSpec spec;
  };
  // The generic kind appears twice, once with Wan contents and once with Flash contents, because
  // it serves either under the names in the file.
  const Case cases[] = {
      {BraxCheckpoint::WanX2, omb::test::wan_checkpoint(BraxCheckpoint::WanX2)},
      {BraxCheckpoint::WanX4, omb::test::wan_checkpoint(BraxCheckpoint::WanX4)},
      {BraxCheckpoint::Generic, omb::test::wan_checkpoint(BraxCheckpoint::Generic)},
      {BraxCheckpoint::FlashX2, omb::test::flash_checkpoint(BraxCheckpoint::FlashX2)},
      {BraxCheckpoint::FlashX4, omb::test::flash_checkpoint(BraxCheckpoint::FlashX4)},
      {BraxCheckpoint::Generic, omb::test::flash_checkpoint(BraxCheckpoint::Generic)},
  };
  for (const Case& c : cases) {
    omb::test::write_checkpoint(file(), c.spec);
    EXPECT_LT(fs::file_size(file()), 16u << 20);
    testing::internal::CaptureStderr();
    {
      const auto weights = open(c.kind, /*keep_dtypes=*/true);
      // The header is keyed by the names the store serves, while the spec knows the stored ones.
      // For a Wan kind each key is mapped back; for the others both names are the same. The
      // metadata key lands in the map as well, which does no harm as the loop below goes by the
      // spec's tensors.
      std::map<std::string, std::string> runtime;  // stored name -> the name the store serves
      for (const auto& item : weights->header.items())
        runtime[is_wan_checkpoint(c.kind) ? omb::test::wan_stored_name(item.key()) : item.key()] = item.key();
      for (const TensorSpec& t : c.spec.tensors) {
        // The check comes before the skip, so the middle blocks are still tested for presence
        // though their values are not read.
        ASSERT_EQ(runtime.count(t.name), 1u) << t.name;
        if (middle_block(t.name)) continue;  // laid out like their neighbours; reading them all is slow
        EXPECT_TRUE(weights->get(runtime[t.name]).equal(omb::test::stored_tensor(c.spec, t.name))) << t.name;
      }
      weights->cache.clear();
    }
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(WeightsTest, GeneratorEditsLeaveSharedPayloadsIntact) {
  // Blocks 1 to 29 point their projection weights at block 0's: zeroing block 0's weight gives it a
  // payload of its own and leaves the others as generated.
  CheckpointSpec spec = omb::test::wan_checkpoint(BraxCheckpoint::WanX4);
  // The edits below are worth testing only if the payload is shared to begin with, hence an
  // assertion that stops the test.
  ASSERT_EQ(spec.at("blocks.1.self_attn.q.weight").share, "blocks.0.self_attn.q.weight");
  // Taken before any edit, so it holds what block 2 read through the shared payload at that time.
  const at::Tensor before = omb::test::stored_tensor(spec, "blocks.2.self_attn.q.weight");
  spec.zero("blocks.0.self_attn.q.weight");
  // The owner of a shared payload is removed and then added again with other values, a harder case
  // than the zeroing above: the blocks that pointed at it must not follow the new entry.
  spec.remove("blocks.0.ffn.0.weight");
  spec.add(omb::test::tensor_spec("blocks.0.ffn.0.weight", "I8", {1024, 512}, Fill::repeat({1, -1})));
  omb::test::write_checkpoint(file(), spec);
  testing::internal::CaptureStderr();
  {
    const auto weights = open(BraxCheckpoint::WanX4);
    EXPECT_EQ(weights->get("blocks.0.attn1.to_q.weight").abs().sum().item<std::int64_t>(), 0);
    EXPECT_TRUE(weights->get("blocks.2.attn1.to_q.weight").equal(before));
    // Guards the comparison above: had the generated values been all zero, a leak of the zeroing
    // into block 2 would go unnoticed.
    EXPECT_GT(before.abs().sum().item<std::int64_t>(), 0);
    // The fill repeats 1, -1 along the row, so the second element is -1.
    EXPECT_EQ(weights->get("blocks.0.ffn.net.0.proj.weight")[0][1].item<std::int64_t>(), -1);
    // The blocks that shared the removed payload still read the values they were written with.
    EXPECT_TRUE(weights->get("blocks.29.ffn.net.0.proj.weight")
                    .equal(omb::test::stored_tensor(spec, "blocks.29.ffn.0.weight")));
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(WeightsTest, WanBlocksScaleTheirOwnWayAndACopiedBlockReadsAsItsOriginal) {
  for (const Sharing sharing : {Sharing::Blocks, Sharing::ByDtype}) {
    SCOPED_TRACE(sharing == Sharing::Blocks ? "blocks" : "by dtype");
    omb::test::WanOptions options;
    options.sharing = sharing;
    const CheckpointSpec spec = omb::test::wan_checkpoint(BraxCheckpoint::WanX4, options);
    // Blocks share their projection weights but not their row scales.
    EXPECT_FALSE(spec.at("blocks.14.ffn.0.weight").share.empty());
    EXPECT_FALSE(omb::test::stored_tensor(spec, "blocks.14.self_attn.q.weight_scale")
                     .equal(omb::test::stored_tensor(spec, "blocks.15.self_attn.q.weight_scale")));

    CheckpointSpec copied = spec;
    // Block 15 is the source and block 14 the target, as the comparisons below show. The unedited
    // spec is kept for the expected values.
    omb::test::copy_block(copied, "blocks.", 15, 14);
    // The copy replaces entries in place of adding any, and the file keeps its size. A difference
    // would mean new payloads or a changed header.
    EXPECT_EQ(omb::test::safetensors_bytes(copied).size(), omb::test::safetensors_bytes(spec).size());
    omb::test::write_checkpoint(file(), copied);
    testing::internal::CaptureStderr();
    {
      const auto weights = open(BraxCheckpoint::WanX4, /*keep_dtypes=*/true);
      for (const auto& item : weights->header.items()) {
        const std::string runtime = item.key(), stored = omb::test::wan_stored_name(runtime);
        // The prefix "blocks.14." is ten characters long, so substr(10) leaves the part of the
        // name within the block, which is put behind the source block's number.
        if (stored.compare(0, 10, "blocks.14.") == 0) {
          EXPECT_TRUE(weights->get(runtime).equal(omb::test::stored_tensor(spec, "blocks.15." + stored.substr(10))))
              << stored;
        } else if (stored.compare(0, 10, "blocks.15.") == 0 || stored.compare(0, 10, "blocks.13.") == 0 ||
                   stored.compare(0, 9, "blocks.0.") == 0) {
          // The source block, the target's other neighbour and block 0 must read as before; the
          // other blocks are left out of the comparison.
          EXPECT_TRUE(weights->get(runtime).equal(omb::test::stored_tensor(spec, stored))) << stored;
        }
      }
      weights->cache.clear();
    }
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(WeightsTest, FullSizeFlashLaysOutEveryTensorAtItsWidth) {
  const CheckpointSpec spec = omb::test::flash_checkpoint(BraxCheckpoint::FlashX2);
  omb::test::write_checkpoint(file(), spec);
  // The bound holds because of the sharing: one 4096 x 512 matrix takes 4 MiB even at two bytes a
  // value, and ten blocks with their own would need 40 MiB.
  EXPECT_LT(fs::file_size(file()), 12u << 20);  // shared payloads
  const auto weights = open(BraxCheckpoint::FlashX2, /*keep_dtypes=*/true);
  // The last block is asked for because it lies furthest from the first: its shape must be right
  // even where its payload is borrowed.
  EXPECT_EQ(weights->get("backbone.blocks.9.feed_forward.gate_up_proj.weight").sizes(),
            (std::vector<std::int64_t>{4096, 512}));
  EXPECT_EQ(weights->get("backbone.blocks.9.attention.key.weight").sizes(),
            (std::vector<std::int64_t>{128, 512}));
  EXPECT_EQ(weights->get("residual_projection.weight").sizes(), (std::vector<std::int64_t>{768, 512}));
  EXPECT_EQ(weights->get("lr_encoder.layers.6.weight").sizes(), (std::vector<std::int64_t>{512, 256, 1, 1}));
}

}  // namespace
}  // namespace bx
