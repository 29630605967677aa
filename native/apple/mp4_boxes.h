// A small bounds-checked reader of ISO base media (MP4 / QuickTime) boxes: a big-endian cursor over
// bytes held in memory, the iteration of the boxes that fill a payload, and the scan of a file's
// top-level boxes through positioned reads. It reads only; every read past an end throws
// omb::mp4::FormatError. Values are plain; one thread per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace omb::mp4 {

// A structure in the file contradicts itself (a box runs past its parent, a field past its box).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The four-character code of a box type, e.g. fourcc("moov").
constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// The four characters of a box type, for messages ('?' for any that is not printable).
std::string type_name(std::uint32_t type);

// A big-endian cursor over bytes it does not own. `origin` is the file offset of the first byte, so
// that offset() can name where a field lies in the file.
class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const std::uint8_t* data, std::size_t size, std::uint64_t origin = 0)
      : data_(data), size_(size), origin_(origin) {}

  std::size_t remaining() const { return size_ - pos_; }
  // The unread bytes (remaining() of them).
  const std::uint8_t* data() const { return data_ + pos_; }
  std::uint64_t offset() const { return origin_ + pos_; }

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  void skip(std::size_t n);
  // The next n bytes as a reader of their own; this cursor moves past them.
  ByteReader take(std::size_t n);

 private:
  const std::uint8_t* need(std::size_t n);

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::uint64_t origin_ = 0;
};

// One box: its type, where it starts in the file, and its payload (the bytes after the header).
struct Box {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  ByteReader payload;
};

// The boxes that fill `content`, in order. A box of size 0 runs to the end of the content; a size of
// 1 takes the 64-bit size that follows. With `lenient`, trailing bytes too short to hold a box
// header (as some writers leave after sample entries) end the list instead of failing.
std::vector<Box> children(ByteReader content, bool lenient = false);

// The first box of `type` in `content`, or nothing.
bool find_child(ByteReader content, std::uint32_t type, Box& found);

// A top-level box of a file: type, offset, header size and total size.
struct BoxLocation {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t header_size = 0;
  std::uint64_t size = 0;
};

// The top-level boxes of the open file `fd`, read with positioned reads. The scan stops quietly at
// the first header that cannot be a box (a file that is not a movie yields what precedes it,
// usually nothing). When that header is whole but its box runs past the end of the file, `cut`
// (when given) receives it; otherwise its type is left 0.
std::vector<BoxLocation> top_level_boxes(int fd, BoxLocation* cut = nullptr);

// The payload of a top-level box, read into memory; throws FormatError when it is larger than
// `max_bytes` or the file ends early.
std::vector<std::uint8_t> read_payload(int fd, const BoxLocation& box, std::uint64_t max_bytes);

}  // namespace omb::mp4
