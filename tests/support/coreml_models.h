// Writes compiled Core ML model directories for the Core ML stand-in (`<name>.mlmodelc` with its
// model.json and weights/weight.bin) from a small description: features, operations, and weight
// payloads appended to the blob behind their region headers. Deterministic; one thread per object.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace omb::test {

class CompiledModelWriter {
 public:
  CompiledModelWriter();

  // Features; type is "float16" or "float32".
  CompiledModelWriter& input(const std::string& name, const std::vector<std::int64_t>& shape,
                             const std::string& type = "float16");
  CompiledModelWriter& output(const std::string& name, const std::vector<std::int64_t>& shape,
                              const std::string& type = "float16");

  // Weight payloads appended to the blob; each returns the offset of its region header.
  std::uint64_t add_float16(const std::vector<float>& values);
  std::uint64_t add_int8(const std::vector<std::int8_t>& values);

  // An operation object as model.json holds it, e.g. {"op": "gelu", "inputs": ["h"], "outputs": ["g"]}.
  CompiledModelWriter& operation(nlohmann::json op);
  // A linear layer on the channel axis over weights already added (scale and bias optional: pass 0
  // offsets through the json yourself when you need them).
  CompiledModelWriter& linear(const std::string& in, const std::string& out, std::int64_t out_channels,
                              std::uint64_t weight, const std::uint64_t* scale = nullptr,
                              const std::uint64_t* bias = nullptr);

  // Writes the model directory (created, with its weights folder). Without `with_weights` the blob is
  // left out, as in a template.
  void write(const std::filesystem::path& mlmodelc, bool with_weights = true) const;

  nlohmann::json& description() { return model_; }
  const std::vector<std::uint8_t>& blob() const { return blob_; }

 private:
  nlohmann::json model_;
  std::vector<std::uint8_t> blob_;
};

}  // namespace omb::test
