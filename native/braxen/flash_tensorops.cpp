// The tensor-ops window attention (see flash_tensorops.h): not available in this build.
#include "native/braxen/flash_tensorops.h"

#include <c10/util/Exception.h>

namespace bx {

bool flash_tensorops_available() { return false; }

at::Tensor tensorops_window_attention(const at::Tensor& q, c10::ArrayRef<FlashKV> planes, int h, int w,
                                      bool condition) {
  (void)q;
  (void)condition;
  TORCH_CHECK(h > 0 && w > 0 && !planes.empty() && planes.size() <= 4 && flash_tensorops_available(),
              "Unsupported Flash TensorOps attention");
  return {};
}

}  // namespace bx
