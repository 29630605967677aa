// Binding of a graph's external safetensors weights into its zero-element parameter placeholders.
// Runs on the loading thread; polls omb::streaming::vae_cancel_flag while it reads.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <torch/script.h>

#include <filesystem>

namespace omb::torch_backend {

// Verifies the weights file that `record` describes inside `directory` and binds every tensor it
// names into the module's parameters, on the host. Call with gradient mode off.
void bind_external_weights(torch::jit::Module& module, const nlohmann::json& record,
                           const std::filesystem::path& directory);

}  // namespace omb::torch_backend
