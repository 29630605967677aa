// omb::torch_backend::AneGpu: the hybrid backend that shares the resident DiT and VAE work with the
// Neural Engine, and the qualification of resident graph packages.
//
// Neither is built yet: both fail with a clear error, so resident and hybrid sessions cannot be
// created.
#pragma once

#include "native/common/export.h"

#include <atomic>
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

  // Makes the backend and the session's cancel flag visible to the hybrid operators of graphs run on
  // this thread for the scope's lifetime.
  class OMB_EXPORT RestoreScope {
   public:
    RestoreScope(AneGpu& backend, std::atomic<bool>& cancel);
    ~RestoreScope();
    RestoreScope(const RestoreScope&) = delete;
    RestoreScope& operator=(const RestoreScope&) = delete;
  };
};

}  // namespace omb::torch_backend
