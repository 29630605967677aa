// Checks of a graph package's manifest.
#include "native/torch/package_manifest.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace omb::torch_backend {
namespace {

// The only model geometries the engine has been validated on.
constexpr ModelGeometry kValidatedGeometries[] = {
    {1280, 720, 1280, 720}, {910, 512, 912, 512}, {512, 512, 512, 512},
    {512, 682, 512, 688},   {512, 910, 512, 912},
};

// The table is matched on output size alone, and the padded sides must then be that size rounded
// up to a multiple of 16: 682 + 15 = 697, masked down to 688, while 512 stays 512. The additions
// cannot overflow, because the output size already equals a table entry.
bool validated(const ModelGeometry& g) {
  for (const ModelGeometry& v : kValidatedGeometries) {
    if (v.output_height == g.output_height && v.output_width == g.output_width) {
      return g.height == ((g.output_height + 15) & ~15) &&
             g.padded_width == ((g.output_width + 15) & ~15);
    }
  }
  return false;
}

[[noreturn]] void unvalidated() { throw std::runtime_error("unvalidated model geometry"); }

// A geometry value: `fallback` when the key is absent, else a number that fits a 32-bit integer. A
// number out of that range can be no validated geometry.
int geometry_value(const nlohmann::json& manifest, const char* key, int fallback) {
  const auto it = manifest.find(key);
  if (it == manifest.end()) return fallback;
  const std::optional<int> value = int32_value(*it);
  // An oversized number gets the same error as a geometry missing from the table, so callers see
  // one failure for both.
  if (!value) unvalidated();
  return *value;
}

}  // namespace

// The unsigned case comes first because the JSON library also reports unsigned numbers as
// integers, and a value above the signed 64-bit maximum would wrap if read as one.
std::optional<int> int32_value(const nlohmann::json& v) {
  constexpr std::int64_t kMin = std::numeric_limits<int>::min();
  constexpr std::int64_t kMax = std::numeric_limits<int>::max();
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)) return std::nullopt;
  } else if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i < kMin || i > kMax) return std::nullopt;
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bounds are open and one unit wider than int, since the conversion drops the fraction:
    // 2147483647.9 passes and becomes 2147483647, while 2147483648.0 is refused. The negated form
    // also refuses NaN.
    if (!(d > static_cast<double>(kMin) - 1.0 && d < static_cast<double>(kMax) + 1.0))
      return std::nullopt;
  }
  return v.get<int>();
}

ModelGeometry session_geometry(const nlohmann::json& manifest) {
  const bool python_aligned = manifest.value("python_aligned", false);
  const bool offloadable = manifest.value("offloadable", false);
  if (!python_aligned || !offloadable)
    throw std::runtime_error(
        "strict Python alignment requires a python-aligned offloadable graph package");

  // The padded height doubles as the default for the output height, so a manifest with no geometry
  // keys yields 512 x 682 padded to 512 x 688, which is validated.
  const int h = geometry_value(manifest, "height", 512);
  ModelGeometry g;
  g.output_height = geometry_value(manifest, "output_height", h);
  g.output_width = geometry_value(manifest, "output_width", 682);
  g.height = geometry_value(manifest, "height", 512);
  g.padded_width = geometry_value(manifest, "padded_width", 688);
  if (!validated(g)) unvalidated();
  return g;
}

nlohmann::json read_graph_manifest(std::istream& in) {
  nlohmann::json manifest;
  in >> manifest;
  if (manifest.at("format_version") != 1 || manifest.at("backend") != "libtorch-cpp-mps" ||
      manifest.at("torch_version") != "2.14.1")
    throw std::runtime_error("graph package version/backend mismatch");
  return manifest;
}

// The reference is valid only while the caller's manifest lives and its records stay in place.
nlohmann::json& graph_file_record(nlohmann::json& manifest, const std::string& name) {
  return manifest.at("files").at(name);
}

void check_graph_size(const nlohmann::json& record, std::uintmax_t size) {
  const nlohmann::json& bytes = record.at("bytes");
  bool same = false;
  if (bytes.is_number_unsigned()) {
    same = bytes.get<std::uint64_t>() == size;
  } else if (bytes.is_number_integer()) {
    const std::int64_t n = bytes.get<std::int64_t>();
    // The sign test must precede the cast, or -1 would turn into 18446744073709551615.
    same = n >= 0 && static_cast<std::uint64_t>(n) == size;
  } else if (bytes.is_number_float()) {
    // Only a number inside the unsigned 64-bit range may be converted to one.
    const double d = bytes.get<double>();
    // The limit is 2 to the power 64, the first value that does not fit; 1024.7 counts as 1024.
    same = d >= 0 && d < 18446744073709551616.0 && static_cast<std::uint64_t>(d) == size;
  } else {
    same = bytes.get<std::uintmax_t>() == size;  // the JSON library's type error, or its conversion
  }
  if (!same) throw std::runtime_error("graph checksum mismatch");
}

}  // namespace omb::torch_backend
