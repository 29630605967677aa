// External weights binding: one safetensors file, read once in bounded chunks and hashed while it is
// read, proved against its manifest record, its tensors read straight into the storage of the
// graph's placeholder parameters.
#include "native/torch/external_weights.h"

#include "native/platform/common_crypto.h"
#include "native/torch/graph.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace omb::torch_backend {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr std::uint64_t kMinFileBytes = 8;
constexpr std::uint64_t kMaxFileBytes = 20000000000ull;
constexpr std::uint64_t kMaxHeaderBytes = 16ull << 20;
constexpr std::uint64_t kMaxElements = 10000000000ull;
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

struct DType {
  at::ScalarType type;
  std::uint64_t size;
};

bool dtype_of(const std::string& name, DType& dtype) {
  if (name == "BF16") dtype = {at::kBFloat16, 2};
  else if (name == "F16") dtype = {at::kHalf, 2};
  else if (name == "F32") dtype = {at::kFloat, 4};
  else return false;
  return true;
}

// The dimensions of a `shape` value. A number that is not an integer, or too large for a signed
// 64-bit one, is an invalid shape; a value of another JSON type is the JSON library's error.
std::vector<std::int64_t> dimensions(const json& shape) {
  if (!shape.is_array()) return shape.get<std::vector<std::int64_t>>();
  std::vector<std::int64_t> dims;
  dims.reserve(shape.size());
  for (const json& d : shape) {
    if (d.is_number_float() ||
        (d.is_number_unsigned() &&
         d.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
      fail("invalid tensor shape");
    dims.push_back(d.get<std::int64_t>());
  }
  return dims;
}

// Element count of `dims`, at most 10^10; a negative dimension or a larger count is refused.
std::uint64_t element_count(const std::vector<std::int64_t>& dims) {
  std::uint64_t count = 1;
  for (const std::int64_t d : dims) {
    if (d < 0) fail("invalid tensor shape");
    if (d == 0) {
      count = 0;
      continue;
    }
    if (count > kMaxElements / static_cast<std::uint64_t>(d)) fail("invalid tensor shape");
    count *= static_cast<std::uint64_t>(d);
  }
  return count;
}

}  // namespace

void bind_external_weights(torch::jit::Module& module, const json& record,
                           const fs::path& directory) {
  const fs::path dir = fs::canonical(directory);

  const json& file_value = record.at("file");
  const std::string name = file_value.is_string() ? file_value.get<std::string>() : std::string();
  if (name.empty() || fs::path(name).filename().string() != name ||
      fs::path(name).extension() != ".safetensors")
    fail("unsafe tensor path");

  const fs::path file = dir / name;
  if (fs::is_symlink(fs::symlink_status(file)) || !fs::is_regular_file(fs::status(file)) ||
      fs::canonical(file).parent_path() != dir)
    fail("tensor file escapes directory");

  const json& bytes_value = record.at("bytes");
  if (!bytes_value.is_number()) bytes_value.get<std::uint64_t>();  // the JSON library's type error
  const std::uint64_t bytes = bytes_value.is_number_unsigned() ? bytes_value.get<std::uint64_t>() : 0;
  if (bytes < kMinFileBytes || bytes > kMaxFileBytes || bytes != fs::file_size(file))
    fail("tensor byte size mismatch");

  HashedFile in(file);
  unsigned char length_field[8];
  in.read_exact(length_field, sizeof length_field);
  std::uint64_t header_bytes = 0;
  for (int i = 7; i >= 0; --i) header_bytes = (header_bytes << 8) | length_field[i];
  if (header_bytes > kMaxHeaderBytes || header_bytes > bytes - 8) fail("invalid tensor header");
  const std::uint64_t data_bytes = bytes - 8 - header_bytes;

  std::string header_text(static_cast<std::size_t>(header_bytes), '\0');
  in.read_exact(header_text.data(), header_bytes);
  const json header = json::parse(header_text);

  const json& tensors = record.at("tensors");
  if (!tensors.is_object() || header != tensors) fail("tensor schema mismatch");

  std::unordered_map<std::string, at::Tensor> parameters;
  for (const auto& parameter : module.named_parameters(/*recurse=*/true))
    parameters.emplace(parameter.name, parameter.value);
  for (const auto& parameter : parameters) {
    if (!header.contains(parameter.first)) fail("missing tensor parameter");
  }

  std::vector<std::pair<std::uint64_t, std::string>> entries;
  entries.reserve(header.size());
  for (const auto& item : header.items()) {
    const json& offsets = item.value().at("data_offsets");
    if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
        !offsets[1].is_number_unsigned())
      fail("tensor offsets");
    entries.emplace_back(offsets[0].get<std::uint64_t>(), item.key());
  }
  std::sort(entries.begin(), entries.end());

  std::uint64_t cursor = 0;
  for (const auto& [begin_offset, tensor_name] : entries) {
    const json& entry = header.at(tensor_name);
    const std::vector<std::int64_t> dims = dimensions(entry.at("shape"));
    const json& offsets = entry.at("data_offsets");
    const std::string dtype_name = entry.at("dtype").get<std::string>();

    DType dtype{};
    if (!dtype_of(dtype_name, dtype)) fail("unsupported tensor dtype");
    const std::uint64_t count = element_count(dims);
    const std::uint64_t tensor_bytes = count * dtype.size;
    const std::uint64_t begin = offsets[0].get<std::uint64_t>();
    const std::uint64_t end = offsets[1].get<std::uint64_t>();
    if (begin != cursor || end < cursor || end > data_bytes || end - begin != tensor_bytes)
      fail("tensor layout mismatch");

    const auto parameter = parameters.find(tensor_name);
    if (parameter != parameters.end()) {
      at::Tensor& placeholder = parameter->second;
      if (placeholder.numel() != 0 || placeholder.scalar_type() != dtype.type)
        fail("tensor parameter mismatch");
      at::Tensor value = at::empty(dims, at::TensorOptions().dtype(dtype.type).device(at::kCPU));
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
