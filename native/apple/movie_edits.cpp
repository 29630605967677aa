// Rewriting the movie box of an MP4 file with new edit lists and durations.
#include "native/apple/movie_edits.h"

#include "native/apple/media_error.h"
#include "native/apple/mp4_boxes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace omb::mp4 {
namespace {

// The whole payload is held in memory while it is rewritten, so this 256 MiB limit is handed to
// the read.
constexpr std::uint64_t kMaxMovieBoxBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Big-endian output with boxes whose sizes are filled in when they close.
class BoxWriter {
 public:
  // Keeps only the low byte, which lets callers pass shifted flags without masking them.
  void u8(std::uint32_t v) { bytes_.push_back(static_cast<std::uint8_t>(v)); }
  // Drops everything above 32 bits; callers choose the wide layout first when a value would not
  // fit.
  void u32(std::uint64_t v) {
    for (int i = 3; i >= 0; --i) u8(static_cast<std::uint32_t>((v >> (8 * i)) & 0xFF));
  }
  void u64(std::uint64_t v) {
    u32(v >> 32);
    u32(v & 0xFFFFFFFFu);
  }
  void raw(const std::uint8_t* p, std::size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
  void rest(ByteReader r) { raw(r.data(), r.remaining()); }

  // Returns an offset, not a pointer, because later appends may reallocate the buffer. The zero
  // size stays until close() is called with that offset.
  std::size_t open(std::uint32_t type) {
    const std::size_t at = bytes_.size();
    u32(0);
    u32(type);
    return at;
  }
  void close(std::size_t at) {
    // The size runs from the box's start to the current end of the buffer, so a box must be closed
    // right after its last content, and nested boxes from the inside out.
    const std::uint64_t size = bytes_.size() - at;
    if (size > kMax32) throw FormatError("movie box too large");
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<std::uint8_t>(size >> (8 * (3 - i)));
  }
  void copy(const Box& box) {
    const std::size_t at = open(box.type);
    rest(box.payload);
    close(at);
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct TrackHeader {
  std::uint32_t id = 0;
  std::uint64_t duration = 0;
};

TrackHeader read_tkhd(ByteReader r) {
  TrackHeader h;
  const std::uint8_t version = r.u8();
  r.skip(3);
  // Creation and modification times take 8 bytes each in version 1 and 4 each in version 0.
  r.skip(version == 1 ? 16 : 8);
  h.id = r.u32();
  r.skip(4);
  h.duration = version == 1 ? r.u64() : r.u32();
  return h;
}

// A track or movie header with a new duration, in version 1 when the duration needs 64 bits. Both
// boxes are: version, flags, creation and modification times, a 32-bit field (track id and reserved
// word, or time scale), the duration, then fields that do not change.
void write_header_with_duration(BoxWriter& out, const Box& box, int fields32, std::uint64_t duration) {
  // A copy of the reader, so box.payload keeps its position. After the reads below, r stands at
  // the first unchanged field, and rest() copies from there.
  ByteReader r = box.payload;
  const std::uint8_t version = r.u8();
  const std::uint32_t flags = (std::uint32_t{r.u8()} << 16) | (std::uint32_t{r.u8()} << 8) | r.u8();
  const std::uint64_t created = version == 1 ? r.u64() : r.u32();
  const std::uint64_t modified = version == 1 ? r.u64() : r.u32();
  std::uint32_t fields[2] = {};
  for (int i = 0; i < fields32; ++i) fields[i] = r.u32();
  if (version == 1) {
    r.u64();
  } else {
    r.u32();
  }
  // A version 1 header stays version 1, since its times may need 64 bits. A version 0 header given
  // a duration of 4294967296 is widened and grows by 12 bytes: 4 for each time and 4 for the
  // duration.
  const bool wide = version == 1 || duration > kMax32;
  const std::size_t at = out.open(box.type);
  out.u8(wide ? 1 : 0);
  out.u8(flags >> 16);
  out.u8(flags >> 8);
  out.u8(flags);
  if (wide) {
    out.u64(created);
    out.u64(modified);
  } else {
    out.u32(created);
    out.u32(modified);
  }
  for (int i = 0; i < fields32; ++i) out.u32(fields[i]);
  if (wide) {
    out.u64(duration);
  } else {
    out.u32(duration);
  }
  out.rest(r);
  out.close(at);
}

void write_edts(BoxWriter& out, const std::vector<EditEntry>& edits) {
  // The version applies to the whole list, so a single large entry moves all entries from 12 to 20
  // bytes. A media time of -1 fits the narrow form and is stored as 0xFFFFFFFF.
  bool wide = false;
  for (const EditEntry& e : edits) {
    if (e.segment_duration > kMax32 || e.media_time > std::numeric_limits<std::int32_t>::max() ||
        e.media_time < std::numeric_limits<std::int32_t>::min()) {
      wide = true;
    }
  }
  const std::size_t edts = out.open(fourcc("edts"));
  const std::size_t elst = out.open(fourcc("elst"));
  out.u32(wide ? 0x01000000u : 0u);  // version, flags
  out.u32(edits.size());
  for (const EditEntry& e : edits) {
    if (wide) {
      out.u64(e.segment_duration);
      out.u64(static_cast<std::uint64_t>(e.media_time));
    } else {
      out.u32(e.segment_duration);
      out.u32(static_cast<std::uint32_t>(e.media_time));
    }
    out.u32(static_cast<std::uint32_t>(e.media_rate));
  }
  out.close(elst);
  out.close(edts);
}

std::uint64_t total_duration(const std::vector<EditEntry>& edits) {
  std::uint64_t total = 0;
  for (const EditEntry& e : edits) {
    if (__builtin_add_overflow(total, e.segment_duration, &total)) throw FormatError("edit list too long");
  }
  return total;
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may write only part of the buffer; each round resumes at `done`, in both the buffer
    // and the file.
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A result of zero sets no errno, so it is reported as EIO; retrying it could loop forever.
    if (n <= 0) throw sys_err("cannot write movie header", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void replace_edit_lists(int fd, std::uint32_t movie_timescale,
                        const std::map<std::uint32_t, std::vector<EditEntry>>& edits_by_track_id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw sys_err("cannot read movie header", errno);
  const std::vector<BoxLocation> top = top_level_boxes(fd);
  // The rewritten box can differ in length. Being last, it can grow or shrink without overwriting
  // or cutting off another box, and the media data before it keeps its file offsets.
  if (top.empty() || top.back().type != fourcc("moov") ||
      top.back().offset + top.back().size != static_cast<std::uint64_t>(st.st_size)) {
    throw FormatError("the movie box is not the last box of the file");
  }
  const BoxLocation& moov = top.back();
  // The reader is built on this vector's storage, so it must stay alive and unchanged while the
  // boxes are in use.
  const std::vector<std::uint8_t> payload = read_payload(fd, moov, kMaxMovieBoxBytes);
  const std::vector<Box> boxes = children(ByteReader(payload.data(), payload.size()));

  // Tracks first: the movie's duration is their longest.
  std::vector<std::vector<std::uint8_t>> traks;
  std::uint64_t movie_duration = 0;
  for (const Box& box : boxes) {
    if (box.type != fourcc("trak")) continue;
    const std::vector<Box> parts = children(box.payload);
    const auto tkhd = std::find_if(parts.begin(), parts.end(),
                                   [](const Box& b) { return b.type == fourcc("tkhd"); });
    if (tkhd == parts.end()) throw FormatError("track without header");
    const TrackHeader header = read_tkhd(tkhd->payload);
    const auto edits = edits_by_track_id.find(header.id);
    // Each track goes into its own buffer because the movie header, which may come before the
    // tracks, needs the longest duration of them all.
    BoxWriter out;
    const std::size_t at = out.open(fourcc("trak"));
    // A track without new edits keeps its header and edit list, but its existing duration still
    // counts towards the movie's.
    if (edits == edits_by_track_id.end()) {
      movie_duration = std::max(movie_duration, header.duration);
      for (const Box& part : parts) out.copy(part);
    } else {
      const std::uint64_t duration = total_duration(edits->second);
      movie_duration = std::max(movie_duration, duration);
      for (const Box& part : parts) {
        // The old edit list is dropped wherever it stands, and the new one is written right after
        // the track header. An empty vector gives a list with no entries and a duration of 0.
        if (part.type == fourcc("edts")) continue;
        if (part.type == fourcc("tkhd")) {
          write_header_with_duration(out, part, 2, duration);
          write_edts(out, edits->second);
        } else {
          out.copy(part);
        }
      }
    }
    out.close(at);
    traks.push_back(out.bytes());
  }

  BoxWriter out;
  const std::size_t at = out.open(fourcc("moov"));
  std::size_t next_trak = 0;
  bool have_mvhd = false;
  for (const Box& box : boxes) {
    if (box.type == fourcc("mvhd")) {
      ByteReader r = box.payload;
      const std::uint8_t version = r.u8();
      r.skip(3 + (version == 1 ? 16 : 8));
      // Edit durations are counted in the movie time scale, so a caller that assumed another scale
      // would give every segment the wrong length.
      if (r.u32() != movie_timescale) throw FormatError("unexpected movie time scale");
      write_header_with_duration(out, box, 1, movie_duration);
      have_mvhd = true;
    } else if (box.type == fourcc("trak")) {
      // Both passes meet the tracks in the same order, so a running index is enough to pair them.
      const std::vector<std::uint8_t>& trak = traks[next_trak++];
      out.raw(trak.data(), trak.size());
    } else {
      out.copy(box);
    }
  }
  if (!have_mvhd) throw FormatError("movie without header");
  out.close(at);

  // The file is first modified here; every format check above has passed by then, so a rejected
  // movie is left as it was.
  write_all(fd, out.bytes(), moov.offset);
  const std::uint64_t end = moov.offset + out.bytes().size();
  // A shorter box would leave the old one's tail behind: 1000 bytes replaced by 960 leaves 40 to
  // cut off. After growth the file already ends here.
  if (::ftruncate(fd, static_cast<off_t>(end)) != 0) throw sys_err("cannot write movie header", errno);
}

}  // namespace omb::mp4
