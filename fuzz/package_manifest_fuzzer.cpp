// Fuzz target: the checks of a graph package's manifest.json on arbitrary file bytes, the way a
// session reads it (the whole file as strict JSON, then its flags and model geometry).
#include "native/torch/package_manifest.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const nlohmann::json manifest = nlohmann::json::parse(text);
    (void)omb::torch_backend::session_geometry(manifest);
  } catch (const std::exception&) {
    // Refusals (the JSON library's errors or a broken rule) are the expected outcome.
  }
  return 0;
}
