// The file rules of a video run.
#include "native/braxen/file_safety.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace bx::detail {
namespace {

// The caller passes errno in as a value, and generic_category keeps it as a POSIX code, so a
// catcher can compare it with std::errc. Because this never returns, identity_of can end on a call
// to it with no return value.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& from,
                       const std::filesystem::path& to, int error) {
  throw std::filesystem::filesystem_error(what, from, to,
                                          std::error_code(error, std::generic_category()));
}

FileIdentity identity_of_stat(const struct stat& st) { return FileIdentity{st.st_dev, st.st_ino}; }

// Guards the function held by space_override(): both available_space and the test switch take it
// before touching that function.
std::mutex g_space_mutex;
SpaceQuery& space_override() {
  static SpaceQuery query;
  return query;
}

}  // namespace

// ENOTDIR counts as nothing there, like ENOENT: for "a.txt/b" with a.txt a regular file, no object
// can exist under that name. Other errors, such as a directory that may not be searched, leave the
// answer unknown and so throw.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return identity_of_stat(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  fail("lstat", path, errno);
}

bool exists_no_follow(const std::filesystem::path& path) { return identity_of(path).has_value(); }

// Only the last extension is dropped: "out/a.b.mov" gives "out/a.b-brax-video.mp4". Staying in the
// output's own directory normally keeps both on one file system, which a later rename or hard link
// between them needs.
std::filesystem::path temporary_movie_path(const std::filesystem::path& output) {
  return output.parent_path() / (output.stem().native() + "-brax-video.mp4");
}

void check_output_location(const std::filesystem::path& output) {
  if (output.empty()) throw std::runtime_error("输出路径为空");
  // A bare name such as "clip.mp4" has an empty parent path, which stat would reject, so "."
  // stands in for it.
  const std::filesystem::path parent = output.has_parent_path() ? output.parent_path() : ".";
  struct stat st {};
  // stat, unlike the lstat used for identities, follows links, so a symbolic link to a directory
  // is accepted as the parent.
  if (::stat(parent.c_str(), &st) != 0) {
    // A file where a directory of the path should be is not a missing directory, and a directory
    // this process may not search is one it cannot create files in.
    if (errno == ENOTDIR) throw std::runtime_error("输出文件夹不是文件夹");
    if (errno == EACCES) throw std::runtime_error("输出文件夹不可写入");
    throw std::runtime_error("输出文件夹不存在");
  }
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("输出文件夹不是文件夹");
  // Creating a file needs write and search permission on the directory (and a writable file system).
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    throw std::runtime_error("输出文件夹不可写入");
}

UniqueFd::~UniqueFd() { close(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep nothing.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  // The member is already -1 when the system call runs, so a second close() or the destructor does
  // nothing and returns 0. The destructor drops the error; code that must know its data was stored
  // calls close() itself.
  const int fd = release();
  // Linux releases the descriptor even when close fails; never retry it.
  return ::close(fd) == 0 ? 0 : errno;
}

UniqueFd create_exclusive(const std::filesystem::path& path, FileIdentity* identity) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail("create", path, errno);
  // Ownership is taken before fstat, so the throw below still closes the descriptor.
  UniqueFd owner(fd);
  if (identity != nullptr) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("fstat", path, errno);
    *identity = identity_of_stat(st);
  }
  return owner;
}

UniqueFd open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("open", path, errno);
  return UniqueFd(fd);
}

// A short write moves on by what was taken: if 4 of 10 bytes go out, the next call starts at
// offset 4 with 6 left. A size of 0 succeeds without any call.
int write_all(int fd, const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Zero bytes for a nonzero request sets no errno and makes no progress; returning EIO stops
    // the loop from spinning forever.
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// On false, the start of the buffer may already hold bytes that were read, so its contents must
// not be used.
bool read_exact(int fd, void* data, std::size_t size) noexcept {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::filesystem::path make_temp_directory(const std::filesystem::path& parent, const std::string& prefix,
                                          FileIdentity* identity) {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
  // and the path is built from it only afterwards.
  std::string pattern = (parent / (prefix + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", std::filesystem::path(pattern), errno);
  std::filesystem::path made(pattern);
  if (identity != nullptr) {
    struct stat st {};
    if (::lstat(made.c_str(), &st) != 0) {
      // Saved first because rmdir may overwrite errno.
      const int error = errno;
      ::rmdir(made.c_str());
      fail("lstat", made, error);
    }
    *identity = identity_of_stat(st);
  }
  return made;
}

void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  const int error = errno;
  // Only these three codes mean the flag or the call is unsupported. Anything else, EEXIST
  // included, is a real refusal and must not reach the fallback.
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) fail("rename", from, to, error);
  // The file system cannot rename without replacing: a hard link cannot replace anything either.
  if (::link(from.c_str(), to.c_str()) != 0) fail("link", from, to, errno);
  // Between link and unlink both names refer to the same inode. If the old name cannot be removed,
  // the new one is taken back, so a failed move leaves the file under its old name.
  if (::unlink(from.c_str()) != 0) {
    const int unlink_error = errno;
    ::unlink(to.c_str());
    fail("unlink", from, unlink_error);
  }
}

bool remove_if_identity(const std::filesystem::path& path, const FileIdentity& identity) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || identity_of_stat(st) != identity) return false;
  std::error_code ec;
  // On an error remove_all returns the largest uintmax_t, which is also above 0, so the error code
  // has to be checked as well.
  if (S_ISDIR(st.st_mode)) return std::filesystem::remove_all(path, ec) > 0 && !ec;
  return ::unlink(path.c_str()) == 0;
}

void CreatedFiles::adopt(const std::filesystem::path& path) {
  if (const std::optional<FileIdentity> identity = identity_of(path)) adopt(path, *identity);
}

void CreatedFiles::adopt(const std::filesystem::path& path, const FileIdentity& identity) {
  // Dropping an older entry first keeps one identity per path and puts the path at the newest end
  // of the list.
  forget(path);
  entries_.emplace_back(path, identity);
}

void CreatedFiles::forget(const std::filesystem::path& path) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const auto& entry) { return entry.first == path; }),
                 entries_.end());
}

void CreatedFiles::remove_own(const std::filesystem::path& path) {
  const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const auto& e) { return e.first == path; });
  if (entry == entries_.end()) return;
  // Copied because the erase below invalidates the iterator. The entry goes before the removal is
  // tried, so the path is no longer tracked even if that throws.
  const FileIdentity identity = entry->second;
  entries_.erase(entry);
  if (identity_of(path) == identity) std::filesystem::remove(path);
}

void CreatedFiles::remove_all() noexcept {
  // Newest first, so a file adopted after its directory goes before the directory does.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) remove_if_identity(it->first, it->second);
  entries_.clear();
}

std::optional<std::uint64_t> available_space(const std::filesystem::path& path) {
  {
    std::lock_guard<std::mutex> lock(g_space_mutex);
    // The replacement runs with the mutex held, so it must not call available_space or
    // set_available_space_for_testing itself: the mutex is not recursive.
    if (space_override()) return space_override()(path);
  }
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. Both are widened
  // before multiplying so the product is formed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

void set_available_space_for_testing(SpaceQuery query) {
  std::lock_guard<std::mutex> lock(g_space_mutex);
  space_override() = std::move(query);
}

}  // namespace bx::detail
