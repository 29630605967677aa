// Resident package qualification, and the hybrid backend (not built yet).
#include "native/torch/ane_gpu.h"

#include "native/torch/package_manifest.h"
#include "native/torch/resident_digests.h"

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace omb::torch_backend {
namespace {

[[noreturn]] void unqualified_geometry() {
  throw std::invalid_argument(
      "Ombrel2 resident inference requires the qualified 4:3 INT8 graph package");
}

// `output_height` as a 32-bit integer (512 when absent). A number no 32-bit integer holds is no
// qualified geometry: converting it would wrap (4294967808 to 512).
int output_height(const nlohmann::json& manifest) {
  const auto it = manifest.find("output_height");
  if (it == manifest.end()) return 512;
  const std::optional<int> value = int32_value(*it);
  if (!value) unqualified_geometry();
  return *value;
}

}  // namespace

nlohmann::json ane_gpu::read_json(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("Missing Ombrel2 hybrid manifest: " + file.string());
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

void ane_gpu::validate_graphs(const std::filesystem::path& package, bool hybrid) {
  const nlohmann::json manifest = read_json(package / "manifest.json");
  if (!manifest.value("external_weights", false) || manifest.at("frames") != nlohmann::json::array({1}) ||
      manifest.at("height") != 512 || output_height(manifest) != 512 ||
      manifest.at("padded_width") != 688 || manifest.at("output_width") != 682)
    unqualified_geometry();

  const ResidentDigests& d = resident_digests();
  const struct {
    const char* file;
    const char* graph;
    const char* weights;
  } rows[] = {
      {"encode-1.pt", hybrid ? d.encode_hybrid : d.encode_gpu, vae_sha},
      {"dit-1.pt", hybrid ? d.dit_hybrid : d.dit_gpu, dit_sha},
      {"decode-1.pt", hybrid ? d.decode_hybrid : d.decode_gpu, vae_sha},
      {"postprocess.pt", d.postprocess, d.postprocess_weights},
  };
  const nlohmann::json& files = manifest.at("files");
  for (const auto& row : rows) {
    const nlohmann::json& record = files.at(row.file);
    if (record.at("sha256") != row.graph || record.at("weights").at("sha256") != row.weights)
      throw std::invalid_argument(std::string("Unqualified Ombrel2 resident graph: ") + row.file);
  }
}

AneGpu::AneGpu(const std::filesystem::path& package, const std::filesystem::path&) {
  ane_gpu::validate_graphs(package, true);
  throw std::runtime_error("hybrid Ombrel2 sessions are not available in this build");
}

AneGpu::~AneGpu() = default;

AneGpu::RestoreScope::RestoreScope(AneGpu&, std::atomic<bool>&) {}
AneGpu::RestoreScope::~RestoreScope() = default;

}  // namespace omb::torch_backend
