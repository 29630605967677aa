// The streamed DiT's weights index: the stage names, every construction check in a table of
// mutations of a valid fixture (manifest, header, file, directory), reads and their failures.
#include "native/torch/dit_weights.h"

#include "native/torch/dit_segments.h"
#include "tests/support/dit_fixture.h"
#include "tests/support/failure.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>

namespace omb::streaming {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using omb::test::failure_of;
using omb::test::TempDir;

// Builds small valid weights files on disk, breaks one thing at a time and compares the resulting
// error message with the expected one. valid_fixture makes a module, header, payload and record
// that agree, and Fixture::write puts the file in a directory and stores its size in the record.
// So write has to run before a Weights is built, and again after a change to the header or
// payload. Later tests read parameters back and check data, digests, short reads and reuse of
// storage. Stages run one ahead of blocks: block 5 is stage 6, with stages 0 and 33 around the
// blocks.
constexpr std::uint64_t kBudget = 671088640;

// Block N maps to stage N + 1, so blocks.0 gives 1 and blocks.31 gives 32. The three input modules
// share stage 0 and the three vid_out modules share stage 33, and whatever follows the module's
// name, however deeply nested, has no influence.
TEST(WeightStageTest, Names) {
  const struct {
    const char* name;
    int stage;
  } cases[] = {
      {"model.dit_model.txt_in.w", 0},       {"model.dit_model.vid_in.w", 0},
      {"model.dit_model.emb_in.x.y", 0},     {"model.dit_model.blocks.0.w", 1},
      {"model.dit_model.blocks.10.w", 11},   {"model.dit_model.blocks.31.a.b", 32},
      {"model.dit_model.vid_out.w", 33},     {"model.dit_model.vid_out_norm.w", 33},
      {"model.dit_model.vid_out_ada.w", 33},
  };
  for (const auto& c : cases) EXPECT_EQ(weight_stage(c.name), c.stage) << c.name;
  // The near misses: a block number one past the last, a block with no parameter name after it, a
  // path without the leading model part, an unknown module and a block number that is no number.
  for (const char* bad : {"model.dit_model.blocks.32.w", "model.dit_model.blocks.1", "dit_model.vid_in.w",
                          "model.dit_model.head.w", "model.dit_model.blocks.x.w", ""})
    EXPECT_EQ(failure_of([&] { weight_stage(bad); }), "unrecognized DiT parameter") << bad;
}

// A valid weights file and record for the fixture, which each case mutates before construction.
struct Fixture {
  omb::test::DitFixtureOptions options;
  torch::jit::Module module;
  // The record carries its own copy of this under weights.tensors. A case that aims at a check
  // behind the schema comparison has to change both copies, or it stops at the schema mismatch.
  json header;
  // The payload that follows the header in the file; the data_offsets in the header count from its
  // first byte.
  std::string data;
  json record;
  std::string header_text;  // empty: header.dump()

  // The file name comes from the record, so a case that renames the file there without writing
  // again points at a file that does not exist. The directory must exist already.
  void write(const fs::path& dir) {
    const fs::path file = dir / record["weights"]["file"].get<std::string>();
    omb::test::write_safetensors(file, header_text.empty() ? header.dump() : header_text, data);
    // Taken from the finished file, so the recorded size stays right after a header or payload
    // edit. A case that wants a wrong size has to set it after this call.
    record["weights"]["bytes"] = fs::file_size(file);
  }
};

// Nothing is on disk yet and the record has no byte count until write is called. Header, payload
// and stage manifest derive from the same parameter list, which is what makes them agree.
Fixture valid_fixture(const omb::test::DitFixtureOptions& options = {}) {
  Fixture f;
  f.options = options;
  f.module = omb::test::make_dit_module(options, /*placeholders=*/true);
  const auto tensors = omb::test::dit_parameters(options);
  const omb::test::Safetensors contents = omb::test::make_safetensors(tensors);
  f.header = contents.header;
  f.data = contents.data;
  f.record = {{"weights", {{"file", "dit-1.safetensors"}, {"tensors", contents.header}}},
              {"streaming", omb::test::stage_manifest(tensors)}};
  return f;
}

const std::string kBlock5 = "model.dit_model.blocks.5.weight";

// Checks the grouping and order of the index, then both ways of reading: one parameter by itself,
// and a whole stage through prepare.
TEST(DitWeightsTest, ValidFixtureIndexesEveryStage) {
  TempDir dir;
  Fixture f = valid_fixture();
  f.write(dir.path());
  const Weights weights(f.module, f.record, dir.path(), kBudget);
  EXPECT_EQ(weights.stages[0].size(), 2u);
  // A 16-byte tensor and an 8-byte one, the same pair of sizes as in the block stages below.
  EXPECT_EQ(weights.stage_bytes[0], 16u + 8u);
  for (int i = 1; i <= 32; ++i) {
    ASSERT_EQ(weights.stages[i].size(), 2u);
    // Within a stage the parameters are in file order, whatever order the manifest lists them in.
    EXPECT_LT(weights.stages[i][0].offset, weights.stages[i][1].offset);
    EXPECT_EQ(weights.stage_bytes[i], 16u + 8u);
  }
  // The name is relative to the module that owns the parameter, without the
  // model.dit_model.blocks.5 prefix.
  EXPECT_EQ(weights.stages[6][0].name, "weight");
  EXPECT_EQ(weights.stages[6][1].dtype, at::kBFloat16);
  // A read is the parameter's data, fresh on the CPU.
  const auto tensors = omb::test::dit_parameters();
  const Parameter& p = weights.stages[6][0];
  const at::Tensor read = weights.read_parameter(p);
  // The fixture's list starts with the two tensors of stage 0 and then has two per block, so block
  // 5 begins at index 2 + 2 * 5 = 12 and its second tensor is at 13.
  EXPECT_TRUE(at::equal(read, tensors[2 + 2 * 5].value));
  EXPECT_FALSE(read.requires_grad());
  const Weights::Prepared prepared = weights.prepare(6, [] { return false; });
  ASSERT_EQ(prepared.tensors.size(), 2u);
  EXPECT_LE(prepared.start, prepared.end);
  EXPECT_TRUE(at::equal(prepared.tensors[1], tensors[3 + 2 * 5].value));
  // Stages end at 33, so 34 fails a bounds check; the text is the standard library's own, as
  // libc++ words it.
  EXPECT_EQ(failure_of([&] { weights.prepare(34, [] { return false; }); }), "array::at");
  // The callback is the caller's way to stop a stage read: returning true ends prepare with an
  // error and no tensors.
  EXPECT_EQ(failure_of([&] { weights.prepare(6, [] { return true; }); }), "cancelled");
  // An empty std::function throws when it is called, so a caller with nothing to cancel still has
  // to pass a callable that returns false.
  EXPECT_THROW(weights.prepare(6, {}), std::bad_function_call);
}

// Every row starts from a fresh valid fixture, so a failure can come from its own edit alone. The
// expected text also pins which check answers, and many edits keep the rest of the data consistent
// to get as far as that check.
TEST(DitWeightsTest, ConstructionChecks) {
  using Edit = std::function<void(Fixture&, const fs::path& dir)>;
  // Returns a reference into the record, so an assignment through it changes what the constructor
  // will see.
  const auto stage = [](Fixture& f, int i) -> json& { return f.record["streaming"]["stages"][i]; };
  // The digest is copied out before the erase, which would otherwise destroy it. The stages' byte
  // counts stay as they were.
  const auto move_tensor = [&](Fixture& f, const std::string& name, int from, int to) {
    const json digest = stage(f, from)["tensors"][name];
    stage(f, from)["tensors"].erase(name);
    stage(f, to)["tensors"][name] = digest;
  };
  struct Case {
    const char* name;
    Edit edit;
    const char* expected;  // "" when construction succeeds
  };
  const std::vector<Case> cases = {
      {"valid", [](Fixture&, const fs::path&) {}, ""},
      {"directory part", [](Fixture& f, const fs::path&) { f.record["weights"]["file"] = "sub/dit-1.safetensors"; },
       "unsafe DiT weights filename"},
      {"other extension", [](Fixture& f, const fs::path&) { f.record["weights"]["file"] = "dit-1.bin"; },
       "unsafe DiT weights filename"},
      {"missing file", [](Fixture& f, const fs::path&) { f.record["weights"]["file"] = "none.safetensors"; },
       "cannot open DiT weights file"},
      {"file is a link",
       [](Fixture& f, const fs::path& dir) {
         // The link leads to the valid file in the same directory, so being a link is the one
         // thing wrong with it.
         fs::create_symlink(dir / "dit-1.safetensors", dir / "link.safetensors");
         f.record["weights"]["file"] = "link.safetensors";
       },
       "cannot open DiT weights file"},
      {"file is a FIFO",
       [](Fixture& f, const fs::path& dir) {
         // A plain blocking open of a FIFO for reading waits until a writer appears. No writer
         // exists here, so the case would hang rather than fail if the open waited.
         ASSERT_EQ(::mkfifo((dir / "pipe.safetensors").c_str(), 0600), 0);
         f.record["weights"]["file"] = "pipe.safetensors";
       },
       "invalid DiT weights file size or type"},
      {"version 2", [](Fixture& f, const fs::path&) { f.record["streaming"]["version"] = 2; },
       "unsupported DiT stage manifest"},
      {"33 stages", [](Fixture& f, const fs::path&) { f.record["streaming"]["stages"].erase(33); },
       "unsupported DiT stage manifest"},
      {"35 stages", [&](Fixture& f, const fs::path&) { f.record["streaming"]["stages"].push_back(stage(f, 1)); },
       "unsupported DiT stage manifest"},
      {"stages object of 34",
       [](Fixture& f, const fs::path&) {
         // Has the right number of members, so counting alone would accept it; it is refused for
         // not being an array. The keys 100 to 133 all have three digits, which keeps their sorted
         // order equal to the stage order.
         json object = json::object();
         for (int i = 0; i < 34; ++i) object[std::to_string(100 + i)] = f.record["streaming"]["stages"][i];
         f.record["streaming"]["stages"] = object;
       },
       "unsupported DiT stage manifest"},
      {"size differs", [](Fixture& f, const fs::path&) { f.record["weights"]["bytes"] = f.record["weights"]["bytes"].get<std::uint64_t>() + 1; },
       "invalid DiT weights file size or type"},
      {"metadata member",
       [](Fixture& f, const fs::path& dir) {
         // The entry has the fields of a tensor and is put in the manifest too, so header and
         // schema agree and the refusal comes from coverage.
         f.header["__metadata__"] = {{"dtype", "F32"}, {"shape", json::array()}, {"data_offsets", {0, 4}}};
         f.record["weights"]["tensors"] = f.header;
         f.write(dir);
       },
       "DiT weights coverage mismatch"},
      {"schema differs",
       [](Fixture& f, const fs::path&) { f.record["weights"]["tensors"][kBlock5]["shape"] = {4, 1, 1, 2}; },
       "DiT weights schema mismatch"},
      {"tensors not an object", [](Fixture& f, const fs::path&) { f.record["weights"]["tensors"] = json::array(); },
       "DiT weights schema mismatch"},
      {"header nested past 16 levels",
       [](Fixture& f, const fs::path& dir) {
         // Reopens the header object by dropping its last brace and adds a member of 20 nested
         // arrays, 21 levels with the object itself. The text is still valid JSON, so depth is the
         // reason it is refused.
         std::string deep = f.header.dump();
         deep.pop_back();
         deep += ",\"x\":" + std::string(20, '[') + std::string(20, ']') + "}";
         f.header_text = deep;
         f.write(dir);
       },
       "invalid DiT weights header"},
      {"block 5 under stage 5", [&](Fixture& f, const fs::path&) { move_tensor(f, kBlock5, 6, 5); },
       "invalid DiT stage weights coverage"},
      {"listed twice",
       [&](Fixture& f, const fs::path&) { stage(f, 7)["tensors"][kBlock5] = stage(f, 6)["tensors"][kBlock5]; },
       "invalid DiT stage weights coverage"},
      {"not listed", [&](Fixture& f, const fs::path&) { stage(f, 6)["tensors"].erase(kBlock5); stage(f, 6)["bytes"] = 8; },
       "DiT stages missing weight tensors"},
      {"stage bytes off by one", [&](Fixture& f, const fs::path&) { stage(f, 6)["bytes"] = 25; },
       "DiT stage exceeds weight budget"},
      {"empty stage", [&](Fixture& f, const fs::path&) { stage(f, 6)["tensors"] = nullptr; },
       "DiT stage exceeds weight budget"},
      {"upper-case digest",
       [&](Fixture& f, const fs::path&) {
         std::string d = stage(f, 6)["tensors"][kBlock5];
         for (char& c : d) c = static_cast<char>(std::toupper(c));
         stage(f, 6)["tensors"][kBlock5] = d;
       },
       "invalid DiT weight digest"},
      {"short digest", [&](Fixture& f, const fs::path&) { stage(f, 6)["tensors"][kBlock5] = "abc"; },
       "invalid DiT weight digest"},
      {"dtype I8",
       [](Fixture& f, const fs::path& dir) {
         // Header and manifest both change, which gets the case past the schema comparison to the
         // dtype check.
         f.header[kBlock5]["dtype"] = "I8";
         f.record["weights"]["tensors"] = f.header;
         f.write(dir);
       },
       "invalid DiT weights dtype"},
      {"zero dimension",
       [](Fixture& f, const fs::path& dir) {
         f.header[kBlock5]["shape"] = {4, 0, 1, 1};
         f.record["weights"]["tensors"] = f.header;
         f.write(dir);
       },
       "invalid DiT weight shape"},
      {"size mismatch",
       [](Fixture& f, const fs::path& dir) {
         // The offsets still span 16 bytes while the shape now has two elements, so shape and span
         // no longer agree.
         f.header[kBlock5]["shape"] = {2, 1, 1, 1};
         f.record["weights"]["tensors"] = f.header;
         f.write(dir);
       },
       "DiT weight size mismatch"},
      {"offsets reversed",
       [](Fixture& f, const fs::path& dir) {
         // The end lies before the beginning; an unsigned length computed from this pair would
         // wrap to a huge value.
         f.header[kBlock5]["data_offsets"] = {16, 0};
         f.record["weights"]["tensors"] = f.header;
         f.write(dir);
       },
       "DiT weights out of range"},
      {"offsets past the data",
       [](Fixture& f, const fs::path& dir) {
         const std::uint64_t end = f.data.size();
         // The span is still 16 bytes long, so its length matches the shape and the fault is its
         // position: the second half lies beyond the payload.
         f.header[kBlock5]["data_offsets"] = {end - 8, end + 8};
         f.record["weights"]["tensors"] = f.header;
         f.write(dir);
       },
       "DiT weights out of range"},
      {"byte after the last tensor",
       [](Fixture& f, const fs::path& dir) {
         // The tensors still follow one another without a gap, so the extra byte shows up in the
         // total payload size.
         f.data.push_back('\0');
         f.write(dir);
       },
       "DiT stage payload size mismatch"},
      {"byte between two tensors",
       [](Fixture& f, const fs::path& dir) {
         // Shift the last tensor one byte up and leave the byte before it uncovered.
         const std::string last = "model.dit_model.vid_out.weight";
         // The offset is read before the insertion. The tensor then covers begin + 1 up to the new
         // end, keeping its length, and the inserted zero byte at begin belongs to no tensor.
         const std::uint64_t begin = f.header[last]["data_offsets"][0];
         f.data.insert(f.data.begin() + static_cast<std::ptrdiff_t>(begin), '\0');
         f.header[last]["data_offsets"] = {begin + 1, f.data.size()};
         f.record["weights"]["tensors"] = f.header;
         f.write(dir);
       },
       "DiT weight intervals overlap or have gaps"},
      {"placeholder of another dtype",
       [](Fixture& f, const fs::path&) {
         // Module copies share their attributes, so setting one through this chain of handles
         // changes the module that is passed to the constructor.
         f.module.attr("model").toModule().attr("dit_model").toModule().attr("blocks").toModule()
             .attr("5").toModule().setattr("weight", at::empty({0}, at::kHalf));
       },
       "invalid DiT parameter placeholder"},
      {"placeholder not empty",
       [](Fixture& f, const fs::path&) {
         f.module.attr("model").toModule().attr("dit_model").toModule().attr("blocks").toModule()
             .attr("5").toModule().setattr("weight", at::zeros({1}));
       },
       "invalid DiT parameter placeholder"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Fixture f = valid_fixture();
    // Written before the edit, so a case may link to the file, change the record or write it
    // again.
    f.write(dir.path());
    c.edit(f, dir.path());
    EXPECT_EQ(failure_of([&] { Weights weights(f.module, f.record, dir.path(), kBudget); }), c.expected)
        << c.name;
  }
}

// The weights directory itself may not be a link, even one that leads to a directory with a valid
// file.
TEST(DitWeightsTest, DirectoryAndBudgetLimits) {
  TempDir dir;
  Fixture f = valid_fixture();
  fs::create_directory(dir / "real");
  f.write(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(failure_of([&] { Weights w(f.module, f.record, dir / "link", kBudget); }),
            "cannot open DiT weights directory");
  EXPECT_EQ(failure_of([&] { Weights w(f.module, f.record, dir / "missing", kBudget); }),
            "cannot open DiT weights directory");
  // Each stage holds 24 bytes: a budget of 48 admits them, 47 does not.
  EXPECT_EQ(failure_of([&] { Weights w(f.module, f.record, dir / "real", 48); }), "");
  // A stage counts twice against the budget: 2 * 24 = 48 fits in 48 but not in 47.
  EXPECT_EQ(failure_of([&] { Weights w(f.module, f.record, dir / "real", 47); }),
            "DiT stage exceeds weight budget");
}

TEST(DitWeightsTest, HeaderLengthLimit) {
  // 16777216 is 16 MiB, the longest header accepted; one byte more is refused.
  for (const std::uint64_t length : {16777216ull, 16777217ull}) {
    TempDir dir;
    Fixture f = valid_fixture();
    f.header_text = f.header.dump();
    // Spaces after the closing brace are legal JSON, so the padded header parses to the same
    // tensors and its length is the sole difference.
    f.header_text.resize(length, ' ');
    f.write(dir.path());
    EXPECT_EQ(failure_of([&] { Weights w(f.module, f.record, dir.path(), kBudget); }),
              length == 16777216 ? "" : "invalid DiT weights header");
  }
}

TEST(DitWeightsTest, ReadFailures) {
  TempDir dir;
  Fixture f = valid_fixture();
  // A wrong but well-formed digest passes construction and fails the read.
  f.record["streaming"]["stages"][6]["tensors"][kBlock5] = std::string(64, 'a');
  f.write(dir.path());
  const Weights weights(f.module, f.record, dir.path(), kBudget);
  // The constructor checks the form of a digest; the data is compared with it when the stage is
  // prepared.
  EXPECT_EQ(failure_of([&] { weights.prepare(6, [] { return false; }); }),
            "DiT stage weight checksum mismatch");
  // A file cut short after construction.
  ASSERT_EQ(::truncate((dir / "dit-1.safetensors").c_str(), 100), 0);
  // The header alone is longer than 100 bytes, so the payload of stage 33 is gone and the read
  // meets the end of the file.
  EXPECT_EQ(failure_of([&] { weights.read_parameter(weights.stages[33][0]); }), "short DiT weight read");
}

TEST(DitWeightsTest, ResidentRotaryTensor) {
  for (const int elements : {4, 256, 260}) {  // 16 and 1024 bytes are resident, 1040 is too large
    omb::test::DitFixtureOptions options;
    options.rotary = true;
    options.rotary_elements = elements;
    TempDir dir;
    Fixture f = valid_fixture(options);
    f.record["resident_rotary_frequencies"] = true;
    f.write(dir.path());
    // Declared outside the lambda so that the built object survives failure_of and can be
    // inspected below.
    std::unique_ptr<Weights> built;
    const std::string failure = failure_of(
        [&] { built = std::make_unique<Weights>(f.module, f.record, dir.path(), kBudget); });
    if (elements == 260) {
      EXPECT_EQ(failure, "invalid resident rotary tensor");
      // Construction threw, so built is still null and there is nothing more to look at.
      continue;
    }
    ASSERT_EQ(failure, "");
    const Weights& weights = *built;
    // Construction itself puts the rotary data into the module, so it is there before a stage has
    // been prepared.
    const at::Tensor installed =
        f.module.attr("model").toModule().attr("dit_model").toModule().attr("emb_in").toModule()
            .attr("freqs").toTensor();
    EXPECT_EQ(installed.numel(), elements);
    for (const Parameter& p : weights.stages[0]) {
      // The placeholder of freqs is the full tensor, while the other parameters of the stage keep
      // their empty ones.
      EXPECT_EQ(p.placeholder.numel(), p.name == "freqs" ? elements : 0) << p.name;
    }
  }
}

}  // namespace
}  // namespace omb::streaming

namespace omb::streaming {
namespace {

TEST(DitWeightsTest, LargeTensorsReadIntoFreshStorage) {
  // A 4 MiB tensor takes the huge-page storage path; its data and lifetime are a tensor's.
  omb::test::DitFixtureOptions options;
  // Block 3 is stage 4, and its weight is at index 2 + 2 * 3 = 8 in the fixture's list.
  options.large_block = 3;
  options.large_block_elements = 1 << 20;
  TempDir dir;
  Fixture f = valid_fixture(options);
  f.write(dir.path());
  const Weights weights(f.module, f.record, dir.path(), kBudget);
  const at::Tensor expected = omb::test::dit_parameters(options)[2 + 2 * 3].value;
  at::Tensor first = weights.prepare(4, [] { return false; }).tensors.at(0);
  const at::Tensor second = weights.read_parameter(weights.stages[4][0]);
  EXPECT_TRUE(at::equal(first, expected));
  EXPECT_TRUE(at::equal(second, expected));
  // Both tensors are alive here, so they may not share memory; releasing the first must leave the
  // second intact.
  EXPECT_NE(first.data_ptr(), second.data_ptr());
  first = at::Tensor();  // released on its own
  EXPECT_TRUE(at::equal(second, expected));
}

TEST(DitWeightsTest, LargeTensorStorageIsReusedOnceReleased) {
  omb::test::DitFixtureOptions options;
  options.large_block = 3;
  options.large_block_elements = 1 << 20;  // 4 MiB
  TempDir dir;
  Fixture f = valid_fixture(options);
  f.write(dir.path());
  const Weights weights(f.module, f.record, dir.path(), kBudget);
  const at::Tensor expected = omb::test::dit_parameters(options)[2 + 2 * 3].value;
  at::Tensor first = weights.read_parameter(weights.stages[4][0]);
  // A bare address does not keep the tensor alive, so the release below still returns the storage
  // to the pool.
  const void* storage = first.data_ptr();
  // The pool counts memory waiting for reuse, not memory in use: 0 while the tensor is held, 4 MiB
  // once it is released.
  EXPECT_EQ(weights.pool->kept_bytes(), 0u);
  first = at::Tensor();
  EXPECT_EQ(weights.pool->kept_bytes(), 4u << 20);
  // The next read lands in the same, already faulted memory, and holds the right bytes.
  at::Tensor again = weights.read_parameter(weights.stages[4][0]);
  EXPECT_EQ(again.data_ptr(), storage);
  EXPECT_EQ(weights.pool->kept_bytes(), 0u);
  EXPECT_TRUE(at::equal(again, expected));
  // A tensor outliving its Weights still hands its storage back safely.
  {
    const Weights short_lived(f.module, f.record, dir.path(), kBudget);
    // The assignment drops the previous tensor, which goes back to the first pool. The new one
    // comes from short_lived, which is destroyed at the end of this block.
    again = short_lived.read_parameter(short_lived.stages[4][0]);
  }
  EXPECT_TRUE(at::equal(again, expected));
  // The storage is handed back after its Weights is gone, so whatever the release needs has to be
  // kept alive by the tensor itself.
  again = at::Tensor();
}

}  // namespace
}  // namespace omb::streaming
