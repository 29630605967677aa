// The rules a safetensors weights file must meet against the `weights` record of its graph in a
// package manifest: the record's file name and size, the header length field, the header itself
// (equal to the record's `tensors`), and the layout of every tensor in the data block. The file and
// the manifest come from outside the engine, so these checks take any bytes and any JSON value and
// fail cleanly; they read no file and touch no libtorch state (the binding, external_weights.cpp,
// does the reading). Pure functions; any thread may call them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace omb::torch_backend::safetensors {

inline constexpr std::uint64_t kMinFileBytes = 8;
inline constexpr std::uint64_t kMaxFileBytes = 20000000000ull;
inline constexpr std::uint64_t kMaxHeaderBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxElements = 10000000000ull;

// The element types a weights file may hold.
enum class DType { bf16, f16, f32 };

// The record's `file`: a non-empty bare file name with the extension ".safetensors" (a name that is
// only ".safetensors" has none); otherwise "unsafe tensor path".
std::string file_name(const nlohmann::json& record);

// The record's `bytes` when it is a whole number from 8 to 20000000000; otherwise "tensor byte size
// mismatch" (a value that is no number is the JSON library's type error).
std::uint64_t file_bytes(const nlohmann::json& record);

// The header length N of the file's leading 8-byte little-endian field. N must be at most 16 MiB
// and leave the field and the header inside a file of `file_bytes`; otherwise "invalid tensor
// header".
std::uint64_t header_length(const unsigned char (&field)[8], std::uint64_t file_bytes);

// The header text parsed as strict JSON (a syntax error is the JSON library's parse error). More
// than 16 levels of nesting inside the header's top-level value, far more than a header has ({name:
// {key: [numbers]}} has two), is "invalid tensor header": comparing such values with the record
// would recurse once per level. `too_deep` is the message of that refusal.
nlohmann::json parse_header(std::string_view text, const char* too_deep = "invalid tensor header");

// "tensor schema mismatch" unless the record's `tensors` is an object equal to the header.
void check_schema(const nlohmann::json& header, const nlohmann::json& record);

// Every header entry as (begin offset, name), sorted by offset and then by name. Each entry's
// `data_offsets` must be an array of exactly two unsigned numbers, otherwise "tensor offsets"; an
// entry that is not an object (such as a string-valued `__metadata__`) is the JSON library's error.
std::vector<std::pair<std::uint64_t, std::string>> sorted_entries(const nlohmann::json& header);

// One tensor of the data block, checked.
struct TensorSlice {
  DType dtype = DType::f32;
  std::vector<std::int64_t> shape;
  std::uint64_t bytes = 0;  // begins at the cursor it was checked against
};

// Checks the header entry of a tensor that must begin at `cursor` of a data block of `data_bytes`:
// its dtype ("BF16", "F16" or "F32", otherwise "unsupported tensor dtype"), its shape (no negative
// dimension, at most 10^10 elements, otherwise "invalid tensor shape") and its offsets (beginning at
// the cursor, ending inside the block, spanning exactly its bytes, otherwise "tensor layout
// mismatch").
TensorSlice tensor_slice(const nlohmann::json& entry, std::uint64_t cursor, std::uint64_t data_bytes);

}  // namespace omb::torch_backend::safetensors
