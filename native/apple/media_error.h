// Error messages of the media layer: a short English text, followed by ": " and the underlying
// library's or system's own description when there is one. Also the path check every media
// operation makes before it opens a file. Pure functions; any thread may call them.
#pragma once

#include "native/common/export.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace omb {

// std::runtime_error with `text` alone.
OMB_EXPORT std::runtime_error err(const std::string& text);

// std::runtime_error "<text>: <detail>" (the text alone when `detail` is empty).
OMB_EXPORT std::runtime_error err(const std::string& text, const std::string& detail);

// std::runtime_error "<text>: <FFmpeg's description of error code `averror`>".
OMB_EXPORT std::runtime_error av_err(const std::string& text, int averror);

// std::runtime_error "<text>: <strerror(errno_value)>".
OMB_EXPORT std::runtime_error sys_err(const std::string& text, int errno_value);

// The path's bytes, which must be valid UTF-8; otherwise throws err("invalid UTF8 path").
OMB_EXPORT std::string utf8_path(const std::filesystem::path& path);

}  // namespace omb
