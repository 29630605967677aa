// The rules a graph package's manifest.json must meet, apart from reading any graph: what a session
// needs of it (alignment flags and model geometry). The manifest comes from outside the engine, so
// these checks take any JSON value and fail cleanly; they touch no file and no libtorch state.
// Pure functions; any thread may call them.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace omb::torch_backend {

// A model geometry: output size and the padded frame size the graphs run at.
struct ModelGeometry {
  int output_height = 512;
  int output_width = 682;
  int height = 512;
  int padded_width = 688;
};

// What a session takes from its package's manifest: `python_aligned` and `offloadable` must both be
// true, and the geometry (with its defaults) must be one of the validated ones. Throws
// std::runtime_error naming the rule broken; a present key of another type is the JSON library's
// type error.
ModelGeometry session_geometry(const nlohmann::json& manifest);

}  // namespace omb::torch_backend
