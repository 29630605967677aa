// The rules a graph package's manifest.json must meet, apart from reading any graph: what a session
// needs of it (alignment flags and model geometry) and what verified graph loading needs of it
// (format, backend and libtorch version, the graph's file record and size). The manifest comes from
// outside the engine, so these checks take any bytes and any JSON value and fail cleanly; they touch
// no file and no libtorch state. Pure functions; any thread may call them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace omb::torch_backend {

// A model geometry: output size and the padded frame size the graphs run at.
struct ModelGeometry {
  int output_height = 512;
  int output_width = 682;
  int height = 512;
  int padded_width = 688;
};

// A manifest number read as a 32-bit integer: nothing when the number is outside that range
// (converting it would wrap or be undefined); a fractional number is cut towards zero, as the JSON
// library converts it; a value of another type is the JSON library's type error.
std::optional<int> int32_value(const nlohmann::json& v);

// What a session takes from its package's manifest: `python_aligned` and `offloadable` must both be
// true, and the geometry (with its defaults) must be one of the validated ones. Throws
// std::runtime_error naming the rule broken; a present key of another type is the JSON library's
// type error.
ModelGeometry session_geometry(const nlohmann::json& manifest);

// The manifest as graph loading reads it: parsed from `in` by stream extraction (text after the
// first complete JSON value is not examined), with `format_version` equal to 1 (as a JSON number),
// `backend` "libtorch-cpp-mps" and `torch_version` "2.14.1", checked in that order; otherwise
// "graph package version/backend mismatch". A syntax error or a missing key is the JSON library's.
nlohmann::json read_graph_manifest(std::istream& in);

// The file record that `manifest` keeps under `files` for the graph file named `name` (the JSON
// library's missing-key error when it has none). It refers into the manifest: a record is never
// copied, since copying a JSON value recurses once per nesting level and an outside file may nest
// arbitrarily deep.
nlohmann::json& graph_file_record(nlohmann::json& manifest, const std::string& name);

// "graph checksum mismatch" unless the record's `bytes` is the number `size` (a fractional number
// counts by its whole part; a value that is no number is the JSON library's type error).
void check_graph_size(const nlohmann::json& record, std::uintmax_t size);

}  // namespace omb::torch_backend
