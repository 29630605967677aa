// External weights binding: one safetensors file, read once in bounded chunks and hashed while it is
// read, proved against its manifest record (the rules are in safetensors_header.h), its tensors read
// straight into the storage of the graph's placeholder parameters.
#include "native/torch/external_weights.h"

#include "native/platform/common_crypto.h"
#include "native/torch/graph.h"
#include "native/torch/safetensors_header.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace omb::torch_backend {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr std::uint64_t kReadBytes = 4ull << 20;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The open weights file. Every byte taken from it passes through read_exact and into the digest.
class HashedFile {
 public:
  explicit HashedFile(const fs::path& path) : in_(path, std::ios::binary) {}

  // Reads exactly `count` bytes into `destination` in chunks of at most 4 MiB, polling the thread's
  // cancel flag before each chunk.
  void read_exact(void* destination, std::uint64_t count) {
    char* out = static_cast<char*>(destination);
    while (count > 0) {
      if (streaming::cancel_requested()) fail("cancelled");
      const std::uint64_t chunk = std::min(count, kReadBytes);
      in_.read(out, static_cast<std::streamsize>(chunk));
      if (!in_) fail("truncated tensor data");
      hash_.update(out, static_cast<std::size_t>(chunk));
      out += chunk;
      count -= chunk;
    }
  }

  // Reads and drops `count` bytes through a scratch buffer of at most 4 MiB.
  void discard(std::uint64_t count) {
    std::vector<char> scratch(static_cast<std::size_t>(std::min(count, kReadBytes)));
    while (count > 0) {
      const std::uint64_t chunk = std::min<std::uint64_t>(count, scratch.size());
      read_exact(scratch.data(), chunk);
      count -= chunk;
    }
  }

  bool at_end() { return in_.peek() == std::ifstream::traits_type::eof(); }
  std::string digest() { return hash_.finish_hex(); }

 private:
  std::ifstream in_;
  platform::Sha256 hash_;
};

at::ScalarType scalar_type(safetensors::DType dtype) {
  switch (dtype) {
    case safetensors::DType::bf16: return at::kBFloat16;
    case safetensors::DType::f16: return at::kHalf;
    case safetensors::DType::f32: break;
  }
  return at::kFloat;
}

}  // namespace

void bind_external_weights(torch::jit::Module& module, const json& record,
                           const fs::path& directory) {
  const fs::path dir = fs::canonical(directory);

  const std::string name = safetensors::file_name(record);

  const fs::path file = dir / name;
  if (fs::is_symlink(fs::symlink_status(file)) || !fs::is_regular_file(fs::status(file)) ||
      fs::canonical(file).parent_path() != dir)
    fail("tensor file escapes directory");

  const std::uint64_t bytes = safetensors::file_bytes(record);
  if (bytes != fs::file_size(file)) fail("tensor byte size mismatch");

  HashedFile in(file);
  unsigned char length_field[8];
  in.read_exact(length_field, sizeof length_field);
  const std::uint64_t header_bytes = safetensors::header_length(length_field, bytes);
  const std::uint64_t data_bytes = bytes - 8 - header_bytes;

  std::string header_text(static_cast<std::size_t>(header_bytes), '\0');
  in.read_exact(header_text.data(), header_bytes);
  const json header = safetensors::parse_header(header_text);
  safetensors::check_schema(header, record);

  std::unordered_map<std::string, at::Tensor> parameters;
  for (const auto& parameter : module.named_parameters(/*recurse=*/true))
    parameters.emplace(parameter.name, parameter.value);
  for (const auto& parameter : parameters) {
    if (!header.contains(parameter.first)) fail("missing tensor parameter");
  }

  std::uint64_t cursor = 0;
  for (const auto& entry : safetensors::sorted_entries(header)) {
    const std::string& tensor_name = entry.second;
    const safetensors::TensorSlice slice =
        safetensors::tensor_slice(header.at(tensor_name), cursor, data_bytes);
    const at::ScalarType dtype = scalar_type(slice.dtype);
    const std::uint64_t tensor_bytes = slice.bytes;

    const auto parameter = parameters.find(tensor_name);
    if (parameter != parameters.end()) {
      at::Tensor& placeholder = parameter->second;
      if (placeholder.numel() != 0 || placeholder.scalar_type() != dtype)
        fail("tensor parameter mismatch");
      at::Tensor value = at::empty(slice.shape, at::TensorOptions().dtype(dtype).device(at::kCPU));
      in.read_exact(value.data_ptr(), tensor_bytes);
      placeholder.set_(value);
    } else {
      in.discard(tensor_bytes);
    }
    cursor += tensor_bytes;
  }
  if (cursor != data_bytes || !in.at_end()) fail("unexpected tensor payload");

  if (in.digest() != record.at("sha256").get<std::string>()) fail("tensor checksum mismatch");
}

}  // namespace omb::torch_backend
