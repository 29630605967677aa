// omb::torch_backend::AneGpu: the hybrid backend that shares the resident DiT and VAE work with the
// Neural Engine, and the qualification of resident graph packages.
//
// Neither is built yet: both fail with a clear error, so resident and hybrid sessions cannot be
// created.
#pragma once

#include "native/torch/export.h"

#include <filesystem>

namespace omb::torch_backend {

namespace ane_gpu {
// Returns normally when `package` is the one qualified resident package; throws otherwise. `hybrid`
// selects the hybrid variant's graph digests.
OMB_EXPORT void validate_graphs(const std::filesystem::path& package, bool hybrid);
}  // namespace ane_gpu

class OMB_EXPORT AneGpu {
 public:
  AneGpu(const std::filesystem::path& package, const std::filesystem::path& compiled);
  ~AneGpu();
  AneGpu(const AneGpu&) = delete;
  AneGpu& operator=(const AneGpu&) = delete;
};

}  // namespace omb::torch_backend
