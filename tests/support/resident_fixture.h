// What the resident, hybrid and FFN-probe tests share: the qualified fixture packages and the hybrid
// model package for their DiT blocks, written once per process on first use into a directory that
// is removed when the process ends; device activations; the relative error the FP16 tolerances use;
// and one restore through the flat interface. Call from one thread (the test's).
#pragma once

#include "native/torch/include/ombt.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace omb::test {

// The qualified package of a variant (hybrid or all-GPU) and its weights directory.
const std::filesystem::path& qualified_package(bool hybrid);
const std::filesystem::path& qualified_weights(bool hybrid);
// The hybrid model package with working models for qualified_dit_blocks(), naming the build's
// pinned DiT weights digest.
const std::filesystem::path& qualified_models();

// Pins libtorch's thread pool to two threads (once per process).
void pin_threads();

// rows x width normal values as a BF16 tensor on the device.
at::Tensor device_activation(std::int64_t rows, std::uint64_t seed, std::int64_t width = 2560);

// The largest difference relative to the reference's largest magnitude.
double relative_error(const at::Tensor& got, const at::Tensor& expected);

// `frames` ([T, 3, H, W] float CPU) through ombt_restore_independent; the restored frames as a float
// CPU tensor, or the engine's message in `error` (and an undefined tensor).
at::Tensor restore_independent(ombt_session* session, const at::Tensor& frames, std::uint64_t seed,
                               bool postprocess, std::string* error = nullptr);

}  // namespace omb::test
