// Compiled model directories for the Core ML stand-in.
#include "tests/support/coreml_models.h"

#include "native/platform/coreml.h"

#include <c10/util/Half.h>

#include <fstream>

namespace omb::test {

namespace {

// Collects a model description as one JSON object and its weights as one byte vector, then writes
// both out as a directory. A weight has to be added before the operation that uses it, because the
// operation stores the offset that adding it returned. Region headers and FP16 values go through a
// helper that emits the lowest byte first, so the blob does not depend on the host's byte order.
// Nothing reaches the disk before write, which leaves the object unchanged and can be called
// again.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

CompiledModelWriter::CompiledModelWriter() {
  model_ = {{"format", "mlmodelc-1"},
            {"inputs", nlohmann::json::array()},
            {"outputs", nlohmann::json::array()},
            {"operations", nlohmann::json::array()}};
}

CompiledModelWriter& CompiledModelWriter::input(const std::string& name,
                                                const std::vector<std::int64_t>& shape,
                                                const std::string& type) {
  model_["inputs"].push_back({{"name", name}, {"type", type}, {"shape", shape}});
  return *this;
}

CompiledModelWriter& CompiledModelWriter::output(const std::string& name,
                                                 const std::vector<std::int64_t>& shape,
                                                 const std::string& type) {
  model_["outputs"].push_back({{"name", name}, {"type", type}, {"shape", shape}});
  return *this;
}

std::uint64_t CompiledModelWriter::add_float16(const std::vector<float>& values) {
  const std::uint64_t offset = blob_.size();
  // A region is a 16-byte header (magic, type, element count) followed directly by its payload,
  // with no padding. Three FP16 values take 16 + 6 = 22 bytes, so a region added next to an empty
  // blob's first one starts at offset 22.
  put_le(blob_, platform::coreml::kRegionMagic, 4);
  put_le(blob_, platform::coreml::kRegionFloat16, 4);
  put_le(blob_, values.size(), 8);
  // The value is rounded to half precision and its raw bits are stored: 1.0 is 0x3C00, written as
  // 00 3C.
  for (float v : values) put_le(blob_, c10::Half(v).x, 2);
  return offset;
}

std::uint64_t CompiledModelWriter::add_int8(const std::vector<std::int8_t>& values) {
  const std::uint64_t offset = blob_.size();
  put_le(blob_, platform::coreml::kRegionMagic, 4);
  put_le(blob_, platform::coreml::kRegionInt8, 4);
  put_le(blob_, values.size(), 8);
  for (std::int8_t v : values) blob_.push_back(static_cast<std::uint8_t>(v));
  return offset;
}

CompiledModelWriter& CompiledModelWriter::operation(nlohmann::json op) {
  model_["operations"].push_back(std::move(op));
  return *this;
}

CompiledModelWriter& CompiledModelWriter::linear(const std::string& in, const std::string& out,
                                                 std::int64_t out_channels, std::uint64_t weight,
                                                 const std::uint64_t* scale, const std::uint64_t* bias) {
  nlohmann::json op = {{"op", "linear"},
                       {"inputs", {in}},
                       {"outputs", {out}},
                       {"out_channels", out_channels},
                       {"weight", weight}};
  // Null means absent, not zero: the first region added lies at offset 0, which is a valid scale
  // or bias.
  if (scale != nullptr) op["scale"] = *scale;
  if (bias != nullptr) op["bias"] = *bias;
  return operation(std::move(op));
}

void CompiledModelWriter::write(const std::filesystem::path& mlmodelc, bool with_weights) const {
  std::filesystem::create_directories(mlmodelc / "weights");
  std::ofstream(mlmodelc / "model.json") << model_.dump(1);
  // The weights folder exists either way; only weight.bin depends on the flag.
  if (with_weights) {
    std::ofstream blob(mlmodelc / "weights" / "weight.bin", std::ios::binary);
    blob.write(reinterpret_cast<const char*>(blob_.data()), static_cast<std::streamsize>(blob_.size()));
  }
}

}  // namespace omb::test
