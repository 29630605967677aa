// Where one tensor of a safetensors checkpoint lies and what it is: its entry in the header checked
// against the file (offsets inside the data block, a known dtype, a shape whose byte count matches
// the range). Shared by the weight store and the Wan weight stream. Pure functions; any thread.
#pragma once

#include "native/common/export.h"

#include <c10/core/ScalarType.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bx::detail {

struct WeightSlice {
  c10::ScalarType dtype = c10::ScalarType::Byte;
  std::vector<std::int64_t> shape;  // empty for a scalar of one element
  std::uint64_t offset = 0;         // absolute file offset: data offset + begin
  std::uint64_t bytes = 0;          // end - begin
};

// The safetensors dtype strings a checkpoint may use, and their scalar types.
struct WeightTypeName {
  std::string_view name;
  c10::ScalarType type;
};
inline constexpr WeightTypeName kWeightTypes[] = {
    {"U8", c10::ScalarType::Byte},       {"I8", c10::ScalarType::Char},
    {"I32", c10::ScalarType::Int},       {"I64", c10::ScalarType::Long},
    {"F16", c10::ScalarType::Half},      {"BF16", c10::ScalarType::BFloat16},
    {"F32", c10::ScalarType::Float},     {"F64", c10::ScalarType::Double},
};

// The scalar type of a safetensors dtype string: U8, I8, I32, I64, F16, BF16, F32 or F64; anything
// else is std::runtime_error "Unsupported tensor type / 不支持的张量类型: " followed by the string.
OMB_EXPORT c10::ScalarType weight_type(const std::string& dtype);

// The slice of the header entry `entry` in a file of `file_size` bytes whose data block begins at
// `data_offset`. Fails with "Invalid offsets / 偏移无效", "Unsupported tensor type / 不支持的张量类型: ...",
// "Invalid weight dimensions / 权重尺寸无效" or "Tensor length mismatch / 张量长度不符"; keys of the
// wrong JSON type are the JSON library's errors.
OMB_EXPORT WeightSlice weight_slice(const nlohmann::json& entry, std::uint64_t data_offset,
                                    std::uint64_t file_size);

}  // namespace bx::detail
