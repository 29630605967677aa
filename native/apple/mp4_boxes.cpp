// Bounds-checked reading of MP4 boxes.
#include "native/apple/mp4_boxes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace omb::mp4 {
namespace {

// Reads exactly `size` bytes at `offset`; false when the file ends first or a read fails.
bool pread_all(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  // A positioned read may return fewer bytes than asked, so buffer, count and offset advance
  // together until nothing is left. A size of zero succeeds without reading, which lets an empty
  // payload through.
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    // A signal that interrupts the read is no failure: the same request is made again. End of file
    // (0) and other errors give up on the next line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::string type_name(std::uint32_t type) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((type >> (24 - 8 * i)) & 0xFF);
    s[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

// The reading methods, skip() and take() all pass through this check. It compares n with what is
// left instead of adding it to pos_, so a huge n cannot wrap, and it throws before the cursor
// moves.
const std::uint8_t* ByteReader::need(std::size_t n) {
  if (n > remaining()) {
    throw FormatError("movie structure ends early at offset " + std::to_string(offset()));
  }
  const std::uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

std::uint8_t ByteReader::u8() { return *need(1); }

std::uint16_t ByteReader::u16() {
  const std::uint8_t* p = need(2);
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t ByteReader::u32() {
  const std::uint8_t* p = need(4);
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

std::uint64_t ByteReader::u64() {
  // The high word needs its own statement: C++ does not fix the order in which the operands of |
  // are evaluated, and both calls move the cursor.
  const std::uint64_t high = u32();
  return (high << 32) | u32();
}

void ByteReader::skip(std::size_t n) { need(n); }

ByteReader ByteReader::take(std::size_t n) {
  // Taken before need() moves the cursor; as the new reader's origin it keeps offsets in nested
  // boxes relative to the file.
  const std::uint64_t at = offset();
  const std::uint8_t* p = need(n);
  return ByteReader(p, n, at);
}

std::vector<Box> children(ByteReader content, bool lenient) {
  std::vector<Box> boxes;
  while (content.remaining() > 0) {
    if (lenient && content.remaining() < 8) break;
    Box box;
    box.offset = content.offset();
    const std::uint64_t size32 = content.u32();
    box.type = content.u32();
    std::uint64_t header = 8;
    std::uint64_t size = size32;
    if (size32 == 1) {
      size = content.u64();
      header = 16;
    } else if (size32 == 0) {
      // The eight header bytes are already consumed here, so they are added back to make a total
      // size like the other two cases.
      size = header + content.remaining();
    }
    // The first test keeps size - header from wrapping. A box of size 20 with an 8-byte header
    // needs 12 bytes left; size 8 is valid and has an empty payload.
    if (size < header || size - header > content.remaining()) {
      if (lenient) break;
      throw FormatError("box '" + type_name(box.type) + "' at offset " + std::to_string(box.offset) +
                        " has an impossible size");
    }
    box.payload = content.take(static_cast<std::size_t>(size - header));
    boxes.push_back(box);
  }
  return boxes;
}

bool find_child(ByteReader content, std::uint32_t type, Box& found) {
  // The whole content is parsed strictly before the search, so a malformed box throws even when it
  // follows the match.
  for (const Box& box : children(content)) {
    if (box.type == type) {
      found = box;
      return true;
    }
  }
  return false;
}

std::vector<BoxLocation> top_level_boxes(int fd, BoxLocation* cut) {
  std::vector<BoxLocation> boxes;
  if (cut != nullptr) *cut = BoxLocation{};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return boxes;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t offset = 0;
  while (offset + 8 <= file_size) {
    std::uint8_t header[16];
    if (!pread_all(fd, header, 8, offset)) break;
    ByteReader reader(header, 8, offset);
    BoxLocation box;
    box.offset = offset;
    const std::uint64_t size32 = reader.u32();
    box.type = reader.u32();
    box.header_size = 8;
    box.size = size32;
    if (size32 == 1) {
      if (offset + 16 > file_size || !pread_all(fd, header + 8, 8, offset + 8)) break;
      box.size = ByteReader(header + 8, 8).u64();
      box.header_size = 16;
    } else if (size32 == 0) {
      box.size = file_size - offset;
    }
    // Without this a 64-bit size of 0 would leave the offset where it is and the loop would not
    // end.
    if (box.size < box.header_size) break;
    // In a file of 1000 bytes, a box at 600 with size 500 exceeds the 400 left and is reported as
    // cut, not listed.
    if (box.size > file_size - offset) {
      if (cut != nullptr) *cut = box;
      break;
    }
    boxes.push_back(box);
    offset += box.size;
  }
  return boxes;
}

std::vector<std::uint8_t> read_payload(int fd, const BoxLocation& box, std::uint64_t max_bytes) {
  // Relies on size being at least header_size, as top_level_boxes ensures for the boxes it lists.
  // The limit is checked before memory is allocated.
  const std::uint64_t size = box.size - box.header_size;
  if (size > max_bytes) {
    throw FormatError("box '" + type_name(box.type) + "' is too large (" + std::to_string(size) +
                      " bytes)");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!pread_all(fd, bytes.data(), bytes.size(), box.offset + box.header_size)) {
    throw FormatError("box '" + type_name(box.type) + "' is cut short");
  }
  return bytes;
}

}  // namespace omb::mp4
