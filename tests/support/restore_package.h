// Graph packages whose tiny graphs really restore: a VAE encoder that is one strided convolution
// (cell x cell pixels per latent cell), a DiT that mixes latent and noise, a decoder that upsamples
// the latent back, and a postprocess that blends with its FP16 reference in float. Each runs in well
// under a second per frame at every accepted geometry. Deterministic; thread-compatible.
#pragma once

#include "tests/support/graph_package.h"

#include <filesystem>

namespace omb::test {

struct RestorePackageOptions {
  Geometry geometry{512, 682, 512, 688};
  int cell = 8;                   // pixels per latent cell (8 or 32)
  std::vector<int> frames{1, 5};  // graph sets written
  std::string dit_override;       // replaces the DiT source when not empty
};

// The TorchScript sources of the restoring graphs for `cell` pixels per latent cell.
GraphSources restore_sources(int cell);

// Writes a restoring package into `dir` and returns its manifest.
nlohmann::json write_restore_package(const std::filesystem::path& dir,
                                     const RestorePackageOptions& options = {});

}  // namespace omb::test
