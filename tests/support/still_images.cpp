// Still-image fixtures: OpenCV encodings and hand-made EXIF and TIFF structures.
#include "tests/support/still_images.h"

#include <opencv2/imgcodecs.hpp>

#include <array>
#include <fstream>
#include <stdexcept>

namespace omb::test {
namespace {

// Integers in either byte order.
class Out {
 public:
  explicit Out(bool big_endian) : big_(big_endian) {}
  // Keeps the low byte only; put relies on this when it shifts each byte of a value down.
  void u8(std::uint32_t v) { bytes.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void text(const char* s, std::size_t n) { bytes.insert(bytes.end(), s, s + n); }

  std::vector<std::uint8_t> bytes;

 private:
  void put(std::uint32_t v, int n) {
    // Big-endian shifts from the top byte down, little-endian from the bottom up: 0x0112 as two
    // bytes gives 01 12 or 12 01.
    for (int i = 0; i < n; ++i) u8(v >> (8 * (big_ ? n - 1 - i : i)));
  }
  bool big_;
};

struct Entry {
  std::uint16_t tag;
  std::uint16_t type;  // 3 SHORT, 4 LONG
  std::uint32_t count;
  std::uint32_t value;  // the value itself (one SHORT or LONG) or an offset
};

// A TIFF header and one directory at offset 8 with the given entries (sorted by tag), followed by
// `tail` (whose offsets the entries already know).
std::vector<std::uint8_t> tiff(bool big_endian, const std::vector<Entry>& entries,
                               const std::vector<std::uint8_t>& tail) {
  Out out(big_endian);
  out.text(big_endian ? "MM" : "II", 2);
  out.u16(42);
  out.u32(8);
  out.u16(static_cast<std::uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    out.u16(e.tag);
    out.u16(e.type);
    out.u32(e.count);
    // A lone SHORT sits in the first two bytes of the four-byte value field, whatever the byte
    // order. Orientation 6 in big-endian must be 00 06 00 00; writing it as a LONG would give 00
    // 00 00 06, which reads as 0.
    if (e.type == 3 && e.count == 1) {
      out.u16(e.value);
      out.u16(0);
    } else {
      out.u32(e.value);
    }
  }
  out.u32(0);  // no next directory
  out.bytes.insert(out.bytes.end(), tail.begin(), tail.end());
  return out.bytes;
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  // Built once, on the first call; each entry is the remainder of one byte under the bit-reversed
  // CRC-32 polynomial that PNG uses.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace

std::vector<std::uint8_t> encode_image(const std::string& extension, const cv::Mat& picture,
                                       const std::vector<int>& parameters) {
  std::vector<std::uint8_t> bytes;
  if (!cv::imencode(extension, picture, bytes, parameters)) {
    throw std::runtime_error("cannot encode " + extension);
  }
  return bytes;
}

std::vector<std::uint8_t> exif_orientation_block(int orientation, bool big_endian) {
  // With one entry and no tail the block is 8 + 2 + 12 + 4 = 26 bytes.
  return tiff(big_endian, {{0x0112, 3, 1, static_cast<std::uint32_t>(orientation)}}, {});
}

std::vector<std::uint8_t> with_jpeg_exif(const std::vector<std::uint8_t>& jpeg,
                                         const std::vector<std::uint8_t>& exif) {
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) throw std::runtime_error("not a JPEG");
  // JPEG lengths are big-endian, whatever byte order the EXIF block has inside.
  Out segment(true);
  segment.u8(0xFF);
  segment.u8(0xE1);
  // The length counts itself (2) and the Exif identifier (6) but not the FF E1 marker: a 26-byte
  // block gives 34.
  segment.u16(static_cast<std::uint32_t>(2 + 6 + exif.size()));
  // The size is passed because the identifier ends in two zero bytes.
  segment.text("Exif\0\0", 6);
  segment.bytes.insert(segment.bytes.end(), exif.begin(), exif.end());
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segment.bytes.begin(), segment.bytes.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

std::vector<std::uint8_t> with_png_exif(const std::vector<std::uint8_t>& png,
                                        const std::vector<std::uint8_t>& exif) {
  // Signature, then IHDR's length, type, 13 data bytes and CRC: the new chunk goes in at byte 33.
  constexpr std::size_t kAfterIhdr = 8 + 4 + 4 + 13 + 4;
  if (png.size() < kAfterIhdr) throw std::runtime_error("not a PNG");
  Out chunk(true);
  chunk.u32(static_cast<std::uint32_t>(exif.size()));
  chunk.text("eXIf", 4);
  chunk.bytes.insert(chunk.bytes.end(), exif.begin(), exif.end());
  // The CRC covers type and data, so it skips the four length bytes; it is computed before u32
  // appends it.
  chunk.u32(crc32(chunk.bytes.data() + 4, chunk.bytes.size() - 4));
  std::vector<std::uint8_t> out(png.begin(), png.begin() + kAfterIhdr);
  out.insert(out.end(), chunk.bytes.begin(), chunk.bytes.end());
  out.insert(out.end(), png.begin() + kAfterIhdr, png.end());
  return out;
}

std::vector<std::uint8_t> tiff_rgb(int w, int h, const std::vector<std::uint8_t>& rgb, int orientation,
                                   bool big_endian) {
  std::vector<Entry> entries = {{0x0100, 4, 1, static_cast<std::uint32_t>(w)},
                                {0x0101, 4, 1, static_cast<std::uint32_t>(h)},
                                {0x0102, 3, 3, 0},  // bits per sample: offset filled below
                                {0x0103, 3, 1, 1},  // no compression
                                {0x0106, 3, 1, 2},  // RGB
                                {0x0111, 4, 1, 0},  // strip offset: filled below
                                {0x0112, 3, 1, static_cast<std::uint32_t>(orientation)},
                                {0x0115, 3, 1, 3},
                                {0x0116, 4, 1, static_cast<std::uint32_t>(h)},
                                {0x0117, 4, 1, static_cast<std::uint32_t>(rgb.size())},
                                {0x011C, 3, 1, 1}};  // interleaved
  // Must come before the offsets are computed, since it changes the directory's size. Indices 2
  // and 5 used below lie before the erased entry and stay valid.
  if (orientation == 0) entries.erase(entries.begin() + 6);
  // Header, entry count, 12 bytes per entry and the next-directory offset: 146 with all 11
  // entries, 134 without orientation.
  const std::uint32_t after_ifd = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  entries[2].value = after_ifd;   // three SHORTs of 8
  // The pixels follow the six bytes of the three SHORTs, so at 152 when after_ifd is 146.
  entries[5].value = after_ifd + 6;
  Out tail(big_endian);
  for (int i = 0; i < 3; ++i) tail.u16(8);
  tail.bytes.insert(tail.bytes.end(), rgb.begin(), rgb.end());
  return tiff(big_endian, entries, tail.bytes);
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open is caught here too: the stream stays failed and the write does nothing.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace omb::test
