// The streamed DiT (not built yet).
#include "native/torch/streaming_dit.h"

namespace omb::torch_backend {

StreamingDiT::StreamingDiT() = default;
StreamingDiT::~StreamingDiT() = default;

}  // namespace omb::torch_backend
