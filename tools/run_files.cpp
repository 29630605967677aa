// What a video run of this process has put beside its output.
#include "tools/run_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <tuple>

namespace braxen_host {
namespace {

namespace fs = std::filesystem;

constexpr char kScratchPrefix[] = ".brax-tiles-";
constexpr std::size_t kScratchNameLength = sizeof kScratchPrefix - 1 + 6;

std::atomic<int> g_statx_failure{0};

// statx, or the failure a test asked for.
int statx_call(int dir, const char* name, int flags, unsigned mask, struct statx* st) {
  if (const int error = g_statx_failure.load(std::memory_order_relaxed)) {
    errno = error;
    return -1;
  }
  return ::statx(dir, name, flags, mask, st);
}

// The object `name` names relative to `dir` (a link itself when `follow` is false), with its type.
// Where statx itself is refused (a seccomp filter answers EPERM, which the C library does not
// emulate), fstatat gives the object without a birth time.
bool identity_at(int dir, const char* name, bool follow, FileIdentity& identity, mode_t& mode) {
  struct statx st {};
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (statx_call(dir, name, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0) {
    struct stat plain {};
    if (::fstatat(dir, name, &plain, flags) != 0) return false;
    identity = {};
    identity.device = plain.st_dev;
    identity.inode = plain.st_ino;
    mode = plain.st_mode;
    return true;
  }
  identity = {};
  identity.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  identity.inode = st.stx_ino;
  identity.born_known = (st.stx_mask & STATX_BTIME) != 0;
  if (identity.born_known) {
    identity.born_seconds = st.stx_btime.tv_sec;
    identity.born_nanoseconds = st.stx_btime.tv_nsec;
  }
  mode = st.stx_mode;
  return true;
}

bool identity_of(const fs::path& path, FileIdentity& identity, mode_t& mode) {
  return identity_at(AT_FDCWD, path.c_str(), false, identity, mode);
}

// The identities of the files this process holds open.
std::set<FileIdentity> open_files() {
  std::set<FileIdentity> open;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return open;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    FileIdentity identity;
    mode_t mode = 0;
    // Following the descriptor's link reaches the open file itself, deleted or not.
    if (std::atoi(entry->d_name) != own && identity_at(own, entry->d_name, true, identity, mode))
      open.insert(identity);
  }
  ::closedir(fds);
  return open;
}

bool is_scratch_name(const std::string& name) {
  return name.size() == kScratchNameLength && name.compare(0, sizeof kScratchPrefix - 1, kScratchPrefix) == 0;
}

// The scratch directories beside the output: name and identity.
std::vector<std::pair<std::string, FileIdentity>> scratch_directories(const fs::path& directory) {
  std::vector<std::pair<std::string, FileIdentity>> found;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_scratch_name(entry->d_name)) continue;
    FileIdentity identity;
    mode_t mode = 0;
    if (identity_at(::dirfd(dir), entry->d_name, false, identity, mode) && S_ISDIR(mode))
      found.emplace_back(entry->d_name, identity);
  }
  ::closedir(dir);
  return found;
}

// Whether a file directly inside `directory` is one of `open`.
bool holds_open_file(const fs::path& directory, const std::set<FileIdentity>& open) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  bool held = false;
  while (const dirent* entry = ::readdir(dir)) {
    FileIdentity identity;
    mode_t mode = 0;
    if (entry->d_name[0] != '.' && identity_at(::dirfd(dir), entry->d_name, false, identity, mode) &&
        open.count(identity) != 0) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held;
}

}  // namespace

bool FileIdentity::operator<(const FileIdentity& o) const {
  return std::tie(device, inode, born_known, born_seconds, born_nanoseconds) <
         std::tie(o.device, o.inode, o.born_known, o.born_seconds, o.born_nanoseconds);
}

bool FileIdentity::operator==(const FileIdentity& o) const {
  return std::tie(device, inode, born_known, born_seconds, born_nanoseconds) ==
         std::tie(o.device, o.inode, o.born_known, o.born_seconds, o.born_nanoseconds);
}

RunFiles::RunFiles(const fs::path& output)
    : output_(output),
      temporary_(output.parent_path() / (output.stem().native() + "-brax-video.mp4")),
      directory_(output.has_parent_path() ? output.parent_path() : fs::path(".")) {
  struct stat st {};
  output_existed_ = !output_.empty() && ::lstat(output_.c_str(), &st) == 0;
  temporary_existed_ = ::lstat(temporary_.c_str(), &st) == 0;
  for (const auto& entry : scratch_directories(directory_)) scratch_before_.insert(entry.second);
}

bool RunFiles::is_claimed(const fs::path& path) const {
  for (const auto& entry : claimed_)
    if (entry.first == path) return true;
  return false;
}

void RunFiles::claim_file(const fs::path& path, const std::set<Identity>& open) noexcept {
  Identity identity;
  mode_t mode = 0;
  if (is_claimed(path) || !identity_of(path, identity, mode) || !S_ISREG(mode)) return;
  bool ours = open.count(identity) != 0;
  // The temporary movie renamed to the output is still the file this run made.
  for (const auto& entry : claimed_) ours = ours || entry.second == identity;
  if (ours) claimed_.emplace_back(path, identity);
}

void RunFiles::claim() noexcept {
  try {
    const std::set<Identity> open = open_files();
    if (!temporary_existed_) claim_file(temporary_, open);
    if (!output_existed_ && !output_.empty()) claim_file(output_, open);
    for (const auto& [name, identity] : scratch_directories(directory_)) {
      const fs::path path = directory_ / name;
      if (scratch_before_.count(identity) != 0 || is_claimed(path)) continue;
      if (holds_open_file(path, open)) claimed_.emplace_back(path, identity);
    }
  } catch (...) {
    // Out of memory while listing: claim nothing more.
  }
}

std::size_t RunFiles::remove_claimed() noexcept {
  std::size_t removed = 0;
  std::set<Identity> open;
  bool listed = false;
  for (auto it = claimed_.rbegin(); it != claimed_.rend(); ++it) {
    Identity now;
    mode_t mode = 0;
    if (!identity_of(it->first, now, mode) || now != it->second) continue;
    if (!now.born_known) {
      // Without a birth time the inode number may have passed to another file: only what this
      // process holds open now is surely its own.
      try {
        if (!listed) open = open_files();
        listed = true;
      } catch (...) {
        continue;
      }
      if (S_ISDIR(mode) ? !holds_open_file(it->first, open) : open.count(now) == 0) continue;
    }
    std::error_code ec;
    if (S_ISDIR(mode)) {
      // The run may still add a tile file while the directory goes: try again a few times.
      for (int attempt = 0; attempt < 3 && fs::exists(fs::symlink_status(it->first, ec)); ++attempt)
        fs::remove_all(it->first, ec);
      if (!fs::exists(fs::symlink_status(it->first, ec))) ++removed;
    } else if (::unlink(it->first.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

void set_statx_failure_for_testing(int error) { g_statx_failure.store(error, std::memory_order_relaxed); }

std::vector<fs::path> RunFiles::claimed() const {
  std::vector<fs::path> paths;
  for (const auto& entry : claimed_) paths.push_back(entry.first);
  return paths;
}

}  // namespace braxen_host
