// External weights binding (not built yet).
#include "native/torch/external_weights.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace omb::torch_backend {

void bind_external_weights(torch::jit::Module&, const nlohmann::json&,
                           const std::filesystem::path&) {
  throw std::runtime_error("external weights binding is not available in this build");
}

}  // namespace omb::torch_backend
