// FFmpeg I/O contexts over our own file descriptors.
#include "native/apple/avio_file.h"

#include "native/apple/media_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace omb {
namespace {

constexpr int kBufferBytes = 256 * 1024;

// A short read is a valid result, so one successful call is enough. End of file needs its own
// code, and a read interrupted by a signal is repeated.
int read_packet(void* opaque, std::uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

// Unlike a read, a write has to take the whole buffer, so the loop goes on after a partial write.
int write_packet(void* opaque, std::uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, buf + done, static_cast<std::size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += static_cast<int>(n);
  }
  return size;
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  // A size query, which leaves the file position alone.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  // lseek does not know FFmpeg's force flag, so it is removed first.
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

// The callbacks get the address of the owner's descriptor, not its value. Once close() sets it to
// -1, a late write fails instead of reaching an unrelated file that reuses the number.
AVIOContext* make_context(int* fd, bool writable) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (buffer == nullptr) return nullptr;
  AVIOContext* io = avio_alloc_context(buffer, kBufferBytes, writable ? 1 : 0, fd,
                                       writable ? nullptr : read_packet,
                                       writable ? write_packet : nullptr, seek);
  // The context takes over the buffer only when it was created.
  if (io == nullptr) av_free(buffer);
  return io;
}

void free_context(AVIOContext*& io) {
  if (io == nullptr) return;
  // FFmpeg may have replaced the buffer, so the one the context holds now is freed, and before the
  // context itself.
  av_freep(&io->buffer);
  avio_context_free(&io);
}

}  // namespace

AvioInputFile::AvioInputFile(const std::filesystem::path& path, const std::string& open_message) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw sys_err(open_message, errno);
  io_ = make_context(&fd_, false);
  // A constructor that throws gets no destructor call, so the descriptor is closed here.
  if (io_ == nullptr) {
    ::close(fd_);
    throw sys_err(open_message, ENOMEM);
  }
}

AvioInputFile::~AvioInputFile() {
  free_context(io_);
  ::close(fd_);
}

av::InputFormat open_movie_demuxer(const AvioInputFile& file, const std::string& message) {
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) throw err(message, "out of memory");
  raw->pb = file.io();
  // With this flag, closing the demuxer leaves the I/O context to `file`, which must therefore
  // outlive the returned handle.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  av::Options options;
  options.set("ignore_editlist", "1");
  const int rc = avformat_open_input(&raw, nullptr, av_find_input_format("mov"), options.get());
  if (rc < 0) throw av_err(message, rc);  // FFmpeg freed the context
  return av::InputFormat(raw);
}

AvioExclusiveOutput::AvioExclusiveOutput(const std::filesystem::path& path,
                                         const std::string& exists_message,
                                         const std::string& create_message)
    : path_(path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    if (errno == EEXIST) throw err(exists_message);
    throw sys_err(create_message, errno);
  }
  struct stat st {};
  // Device and inode identify the created file, so that the destructor can tell it from another
  // one later put at the same path.
  if (::fstat(fd_, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  io_ = make_context(&fd_, true);
  if (io_ == nullptr) {
    ::close(fd_);
    ::unlink(path_.c_str());
    throw sys_err(create_message, ENOMEM);
  }
}

AvioExclusiveOutput::~AvioExclusiveOutput() {
  // Nothing is flushed here: bytes still buffered are dropped unless close() ran before.
  free_context(io_);
  if (fd_ >= 0) ::close(fd_);
  if (keep_) return;
  struct stat st {};
  // lstat does not follow links, so a symbolic link now at the path is compared as itself and left
  // alone.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());  // a failed removal is ignored
  }
}

void AvioExclusiveOutput::close(const std::string& message) {
  if (fd_ < 0) return;
  // The flush comes first because its own write failure also shows up in io_->error.
  avio_flush(io_);
  const int write_error = io_->error;
  const int fd = fd_;
  // Cleared before anything can throw, so the destructor does not close the descriptor again and a
  // second call returns at once.
  fd_ = -1;
  const int closed = ::close(fd);
  const int close_errno = errno;
  // An earlier write error takes precedence over a failed close.
  if (write_error < 0) throw av_err(message, write_error);
  if (closed != 0) throw sys_err(message, close_errno);
}

}  // namespace omb
