// omb::torch_backend::AneFfn: the Neural Engine feed-forward probe that can be bound into the
// single-frame DiT graph. Its own mutex serialises forward and report.
//
// The probe's Core ML side is not built yet: constructing one fails with a clear error, so no
// pipeline ever holds one.
#pragma once

#include "native/common/export.h"

#include <torch/script.h>

#include <filesystem>
#include <string>

namespace omb::torch_backend {

class OMB_EXPORT AneFfn {
 public:
  AneFfn(const std::filesystem::path& model_dir, const std::filesystem::path& capture_dir);
  ~AneFfn();
  AneFfn(const AneFfn&) = delete;
  AneFfn& operator=(const AneFfn&) = delete;

  // Rewrites the DiT module so that its feed-forward runs through the probe.
  void bind(torch::jit::Module& module);
  // The probe's JSON report.
  std::string report() const;
};

}  // namespace omb::torch_backend
