// Error messages of the media layer.
#include "native/apple/media_error.h"

#include "native/common/utf8.h"

#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace omb {

std::runtime_error err(const std::string& text) { return std::runtime_error(text); }

std::runtime_error err(const std::string& text, const std::string& detail) {
  return std::runtime_error(detail.empty() ? text : text + ": " + detail);
}

std::runtime_error av_err(const std::string& text, int averror) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  // A negative result means FFmpeg has no description for the code, so the number itself is
  // reported to keep the failure identifiable.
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
  // Checked before the string is returned, so a caller never receives bytes that fail the UTF-8
  // test; the path is not normalised or converted.
  if (!utf8::valid(s)) throw err("invalid UTF8 path");
  return s;
}

}  // namespace omb
