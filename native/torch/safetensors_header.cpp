// Checks of safetensors weights files against their manifest records.
#include "native/torch/safetensors_header.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace omb::torch_backend::safetensors {
namespace {

// Levels of nesting allowed inside the header's top-level value (a valid header has two).
constexpr int kMaxHeaderDepth = 16;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

bool dtype_of(const std::string& name, DType& dtype, std::uint64_t& size) {
  if (name == "BF16") dtype = DType::bf16, size = 2;
  else if (name == "F16") dtype = DType::f16, size = 2;
  else if (name == "F32") dtype = DType::f32, size = 4;
  else return false;
  return true;
}

// The dimensions of a `shape` value. A number that is not an integer, or too large for a signed
// 64-bit one, is an invalid shape; a value of another JSON type is the JSON library's error.
std::vector<std::int64_t> dimensions(const nlohmann::json& shape) {
  if (!shape.is_array()) return shape.get<std::vector<std::int64_t>>();
  std::vector<std::int64_t> dims;
  dims.reserve(shape.size());
  for (const nlohmann::json& d : shape) {
    // The conversion below raises no error by itself: 2.5 would become 2, and 2^63 would turn
    // negative. Negative integers pass through here and are refused later by element_count.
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
    // An empty shape leaves the count at 1, a scalar. After a zero dimension the loop goes on, so
    // that [0, -1] is still refused; the count then stays 0.
    if (d == 0) {
      count = 0;
      continue;
    }
    // Dividing the limit first keeps the product from overflowing. [100000, 100000] passes, since
    // 100000 is not above 10^10 / 100000; [100000, 100001] is refused, since the quotient is
    // 99999.
    if (count > kMaxElements / static_cast<std::uint64_t>(d)) fail("invalid tensor shape");
    count *= static_cast<std::uint64_t>(d);
  }
  return count;
}

}  // namespace

std::string file_name(const nlohmann::json& record) {
  const nlohmann::json& value = record.at("file");
  const std::string name = value.is_string() ? value.get<std::string>() : std::string();
  const std::filesystem::path path(name);
  // A name with a directory part differs from its own last component, as "a/b.safetensors" does
  // from "b.safetensors". A value that is not a string has become empty and fails here too.
  if (name.empty() || path.filename().string() != name || path.extension() != ".safetensors")
    fail("unsafe tensor path");
  return name;
}

std::uint64_t file_bytes(const nlohmann::json& record) {
  const nlohmann::json& value = record.at("bytes");
  if (!value.is_number()) value.get<std::uint64_t>();  // the JSON library's type error
  const std::uint64_t bytes = value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
  if (bytes < kMinFileBytes || bytes > kMaxFileBytes) fail("tensor byte size mismatch");
  return bytes;
}

std::uint64_t header_length(const unsigned char (&field)[8], std::uint64_t file_bytes) {
  std::uint64_t n = 0;
  // Takes the last byte first, as it is the most significant: bytes 16, 1 and six zeros give 1 *
  // 256 + 16 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | field[i];
  // The file size is tested before the subtraction, which would wrap below 8. A header that ends
  // exactly at the end of the file passes and leaves an empty data block.
  if (file_bytes < 8 || n > kMaxHeaderBytes || n > file_bytes - 8) fail("invalid tensor header");
  return n;
}

nlohmann::json parse_header(std::string_view text, const char* too_deep) {
  const auto limit_depth = [too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    // Throwing stops the parse at the first value that is too deep; returning false would merely
    // drop that value and carry on.
    if (depth > kMaxHeaderDepth) fail(too_deep);
    return true;
  };
  return nlohmann::json::parse(text.begin(), text.end(), limit_depth);
}

void check_schema(const nlohmann::json& header, const nlohmann::json& record) {
  const nlohmann::json& tensors = record.at("tensors");
  // Key order does not matter to this comparison, and 2 equals 2.0, so the later checks of number
  // types are still needed.
  if (!tensors.is_object() || header != tensors) fail("tensor schema mismatch");
}

std::vector<std::pair<std::uint64_t, std::string>> sorted_entries(const nlohmann::json& header) {
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  entries.reserve(header.size());
  for (const auto& item : header.items()) {
    const nlohmann::json& offsets = item.value().at("data_offsets");
    if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
        !offsets[1].is_number_unsigned())
      fail("tensor offsets");
    entries.emplace_back(offsets[0].get<std::uint64_t>(), item.key());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// When entries are taken in sorted_entries order and the cursor moves on by each slice's bytes,
// those that pass leave no gap or overlap between tensors.
TensorSlice tensor_slice(const nlohmann::json& entry, std::uint64_t cursor, std::uint64_t data_bytes) {
  TensorSlice slice;
  slice.shape = dimensions(entry.at("shape"));
  const nlohmann::json& offsets = entry.at("data_offsets");
  if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
      !offsets[1].is_number_unsigned())
    fail("tensor offsets");  // sorted_entries has checked this already when called in order
  const std::string dtype_name = entry.at("dtype").get<std::string>();

  std::uint64_t element_size = 0;
  if (!dtype_of(dtype_name, slice.dtype, element_size)) fail("unsupported tensor dtype");
  slice.bytes = element_count(slice.shape) * element_size;
  const std::uint64_t begin = offsets[0].get<std::uint64_t>();
  const std::uint64_t end = offsets[1].get<std::uint64_t>();
  // The first two tests keep end - begin from wrapping. For shape [2, 3] in F16 at cursor 100, the
  // size is 6 * 2 = 12 bytes and the offsets must be [100, 112].
  if (begin != cursor || end < cursor || end > data_bytes || end - begin != slice.bytes)
    fail("tensor layout mismatch");
  return slice;
}

}  // namespace omb::torch_backend::safetensors
