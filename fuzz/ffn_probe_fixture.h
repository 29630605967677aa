// The fixed artefacts the FFN probe fuzz target verifies its manifests against, shared with the seed
// generator so that its seeds name them by size and digest: three small capture files and a compiled
// model of the Core ML stand-in (one float16 input "x" [1, 4, 1, 1] mapped by silu to "y"). The
// capture manifest's digest cannot be known before the input is: the target writes it into the model
// manifest wherever the text kCaptureDigest stands.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace omb::fuzz {

constexpr const char* kCaptureDigest = "@capture-manifest-sha256@";

// Files of the capture folder, relative to it.
inline std::vector<std::pair<std::string, std::string>> probe_capture_files() {
  return {{"gate.f32", std::string(16, '\x01')}, {"up.f32", std::string(16, '\x02')},
          {"down.f32", std::string(16, '\x03')}};
}

// Files of the model folder, relative to it.
inline std::vector<std::pair<std::string, std::string>> probe_model_files() {
  return {{"ffn.mlmodelc/model.json",
           "{\"format\": \"mlmodelc-1\", \"inputs\": [{\"name\": \"x\", \"type\": \"float16\", \"shape\": "
           "[1, 4, 1, 1]}], \"outputs\": [{\"name\": \"y\", \"type\": \"float16\", \"shape\": [1, 4, 1, 1]}], "
           "\"operations\": [{\"op\": \"silu\", \"inputs\": [\"x\"], \"outputs\": [\"y\"]}]}"},
          {"ffn.mlmodelc/weights/weight.bin", ""}};
}

}  // namespace omb::fuzz
