// Fuzz target: the checks of a graph package's manifest.json on arbitrary file bytes, both ways the
// engine reads it: as a session does (the whole file as strict JSON, then its flags and model
// geometry), and as verified graph loading does for each graph a session may load (stream
// extraction, format checks, the graph's file record and size, the flags, and the external weights
// record's file name and size).
#include "native/torch/package_manifest.h"
#include "native/torch/safetensors_header.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

namespace {

const char* const kGraphs[] = {"encode-1.pt", "dit-1.pt", "decode-1.pt", "encode-5.pt",
                               "dit-5.pt",    "decode-5.pt", "postprocess.pt"};

void require(bool ok) {
  if (!ok) std::abort();
}

// Whether the size check takes `size` for the graph of `record`.
bool size_accepted(const nlohmann::json& record, std::uintmax_t size) {
  try {
    omb::torch_backend::check_graph_size(record, size);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// What load_verified checks of one graph's record, with the file's size taken as the recorded one
// (so that the checks behind the size are reached) and as one byte more. A byte count recorded as an
// unsigned number is the one size the check takes.
void check_graph(nlohmann::json& manifest, const char* name) {
  using namespace omb::torch_backend;
  nlohmann::json& record = graph_file_record(manifest, name);
  std::uintmax_t size = 0;
  const bool recorded = record.is_object() && record.contains("bytes") && record["bytes"].is_number_unsigned();
  if (recorded) size = record["bytes"].get<std::uintmax_t>();
  const bool one_more = size_accepted(record, size + 1);
  if (recorded) {
    require(!one_more);
    require(size_accepted(record, size));
  }
  check_graph_size(record, size);
  (void)record.at("sha256").get<std::string>();
  (void)manifest.value("offloadable", false);
  if (manifest.value("external_weights", false)) {
    const nlohmann::json& weights = record.at("weights");
    (void)safetensors::file_name(weights);
    (void)safetensors::file_bytes(weights);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Refusals (the JSON library's errors or a broken rule) are the expected outcome throughout.
  try {
    const nlohmann::json manifest = nlohmann::json::parse(text);
    (void)omb::torch_backend::session_geometry(manifest);
  } catch (const std::exception&) {
  }
  try {
    std::istringstream in(text);
    nlohmann::json manifest = omb::torch_backend::read_graph_manifest(in);
    for (const char* name : kGraphs) {
      try {
        check_graph(manifest, name);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
