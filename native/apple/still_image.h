// Still images for the host: omb::read_image decodes the first image of a JPEG, PNG, TIFF (or other
// format OpenCV reads) into an RGB24 frame as the image is meant to be displayed (EXIF orientation
// applied, alpha premultiplied and dropped, deeper samples rounded to 8 bits); omb::write_image writes
// a frame as a new PNG file and never touches a file that exists. Nothing inside the library calls
// them. No shared state; any thread may call them.
#pragma once

#include "native/apple/media_types.h"
#include "native/common/export.h"

#include <filesystem>

namespace omb {

// The first image of the file as RGB24 with index 0 and time stamp and duration {0, 0}. Throws
// std::runtime_error: "invalid UTF8 path", "image open failed", "image decode failed", "image pixel
// budget exceeded" (a side below 1 or more than 67108864 pixels).
OMB_EXPORT MediaFrame read_image(const std::filesystem::path& path);

// Writes the frame's pixels as a new PNG file. Throws std::runtime_error: "image output exists"
// (anything at the path, even a dangling link), "output image failed" (a side below 1, or a byte
// count other than 3 x width x height), "invalid UTF8 path", "image writer failed: ...", "PNG finalize
// failed: ..."; a failed write removes the file it created.
OMB_EXPORT void write_image(const MediaFrame& frame, const std::filesystem::path& path);

}  // namespace omb
