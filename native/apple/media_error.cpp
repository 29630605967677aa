// Error messages of the media layer.
#include "native/apple/media_error.h"

#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace omb {
namespace {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    int extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace

std::runtime_error err(const std::string& text) { return std::runtime_error(text); }

std::runtime_error err(const std::string& text, const std::string& detail) {
  return std::runtime_error(detail.empty() ? text : text + ": " + detail);
}

std::runtime_error av_err(const std::string& text, int averror) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(averror, buffer, sizeof buffer) < 0) {
    std::snprintf(buffer, sizeof buffer, "error %d", averror);
  }
  return err(text, buffer);
}

std::runtime_error sys_err(const std::string& text, int errno_value) {
  return err(text, std::strerror(errno_value));
}

std::string utf8_path(const std::filesystem::path& path) {
  std::string s = path.native();
  if (!valid_utf8(s)) throw err("invalid UTF8 path");
  return s;
}

}  // namespace omb
