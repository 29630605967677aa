// omb::torch_backend::AneFfn: a measuring probe that runs the block-0 video MLP of the single-frame
// DiT graph through a Core ML model instead of the device, and reports what that costs. It is built
// from a compiled model directory and a capture directory of the layer's reference weights, both
// verified file by file against their manifests; `bind` checks that a graph's layer has exactly the
// captured weights and rewrites its forward into `ombrel2_ane::ffn(x, id)`, an operator registered
// when the library loads, which finds the probe through a process-wide registry of weak pointers.
//
// Must be owned by a shared pointer. `forward` and `report` are serialised by the probe's mutex;
// `forward` runs on the thread that executes the graph. The registry is guarded by its own mutex.
#pragma once

#include "native/common/export.h"

#include <torch/script.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace omb::torch_backend {

class OMB_EXPORT AneFfn : public std::enable_shared_from_this<AneFfn> {
 public:
  AneFfn(const std::filesystem::path& model_dir, const std::filesystem::path& capture_dir);
  ~AneFfn();
  AneFfn(const AneFfn&) = delete;
  AneFfn& operator=(const AneFfn&) = delete;

  // Checks the DiT module's block-0 video MLP against the capture and rewrites its forward into one
  // call of the probe's operator; registers the probe.
  void bind(torch::jit::Module& dit);
  // x: a device BFloat16 tensor [1376, 2560]; returns the layer's output of the same kind.
  at::Tensor forward(const at::Tensor& x);
  // The probe's counters and timings as compact JSON with sorted keys.
  std::string report() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

namespace ffn_probe {
// hidden x bucket FP16 values (channel-major) of activation rows offset .. offset + bucket - 1 of the
// row-major float array x (rows x hidden); rows past the end are zero.
OMB_EXPORT std::vector<std::uint16_t> pack(const float* x, int rows, int hidden, int offset, int bucket);
// As pack, into `out` (hidden x bucket values, every one written, whatever it held): the form for a
// destination that already exists, such as a model input, without a copy on the way. On a failure
// `out` holds a partial result.
OMB_EXPORT void pack_into(const float* x, int rows, int hidden, int offset, int bucket, std::uint16_t* out);
// The plain loop behind pack (pack runs a vector kernel where the processor has one); not exported.
std::vector<std::uint16_t> pack_reference(const float* x, int rows, int hidden, int offset, int bucket);
// Writes rows offset .. of `out` (rows x hidden floats) from the FP16 output y, whose element of row
// i and channel c is y[i * row_stride + c * channel_stride]; padding rows are ignored.
OMB_EXPORT void unpack(const std::uint16_t* y, float* out, int rows, int hidden, int offset, int bucket,
                       std::size_t channel_stride, std::size_t row_stride);
}  // namespace ffn_probe

}  // namespace omb::torch_backend
