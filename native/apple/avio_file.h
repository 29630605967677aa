// FFmpeg I/O contexts over files this layer opens itself, so that FFmpeg never interprets a path as
// a URL or protocol: an input opened read-only, and an output created with O_EXCL, so that nothing
// that already exists is ever opened for writing. An output that is not kept is removed when its
// object goes away, and only while the path still names the file this object created. One thread
// per object.
#pragma once

#include "native/apple/av_handles.h"

#include <cstdint>
#include <filesystem>
#include <string>

extern "C" {
#include <libavformat/avio.h>
}

namespace omb {

class AvioInputFile {
 public:
  // Opens `path` read-only. Throws sys_err(`open_message`, errno) when that fails.
  AvioInputFile(const std::filesystem::path& path, const std::string& open_message);
  ~AvioInputFile();
  AvioInputFile(const AvioInputFile&) = delete;
  AvioInputFile& operator=(const AvioInputFile&) = delete;

  int fd() const { return fd_; }
  // Reads and seeks through the file descriptor (positioned reads of fd() are independent of it).
  AVIOContext* io() const { return io_; }

 private:
  int fd_ = -1;
  AVIOContext* io_ = nullptr;
};

// FFmpeg's MP4 / QuickTime demuxer over `file`, with edit lists ignored: packets carry their media
// time stamps, which the media layer maps through the edit lists itself. Throws av_err(`message`, ...)
// when the file cannot be opened as a movie.
av::InputFormat open_movie_demuxer(const AvioInputFile& file, const std::string& message);

class AvioExclusiveOutput {
 public:
  // Creates `path`, which must not exist (O_CREAT | O_EXCL; a symbolic link counts as existing).
  // Throws err(`exists_message`) when something is already there and sys_err(`create_message`,
  // errno) on any other failure.
  AvioExclusiveOutput(const std::filesystem::path& path, const std::string& exists_message,
                      const std::string& create_message);
  // Closes the file and, unless keep() was called, removes it.
  ~AvioExclusiveOutput();
  AvioExclusiveOutput(const AvioExclusiveOutput&) = delete;
  AvioExclusiveOutput& operator=(const AvioExclusiveOutput&) = delete;

  // Writes and seeks through the file descriptor.
  AVIOContext* io() const { return io_; }
  // The descriptor, open for reading and writing until close(); -1 afterwards. Positioned reads and
  // writes of it bypass io(): flush io() first.
  int fd() const { return fd_; }

  // Flushes buffered bytes and closes the descriptor; throws sys_err(`message`, errno) or
  // err(`message`, ...) when a write or the close failed. The file stays in place until the object
  // goes away.
  void close(const std::string& message);
  // The file stays when the object goes away.
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  AVIOContext* io_ = nullptr;
  bool keep_ = false;
};

}  // namespace omb
