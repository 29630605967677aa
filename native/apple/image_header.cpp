// Header facts of JPEG, PNG and TIFF files, read with explicit bounds checks.
#include "native/apple/image_header.h"

#include <cstring>

namespace omb {
namespace {

// Bounds-checked reads at absolute positions of a byte range, in either byte order. A read that
// would pass the end yields nothing; positions are 64-bit so that no sum of outside values wraps.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size, bool big_endian = true)
      : data_(data), size_(size), big_endian_(big_endian) {}

  std::uint64_t size() const { return size_; }
  bool has(std::uint64_t pos, std::uint64_t n) const { return pos <= size_ && n <= size_ - pos; }
  const std::uint8_t* at(std::uint64_t pos) const { return data_ + pos; }

  std::optional<std::uint32_t> u8(std::uint64_t pos) const {
    if (!has(pos, 1)) return std::nullopt;
    return data_[pos];
  }
  std::optional<std::uint32_t> u16(std::uint64_t pos) const {
    if (!has(pos, 2)) return std::nullopt;
    const std::uint32_t a = data_[pos], b = data_[pos + 1];
    return big_endian_ ? (a << 8) | b : (b << 8) | a;
  }
  std::optional<std::uint32_t> u32(std::uint64_t pos) const {
    if (!has(pos, 4)) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t byte = data_[pos + (big_endian_ ? i : 3 - i)];
      v = (v << 8) | byte;
    }
    return v;
  }
  bool matches(std::uint64_t pos, const char* text, std::size_t n) const {
    return has(pos, n) && std::memcmp(data_ + pos, text, n) == 0;
  }

 private:
  const std::uint8_t* data_;
  std::uint64_t size_;
  bool big_endian_;
};

constexpr std::uint32_t kTagImageWidth = 0x0100;
constexpr std::uint32_t kTagImageLength = 0x0101;
constexpr std::uint32_t kTagOrientation = 0x0112;

// TIFF field types that hold integers, and their sizes.
std::optional<std::uint32_t> integer_type_size(std::uint32_t type) {
  switch (type) {
    case 1: case 6: return 1;  // BYTE, SBYTE
    case 3: case 8: return 2;  // SHORT, SSHORT
    case 4: case 9: return 4;  // LONG, SLONG
    default: return std::nullopt;
  }
}

struct TiffValue {
  std::int64_t value = 0;
  ImageHeader::Field field;
};

// The first value of an integer field of the first image directory of a TIFF structure.
std::optional<TiffValue> tiff_field(const std::uint8_t* data, std::size_t size, std::uint32_t tag) {
  const Bytes probe(data, size);
  bool big_endian;
  if (probe.matches(0, "MM", 2)) {
    big_endian = true;
  } else if (probe.matches(0, "II", 2)) {
    big_endian = false;
  } else {
    return std::nullopt;
  }
  const Bytes b(data, size, big_endian);
  if (b.u16(2) != 42u) return std::nullopt;
  const std::optional<std::uint32_t> ifd = b.u32(4);
  if (!ifd) return std::nullopt;
  const std::optional<std::uint32_t> count = b.u16(*ifd);
  if (!count) return std::nullopt;
  for (std::uint32_t k = 0; k < *count; ++k) {
    const std::uint64_t entry = std::uint64_t{*ifd} + 2 + std::uint64_t{k} * 12;
    if (!b.has(entry, 12)) return std::nullopt;  // the directory runs past the end
    if (*b.u16(entry) != tag) continue;
    const std::uint32_t type = *b.u16(entry + 2);
    const std::uint32_t values = *b.u32(entry + 4);
    const std::optional<std::uint32_t> width = integer_type_size(type);
    if (!width || values == 0) return std::nullopt;
    // Values of up to four bytes in all sit in the entry itself, larger ones at an offset.
    std::uint64_t pos = entry + 8;
    if (std::uint64_t{*width} * values > 4) pos = *b.u32(entry + 8);
    const std::optional<std::uint32_t> raw = *width == 1 ? b.u8(pos) : *width == 2 ? b.u16(pos) : b.u32(pos);
    if (!raw) return std::nullopt;
    TiffValue v;
    v.field = {pos, *width, big_endian};
    switch (type) {
      case 6: v.value = static_cast<std::int8_t>(*raw); break;
      case 8: v.value = static_cast<std::int16_t>(*raw); break;
      case 9: v.value = static_cast<std::int32_t>(*raw); break;
      default: v.value = *raw; break;
    }
    return v;
  }
  return std::nullopt;
}

// JPEG: markers up to the start of the scan. SOF segments declare the size, the first APP1 segment
// that begins "Exif\0\0" holds a TIFF structure.
void read_jpeg(const Bytes& b, ImageHeader& header) {
  bool have_exif = false;
  std::uint64_t pos = 2;  // after SOI
  for (;;) {
    if (b.u8(pos) != 0xFFu) return;
    while (b.u8(pos) == 0xFFu) ++pos;  // fill bytes
    const std::optional<std::uint32_t> marker = b.u8(pos);
    if (!marker) return;
    ++pos;
    if (*marker == 0xD9 || *marker == 0xDA) return;                                // EOI, SOS
    if (*marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD7)) continue;         // no length
    const std::optional<std::uint32_t> length = b.u16(pos);
    if (!length || *length < 2 || !b.has(pos, *length)) return;
    const std::uint64_t payload = pos + 2;
    const std::uint64_t payload_size = *length - 2;
    const bool sof = *marker >= 0xC0 && *marker <= 0xCF && *marker != 0xC4 && *marker != 0xC8 &&
                     *marker != 0xCC;
    if (sof && !header.width && payload_size >= 5) {
      const std::uint32_t height = *b.u16(payload + 1);
      const std::uint32_t width = *b.u16(payload + 3);
      if (height > 0) header.height = height;
      header.width = width;
    }
    if (*marker == 0xE1 && !have_exif && payload_size >= 6 && b.matches(payload, "Exif\0\0", 6)) {
      have_exif = true;
      if (auto o = tiff_orientation(b.at(payload + 6), payload_size - 6)) header.orientation = *o;
    }
    pos = payload + payload_size;
  }
}

// PNG: chunks up to IEND. IHDR declares the size, the first eXIf chunk holds a TIFF structure.
void read_png(const Bytes& b, ImageHeader& header) {
  bool have_exif = false;
  std::uint64_t pos = 8;  // after the signature
  for (;;) {
    const std::optional<std::uint32_t> length = b.u32(pos);
    if (!length || *length > 0x7FFFFFFFu || !b.has(pos + 8, std::uint64_t{*length} + 4)) return;
    const std::uint64_t data = pos + 8;
    if (b.matches(pos + 4, "IHDR", 4) && *length >= 8) {
      header.width = *b.u32(data);
      header.height = *b.u32(data + 4);
    } else if (b.matches(pos + 4, "eXIf", 4) && !have_exif) {
      have_exif = true;
      if (auto o = tiff_orientation(b.at(data), *length)) header.orientation = *o;
    } else if (b.matches(pos + 4, "IEND", 4)) {
      return;
    }
    pos = data + *length + 4;  // past the CRC
  }
}

}  // namespace

std::optional<std::int64_t> tiff_orientation(const std::uint8_t* data, std::size_t size) {
  if (const auto v = tiff_field(data, size, kTagOrientation)) return v->value;
  return std::nullopt;
}

void clear_tiff_orientation(const ImageHeader& header, std::uint8_t* data, std::size_t size) {
  if (header.container != ImageContainer::tiff || !header.orientation_field) return;
  const ImageHeader::Field& f = *header.orientation_field;
  if (!Bytes(data, size).has(f.offset, f.size)) return;
  for (std::uint32_t k = 0; k < f.size; ++k) {
    const bool low = f.big_endian ? k == f.size - 1 : k == 0;
    data[f.offset + k] = low ? 1 : 0;
  }
}

ImageHeader read_image_header(const std::uint8_t* data, std::size_t size) {
  ImageHeader header;
  const Bytes b(data, size);
  if (b.matches(0, "\xFF\xD8", 2)) {
    header.container = ImageContainer::jpeg;
    read_jpeg(b, header);
  } else if (b.matches(0, "\x89PNG\r\n\x1A\n", 8)) {
    header.container = ImageContainer::png;
    read_png(b, header);
  } else if (b.matches(0, "II*\0", 4) || b.matches(0, "MM\0*", 4)) {
    header.container = ImageContainer::tiff;
    const auto width = tiff_field(data, size, kTagImageWidth);
    const auto height = tiff_field(data, size, kTagImageLength);
    if (width && height && width->value >= 0 && height->value >= 0) {
      header.width = width->value;
      header.height = height->value;
    }
    if (const auto o = tiff_field(data, size, kTagOrientation)) {
      header.orientation = o->value;
      header.orientation_field = o->field;
    }
  }
  return header;
}

}  // namespace omb
