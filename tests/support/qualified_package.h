// The fixture packages that stand for the qualified resident export, in its hybrid and all-GPU
// variants: streaming packages (dit_fixture.h) at the 4:3 geometry with single-frame graphs only,
// whose VAE graphs and DiT differ between the variants while the postprocess graph is shared. The
// test build pins their digests (make_resident_digests). Saving graphs is byte-deterministic, so a
// package written at test time has the pinned digests. Thread-compatible.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

namespace omb::test {

nlohmann::json write_qualified_package(const std::filesystem::path& dir,
                                       const std::filesystem::path& weights_dir, bool hybrid);

}  // namespace omb::test
