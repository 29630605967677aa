// Fuzz target: the checks of a safetensors weights file, on arbitrary file bytes, in the order the
// external weights binding applies them: the length field, the header (compared with itself as the
// manifest's record, since the record is an exact copy of the header), the entries' offsets, and
// every tensor's dtype, shape and place in the data block. A tensor the checks accept must lie
// inside the file, and accepted tensors must tile the data block.
#include "native/torch/safetensors_header.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace st = omb::torch_backend::safetensors;
  try {
    nlohmann::json record = {{"file", "weights.safetensors"}, {"bytes", size}};
    const std::uint64_t bytes = st::file_bytes(record);
    unsigned char field[8];
    std::memcpy(field, data, sizeof field);  // file_bytes refused anything shorter
    const std::uint64_t header_bytes = st::header_length(field, bytes);
    if (8 + header_bytes > size) std::abort();
    const std::uint64_t data_bytes = bytes - 8 - header_bytes;

    const std::string_view text(reinterpret_cast<const char*>(data) + 8,
                                static_cast<std::size_t>(header_bytes));
    const nlohmann::json header = st::parse_header(text);
    record["tensors"] = header;
    st::check_schema(header, record);

    std::uint64_t cursor = 0;
    for (const auto& entry : st::sorted_entries(header)) {
      const st::TensorSlice slice = st::tensor_slice(header.at(entry.second), cursor, data_bytes);
      // The bytes the binding would read next lie inside the data block.
      if (cursor + slice.bytes > data_bytes || 8 + header_bytes + cursor + slice.bytes > size) {
        std::abort();
      }
      cursor += slice.bytes;
    }
    if (cursor > data_bytes) std::abort();
  } catch (const std::exception&) {
    // Refusals are the expected outcome.
  }
  return 0;
}
