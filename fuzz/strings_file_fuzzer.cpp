// Fuzz target: the strings-table parser of the launcher's bundles, on arbitrary file bytes. A parsed
// table must hold only well-formed UTF-8, since the alert shows its texts.
#include "native/platform/strings_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The strict UTF-8 the parser promises (no overlong forms, surrogates or values past U+10FFFF).
bool well_formed_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || i + length > s.size()) return false;
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto table = omb::platform::parse_strings_file(bytes, &error);
  if (!table) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  for (const auto& [key, value] : *table) {
    if (!well_formed_utf8(key) || !well_formed_utf8(value)) std::abort();
  }
  return 0;
}
