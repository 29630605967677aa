// What the still-image reader learns from an image file's own bytes before it decodes anything: the
// container (JPEG, PNG, TIFF), the pixel size its header declares, and the EXIF orientation (JPEG APP1
// "Exif", PNG eXIf, or the TIFF file's first directory). The bytes come from outside, so every offset
// is checked against the end before it is followed; a structure that contradicts itself ends the
// search and yields what was found before it. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace omb {

enum class ImageContainer { unknown, jpeg, png, tiff };

struct ImageHeader {
  ImageContainer container = ImageContainer::unknown;
  // The pixel size the header declares, when it declares one (a JPEG whose height comes later in a
  // DNL segment declares none).
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  // The EXIF orientation tag's value as stored (any integer), 1 when there is none.
  std::int64_t orientation = 1;
  // In a TIFF file, where the orientation value is stored: its offset, its size in bytes (1, 2 or 4)
  // and byte order. Some TIFF decoders apply the orientation themselves; setting the value to 1
  // first keeps them from doing so.
  struct Field {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    bool big_endian = true;
  };
  std::optional<Field> orientation_field;
};

// Sets the stored orientation of a TIFF file to 1 (upright) in place, where the header found one.
void clear_tiff_orientation(const ImageHeader& header, std::uint8_t* data, std::size_t size);

// Reads the header facts of the image file held in [data, data + size).
ImageHeader read_image_header(const std::uint8_t* data, std::size_t size);

// The orientation tag in the first image directory of a TIFF structure (the payload of an EXIF
// block, or a whole TIFF file), read as an integer; nothing when there is no readable tag.
std::optional<std::int64_t> tiff_orientation(const std::uint8_t* data, std::size_t size);

}  // namespace omb
