// The SHA-256 digests that identify the one qualified resident graph package: the graphs of its
// hybrid and all-GPU exports, the postprocess graph and the three weights files. They are settings of
// the build (CMake cache variables compiled into resident_digests.cpp, an object of its own); the test
// build links a variant whose values are those of fixture packages it generates. Every check of the
// library reads them here, never through the exported dit_sha and vae_sha, which a host could
// interpose. Constant; any thread.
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
  const char* dit_weights;  // the value of dit_sha
  const char* vae_weights;  // the value of vae_sha
};

// The pinned digests. Not exported: references inside the library bind to it.
const ResidentDigests& resident_digests();

}  // namespace omb::torch_backend::ane_gpu
