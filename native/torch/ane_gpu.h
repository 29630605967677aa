// omb::torch_backend::AneGpu: the hybrid backend that shares the resident DiT and VAE work with the
// Neural Engine, and the qualification of resident graph packages (pure functions of the package's
// manifest; any thread).
//
// The hybrid backend is not built yet: creating one fails with a clear error after the package has
// qualified.
#pragma once

#include "native/common/export.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>

namespace omb::torch_backend {

namespace ane_gpu {
// The digests of the qualified package's DiT weights (also the source digest a compiled hybrid model
// must name) and of its VAE weights: 64 lower-case hexadecimal characters, settings of the build.
OMB_EXPORT extern const char* const dit_sha;
OMB_EXPORT extern const char* const vae_sha;

// The parsed JSON of `file` (strict; "Missing Ombrel2 hybrid manifest: <path>" when it cannot be
// opened).
OMB_EXPORT nlohmann::json read_json(const std::filesystem::path& file);

// Returns normally when `package` is the one qualified resident package, judged from its
// manifest.json alone; throws otherwise. `hybrid` selects the hybrid variant's graph digests.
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
