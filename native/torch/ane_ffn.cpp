// The Neural Engine feed-forward probe (its Core ML side is not built yet).
#include "native/torch/ane_ffn.h"

#include <stdexcept>

namespace omb::torch_backend {

AneFfn::AneFfn(const std::filesystem::path&, const std::filesystem::path&) {
  throw std::runtime_error("Neural Engine FFN probe is not available in this build");
}

AneFfn::~AneFfn() = default;

void AneFfn::bind(torch::jit::Module&) {
  throw std::logic_error("Neural Engine FFN probe is not available in this build");
}

std::string AneFfn::report() const { return "{\"enabled\":false}"; }

}  // namespace omb::torch_backend
