// The SHA-256 digests that identify the one qualified resident graph package: the graphs of its
// hybrid and all-GPU exports, the postprocess graph and the three weights files. They are settings of
// the build (CMake cache variables compiled into resident_digests.cpp); the test build links a variant
// whose values are those of fixture packages it generates. Constant; any thread.
#pragma once

namespace omb::torch_backend::ane_gpu {

struct ResidentDigests {
  const char* encode_hybrid;
  const char* encode_gpu;
  const char* dit_hybrid;
  const char* dit_gpu;
  const char* decode_hybrid;
  const char* decode_gpu;
  const char* postprocess;
  const char* postprocess_weights;
};

// The pinned graph digests and the postprocess weights digest (dit_sha and vae_sha: ane_gpu.h).
const ResidentDigests& resident_digests();

}  // namespace omb::torch_backend::ane_gpu
