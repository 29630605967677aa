// Fuzz target: the still-image header reader (container, declared size, EXIF orientation of JPEG
// APP1, PNG eXIf and TIFF directories) on arbitrary file bytes, followed, as the image reader does,
// by clearing a TIFF file's stored orientation in place.
#include "native/apple/image_header.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that the sanitizer sees any write past the file's end.
  std::vector<std::uint8_t> bytes(data, data + size);
  const omb::ImageHeader header = omb::read_image_header(bytes.data(), bytes.size());
  if (header.orientation_field) {
    const omb::ImageHeader::Field& f = *header.orientation_field;
    // The field the reader points at lies inside the file and has an integer's size.
    if (f.offset > size || f.size > size - f.offset) std::abort();
    if (f.size != 1 && f.size != 2 && f.size != 4) std::abort();
  }
  omb::clear_tiff_orientation(header, bytes.data(), bytes.size());
  (void)omb::tiff_orientation(data, size);
  return 0;
}
