// omb::torch_backend::StreamingDiT: the DiT of a streaming session, whose weights are read from disk
// stage by stage while it runs. Construction loads and verifies dit-1.pt for streaming, cuts it into
// its 34 stages and indexes its weights file; `run` restores one latent. Owned by the pipeline and
// called on its restoring thread only; during a call one read-ahead task may read the next stage's
// weights.
#pragma once

#include "native/common/export.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace omb::torch_backend {

class OMB_EXPORT StreamingDiT {
 public:
  using Cancel = std::function<bool()>;
  using Diagnostics = std::function<void(const std::string&)>;
  using Run = std::function<at::Tensor(const at::Tensor& latent, const at::Tensor& noise,
                                       const Cancel& cancel, const Diagnostics& diagnostics)>;

  // `graph` is the package's dit-1.pt, `weights` the weights directory, `budget` the weight budget in
  // bytes (a stage may hold half of it), `prefetch` the read-ahead switch.
  StreamingDiT(const std::filesystem::path& graph, const std::filesystem::path& weights,
               std::uint64_t budget, bool prefetch);

  // The DiT output for `latent` and `noise` (device tensors). `cancel` must be callable from any
  // thread; an empty `diagnostics` suppresses the per-stage lines. A read-ahead still in flight has
  // ended when the call returns, however it returns.
  Run run;
};

}  // namespace omb::torch_backend
