// Fuzz target: a Braxen checkpoint on arbitrary file bytes, opened as the restore pass opens it (the
// weight store's constructor on a file: header length, header JSON, `__metadata__` identity, and for
// the Wan kinds the key translation and the ConvRot layers with their companions). The bytes are
// opened as a generic checkpoint, and as the kind whose identity its metadata names (or, when it
// names none, a kind chosen by the file's size, to reach the refusals). An accepted checkpoint must
// serve every entry whose slice checks pass from inside the file, with the dtype and shape the header
// claims; for the Wan kinds every ConvRot layer must be reachable under its runtime names with the
// dtypes and shapes that were checked.
#include "fuzz/fuzz_support.h"
#include "native/braxen/layers/weight_slice.h"
#include "native/braxen/layers/weights.h"

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;

constexpr bx::BraxCheckpoint kKinds[] = {bx::BraxCheckpoint::WanX2, bx::BraxCheckpoint::FlashX2,
                                         bx::BraxCheckpoint::WanX4, bx::BraxCheckpoint::FlashX4};
constexpr const char* kFormats[] = {"braxen-wan-x2-v1", "braxen-flash-x2-v1", "pelrin-wan-v1",
                                    "pelrin-flash-v1"};

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void require(bool ok) {
  if (!ok) std::abort();
}

// The kind whose identity the header's metadata names, or one chosen by `size`.
bx::BraxCheckpoint kind_to_open(const json& header, std::size_t size) {
  try {
    const json config = json::parse(header.at("__metadata__").at("config").get<std::string>());
    for (std::size_t i = 0; i < 4; ++i) {
      if (config.at("format") == json(kFormats[i])) return kKinds[i];
    }
  } catch (const std::exception&) {
  }
  return kKinds[size % 4];
}

// What the engine relies on once a checkpoint is open: every entry with a valid slice lies in the
// file and comes back with its dtype and shape. Any exception here is a broken invariant: callers
// let it escape, which ends the process.
void check_accepted(const bx::Weights& weights, std::uint64_t file_size) {
  require(weights.data_offset >= 8 && weights.data_offset <= file_size);
  if (!weights.header.is_object()) return;
  for (auto it = weights.header.begin(); it != weights.header.end(); ++it) {
    if (it.key() == "__metadata__") continue;
    bx::detail::WeightSlice slice;
    try {
      slice = bx::detail::weight_slice(it.value(), weights.data_offset, file_size);
    } catch (const std::exception&) {
      continue;  // refused when asked for, as it must be
    }
    require(slice.offset >= weights.data_offset && slice.offset <= file_size &&
            slice.bytes <= file_size - slice.offset);
    const at::Tensor tensor = weights.get(it.key());  // must not fail for a checked slice
    const c10::ScalarType expected = at::isFloatingType(slice.dtype) ? weights.dtype : slice.dtype;
    require(tensor.scalar_type() == expected && tensor.sizes().vec() == slice.shape);
  }
  if (!bx::is_wan_checkpoint(weights.kind)) return;
  for (auto it = weights.header.begin(); it != weights.header.end(); ++it) {
    if (!ends_with(it.key(), ".comfy_quant")) continue;
    const std::string base = it.key().substr(0, it.key().size() - std::string_view(".comfy_quant").size());
    const auto slice_of = [&](const char* suffix) {
      require(weights.contains(base + suffix));
      return bx::detail::weight_slice(weights.header.at(base + suffix), weights.data_offset, file_size);
    };
    const bx::detail::WeightSlice weight = slice_of(".weight");
    const bx::detail::WeightSlice scale = slice_of(".weight_scale");
    const bx::detail::WeightSlice bias = slice_of(".bias");
    require(weight.dtype == c10::ScalarType::Char && weight.shape.size() == 2 && weight.shape[0] % 128 == 0 &&
            weight.shape[1] % 512 == 0 && weight.shape[0] > 0 && weight.shape[1] > 0);
    const std::int64_t rows = weight.shape[0];
    require(scale.dtype == c10::ScalarType::Float && scale.shape == std::vector<std::int64_t>{rows, 1});
    require(bias.dtype == c10::ScalarType::BFloat16 && bias.shape == std::vector<std::int64_t>{rows});
  }
}

// The file opened as `kind`, or null when it was refused (the expected outcome). Only the opening is
// under the refusal's catch: the checks of an accepted checkpoint run outside it, so that a throw
// there ends the process like a failed requirement.
std::unique_ptr<const bx::Weights> open_as(const std::string& path, bx::BraxCheckpoint kind) {
  try {
    return std::make_unique<const bx::Weights>(path, c10::Device(c10::kCPU), c10::ScalarType::Float,
                                               /*keep_dtypes=*/false, kind, /*allow_tensorops=*/false);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const omb::fuzz::Scratch scratch;
  const std::string path = (scratch / "checkpoint.safetensors").string();
  omb::fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  json header;
  if (const auto generic = open_as(path, bx::BraxCheckpoint::Generic)) {
    check_accepted(*generic, size);
    header = generic->header;
  }
  if (const auto weights = open_as(path, kind_to_open(header, size))) check_accepted(*weights, size);
  return 0;
}
