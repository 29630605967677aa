// Restoring graph packages for tests, benchmarks and the demo host.
#include "tests/support/restore_package.h"

#include <string>

namespace omb::test {

GraphSources restore_sources(int cell) {
  const std::string c = std::to_string(cell);
  const std::string area = std::to_string(cell * cell) + ".0";
  GraphSources sources;
  // [1, 3, T, H, W] BF16 -> [1, 4, T, H / cell, W / cell] BF16: channel k averages colour k over its
  // cell (channel 3 stays 0).
  sources.encode =
      "def forward(self, x: Tensor) -> Tensor:\n"
      "  w = torch.eye(4, 3).reshape([4, 3, 1, 1, 1]).expand([4, 3, 1, " + c + ", " + c + "]) / " +
      area + "\n"
      "  y = torch._convolution(x.float(), w.contiguous(), None, [1, " + c + ", " + c +
      "], [0, 0, 0], [1, 1, 1], False, [0, 0, 0], 1, False, False, False, False)\n"
      "  return y.to(x.dtype)\n";
  sources.dit =
      "def forward(self, latent: Tensor, noise: Tensor) -> Tensor:\n"
      "  return (latent.float() * 0.95 + noise.float() * 0.05).to(latent.dtype)\n";
  // [1, 4, T, h, w] -> [1, 3, T, h * cell, w * cell]: nearest upsampling of the colour channels.
  sources.decode =
      "def forward(self, x: Tensor) -> Tensor:\n"
      "  y = x[:, 0:3].float().repeat_interleave(" + c + ", dim=3).repeat_interleave(" + c +
      ", dim=4)\n"
      "  return y.to(x.dtype)\n";
  // The reference arrives in FP16, which has no kernels here: convert before any arithmetic.
  sources.postprocess =
      "def forward(self, x: Tensor, reference: Tensor) -> Tensor:\n"
      "  return x.float() * 0.5 + reference.float() * 0.5\n";
  return sources;
}

nlohmann::json write_restore_package(const std::filesystem::path& dir,
                                     const RestorePackageOptions& options) {
  PackageOptions package;
  package.geometry = options.geometry;
  package.frames = options.frames;
  package.sources = restore_sources(options.cell);
  if (!options.dit_override.empty()) package.sources.dit = options.dit_override;
  return write_package(dir, package);
}

}  // namespace omb::test
