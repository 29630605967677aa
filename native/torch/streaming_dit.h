// omb::torch_backend::StreamingDiT: the DiT whose weights are read from disk stage by stage during a
// streaming restore. Owned by the pipeline; used by its restoring thread only.
//
// Not built yet: streaming restores fail with a clear error before one is created.
#pragma once

#include "native/common/export.h"

namespace omb::torch_backend {

class OMB_EXPORT StreamingDiT {
 public:
  StreamingDiT();
  ~StreamingDiT();
  StreamingDiT(const StreamingDiT&) = delete;
  StreamingDiT& operator=(const StreamingDiT&) = delete;
};

}  // namespace omb::torch_backend
