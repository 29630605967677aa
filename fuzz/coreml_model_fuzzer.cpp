// Fuzz target: a compiled Core ML model of the stand-in on arbitrary bytes, as the asset cache and the
// hybrid backends load one from disk. The input is the model description (model.json) and the weights
// blob (weights/weight.bin), separated by a NUL byte; both are written into a compiled model folder
// and loaded. Every region an operation names must lie inside the blob (the sanitizers see a read
// past it). An accepted model with small inputs must then predict from zero inputs without failing,
// returning every output with the shape and type its description claims.
#include "fuzz/fuzz_support.h"
#include "native/platform/coreml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace coreml = omb::platform::coreml;

// Inputs larger than this are loaded only: a prediction over them could allocate without bound.
constexpr std::int64_t kMaxPredictedElements = 1024;

void require(bool ok) {
  if (!ok) std::abort();
}

std::int64_t elements(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  return n;
}

void check_accepted(const coreml::Model& model) {
  coreml::FeatureProvider features;
  for (const coreml::FeatureDescription& d : model.inputs()) {
    require(!d.shape.empty());
    for (std::int64_t n : d.shape) require(n >= 1);
    if (elements(d.shape) > kMaxPredictedElements) return;
    features[d.name] = coreml::MultiArray::allocate(d.shape, d.type, nullptr);
    require(features[d.name] != nullptr);
  }
  for (const coreml::FeatureDescription& d : model.outputs()) {
    require(!d.shape.empty());
    for (std::int64_t n : d.shape) require(n >= 1);
  }
  coreml::Error error;
  const std::optional<coreml::FeatureProvider> outputs = model.predict(features, {}, &error);
  require(outputs.has_value());
  for (const coreml::FeatureDescription& d : model.outputs()) {
    const auto found = outputs->find(d.name);
    require(found != outputs->end() && found->second != nullptr);
    require(found->second->shape() == d.shape && found->second->data_type() == d.type);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const omb::fuzz::Scratch scratch;
  static const std::filesystem::path model = [] {
    const std::filesystem::path dir = scratch / "model.mlmodelc";
    std::filesystem::create_directories(dir / "weights");
    return dir;
  }();
  const std::vector<std::string_view> parts = omb::fuzz::split_parts(data, size, 2);
  omb::fuzz::write_file(model / "model.json", parts[0]);
  omb::fuzz::write_file(model / "weights" / "weight.bin", parts[1]);
  coreml::ModelConfiguration configuration;
  configuration.compute_units = coreml::ComputeUnits::CPUAndNeuralEngine;
  coreml::Error error;
  const coreml::ModelRef loaded = coreml::Model::load(model, configuration, &error);
  if (!loaded) {
    require(!error.localized_description.empty());
    return 0;
  }
  check_accepted(*loaded);
  return 0;
}
