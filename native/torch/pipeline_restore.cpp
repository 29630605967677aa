// The restore paths of the pipeline: batch, independent frames and the noise tile.
#include "native/torch/pipeline.h"

#include <stdexcept>

namespace omb::torch_backend {

BatchResult Pipeline::restore(at::Tensor, std::uint64_t, bool) {
  throw std::runtime_error("batch restore is not available in this build");
}

BatchResult Pipeline::restore_independent_frames(at::Tensor, std::uint64_t, bool) {
  throw std::runtime_error("independent-frame restore is not available in this build");
}

void Pipeline::set_noise_tile(int, int, int, int) {
  throw std::runtime_error("noise tiles are not available in this build");
}

}  // namespace omb::torch_backend
