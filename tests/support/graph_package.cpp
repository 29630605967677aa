// Graph package generator.
#include "tests/support/graph_package.h"

#include "native/platform/common_crypto.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace omb::test {
namespace fs = std::filesystem;

const std::vector<Geometry>& accepted_geometries() {
  static const std::vector<Geometry> geometries = {
      {1280, 720, 1280, 720}, {910, 512, 912, 512}, {512, 512, 512, 512},
      {512, 682, 512, 688},   {512, 910, 512, 912},
  };
  return geometries;
}

torch::jit::Module make_module(const std::string& name, const std::string& source) {
  torch::jit::Module module(name);
  module.define(source);
  return module;
}

std::string file_sha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return platform::sha256_hex(bytes.data(), bytes.size());
}

nlohmann::json file_record(const fs::path& file) {
  return {{"bytes", fs::file_size(file)}, {"sha256", file_sha256(file)}};
}

nlohmann::json read_manifest(const fs::path& dir) {
  std::ifstream in(dir / "manifest.json");
  return nlohmann::json::parse(in);
}

void write_manifest(const fs::path& dir, const nlohmann::json& manifest) {
  std::ofstream out(dir / "manifest.json", std::ios::binary | std::ios::trunc);
  out << manifest.dump(2);
  if (!out) throw std::runtime_error("cannot write manifest");
}

nlohmann::json write_package(const fs::path& dir, const PackageOptions& options) {
  fs::create_directories(dir);
  nlohmann::json files = nlohmann::json::object();
  const auto save = [&](const std::string& file, const std::string& name,
                        const std::string& source) {
    make_module(name, source).save((dir / file).string());
    files[file] = file_record(dir / file);
  };
  for (int n : options.frames) {
    const std::string suffix = "-" + std::to_string(n) + ".pt";
    save("encode" + suffix, "Encode", options.sources.encode);
    save("dit" + suffix, "DiT", options.sources.dit);
    save("decode" + suffix, "Decode", options.sources.decode);
  }
  save("postprocess.pt", "Postprocess", options.sources.postprocess);

  nlohmann::json manifest = {
      {"format_version", 1},
      {"backend", "libtorch-cpp-mps"},
      {"torch_version", "2.14.1"},
      {"python_aligned", options.python_aligned},
      {"offloadable", options.offloadable},
      {"external_weights", false},
      {"height", options.geometry.height},
      {"output_height", options.geometry.output_height},
      {"output_width", options.geometry.output_width},
      {"padded_width", options.geometry.padded_width},
      {"frames", options.frames},
      {"files", files},
  };
  manifest.merge_patch(options.manifest_patch);
  write_manifest(dir, manifest);
  return manifest;
}

}  // namespace omb::test
