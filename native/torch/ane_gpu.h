// omb::torch_backend::AneGpu: the hybrid backend of a resident pipeline. The DiT and VAE graphs stay
// on the device; the hybrid operators the qualified graph package calls (ombrel_exp::ffn,
// ombrel_attn::project, ombrel_tiles::begin / finish) move the leading rows of each feed-forward layer
// and attention projection, and the left VAE tile, to Core ML models of a compiled hybrid model
// package. Also the qualification of resident graph packages and of hybrid model packages (pure
// functions of their files; any thread).
//
// A backend is built on the host thread that enables it and used by the thread that runs the
// session's restores (one at a time); it has no lock. The operators find it through the thread's
// active session, which RestoreScope sets for one restore.
#pragma once

#include "native/common/export.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>

namespace omb::torch_backend {

struct AneGpuAccess;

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

// Returns normally when `root` is a complete hybrid model package for the qualified DiT weights:
// both source.json files qualify and all 98 compiled models are directories; throws otherwise.
OMB_EXPORT void validate_models(const std::filesystem::path& root);
}  // namespace ane_gpu

class OMB_EXPORT AneGpu {
 public:
  AneGpu(const std::filesystem::path& package, const std::filesystem::path& compiled);
  ~AneGpu();
  AneGpu(const AneGpu&) = delete;
  AneGpu& operator=(const AneGpu&) = delete;

  struct Impl;

  // Makes the backend and the session's cancel flag visible to the hybrid operators of graphs run on
  // this thread for the scope's lifetime.
  class OMB_EXPORT RestoreScope {
   public:
    RestoreScope(AneGpu& backend, std::atomic<bool>& cancel);
    ~RestoreScope();
    RestoreScope(const RestoreScope&) = delete;
    RestoreScope& operator=(const RestoreScope&) = delete;

   private:
    AneGpu& session;
    AneGpu* previous;
  };

 private:
  friend struct AneGpuAccess;
  std::unique_ptr<Impl> impl;
};

}  // namespace omb::torch_backend
