// Resident package qualification and the hybrid backend (not built yet).
#include "native/torch/ane_gpu.h"

#include <stdexcept>

namespace omb::torch_backend {

void ane_gpu::validate_graphs(const std::filesystem::path&, bool) {
  throw std::runtime_error("resident Ombrel2 sessions are not available in this build");
}

AneGpu::AneGpu(const std::filesystem::path& package, const std::filesystem::path&) {
  ane_gpu::validate_graphs(package, true);
  throw std::runtime_error("hybrid Ombrel2 sessions are not available in this build");
}

AneGpu::~AneGpu() = default;

AneGpu::RestoreScope::RestoreScope(AneGpu&, std::atomic<bool>&) {}
AneGpu::RestoreScope::~RestoreScope() = default;

}  // namespace omb::torch_backend
