// Shared fixtures of the resident, hybrid and FFN-probe tests.
#include "tests/support/resident_fixture.h"

#include "native/platform/mps.h"
#include "native/torch/ane_gpu.h"
#include "tests/support/hybrid_models.h"
#include "tests/support/qualified_package.h"
#include "tests/support/temp_dir.h"

#include <ATen/Parallel.h>

#include <memory>
#include <optional>

namespace omb::test {
namespace fs = std::filesystem;
namespace {

const TempDir& shared_dir() {
  static const TempDir dir;  // removed when the process ends
  return dir;
}

struct Variant {
  fs::path package, weights;
};

// Writes a variant on its first request and keeps its paths in a static slot, so returned
// references stay valid between calls. The slot is filled only after the write, so a write that
// throws is tried again on the next call. No lock guards the slots.
const Variant& variant(bool hybrid) {
  static std::optional<Variant> written[2];
  std::optional<Variant>& v = written[hybrid ? 1 : 0];
  if (!v) {
    const std::string name = hybrid ? "hybrid" : "gpu";
    Variant made{shared_dir() / name, shared_dir() / (name + "-weights")};
    write_qualified_package(made.package, made.weights, hybrid);
    v = made;
  }
  return *v;
}

}  // namespace

const fs::path& qualified_package(bool hybrid) { return variant(hybrid).package; }
const fs::path& qualified_weights(bool hybrid) { return variant(hybrid).weights; }

const fs::path& qualified_models() {
  static const fs::path root = [] {
    HybridModelOptions options;
    options.sha256 = torch_backend::ane_gpu::dit_sha;
    // Both calls return the same static vector, so the two iterators form one range.
    options.blocks.insert(qualified_dit_blocks().begin(), qualified_dit_blocks().end());
    write_hybrid_models(shared_dir() / "models", options);
    return shared_dir() / "models";
  }();
  return root;
}

void pin_threads() {
  // The static initialiser runs once, so later calls leave the thread count as it is.
  static const bool pinned = [] {
    at::set_num_threads(2);
    return true;
  }();
  (void)pinned;
}

// Values are drawn on the CPU from a generator of their own, so a seed gives the same tensor
// whatever other random draws came before.
at::Tensor device_activation(std::int64_t rows, std::uint64_t seed, std::int64_t width) {
  at::Generator gen = at::detail::createCPUGenerator(seed);
  return platform::mps::upload(at::randn({rows, width}, gen).to(at::kBFloat16));
}

double relative_error(const at::Tensor& got, const at::Tensor& expected) {
  const at::Tensor e = expected.to(at::kFloat);
  // For example, 2.1 and -4 against 2 and -4 give 0.1 / 4 = 0.025. An all-zero reference makes
  // this a division by zero.
  return ((got.to(at::kFloat) - e).abs().max() / e.abs().max()).item<double>();
}

at::Tensor restore_independent(ombt_session* session, const at::Tensor& frames, std::uint64_t seed,
                               bool postprocess, std::string* error) {
  // The call below gets a bare pointer and sizes without strides, so the values have to be dense
  // floats, held by this local while it runs.
  const at::Tensor input = frames.to(at::kFloat).contiguous();
  char err[512] = {};
  ombt_result* result = nullptr;
  if (ombt_restore_independent(session, input.data_ptr<float>(), static_cast<size_t>(input.numel()),
                               static_cast<int>(input.size(0)), static_cast<int>(input.size(2)),
                               static_cast<int>(input.size(3)), seed, postprocess ? 1 : 0, &result, err,
                               sizeof err) != 0) {
    if (error) *error = err;
    return at::Tensor();
  }
  // from_blob only borrows result->data, so the clone has to be made before ombt_free_result
  // releases it.
  const at::Tensor out =
      at::from_blob(result->data, {result->frames, 3, result->height, result->width}, at::kFloat).clone();
  ombt_free_result(result);
  if (error) error->clear();
  return out;
}

}  // namespace omb::test
