// INT8 ConvRot TensorOps entry points while the kernels are not part of the build: the path reports
// itself unavailable, so callers take the weight-only INT8 fall-back.
#include "native/braxen/convrot.h"

#include <stdexcept>

namespace bx {
namespace {

[[noreturn]] void unavailable() {
  throw std::logic_error("Braxen INT8 TensorOps kernels are not available in this build");
}

}  // namespace

bool tensorops_int8_available() { return false; }

bool convrot_int8_fits(std::int64_t, std::int64_t) { return false; }

ConvRotRows prepare_convrot_int8(const at::Tensor&) { unavailable(); }

at::Tensor project_int8(const ConvRotRows&, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                        bool) {
  unavailable();
}

}  // namespace bx
