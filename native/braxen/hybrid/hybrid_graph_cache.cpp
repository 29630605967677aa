// The Core ML asset cache: recipe checks, the locked test-or-build of an entry, the derived blobs and
// the digest memo.
#include "native/braxen/hybrid/hybrid_graph_cache.h"

#include "native/platform/common_crypto.h"
#include "native/platform/foundation.h"

#include <ATen/Parallel.h>
#include <c10/util/Half.h>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace braxen {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t kHashChunk = 1048576;
constexpr std::size_t kCopyChunk = 65536;
constexpr const char* kModels[] = {"wan", "flash"};
// How often a wait (for the lock, for the hashing threads) asks whether the run was cancelled.
constexpr std::chrono::milliseconds kWaitSlice{20};

// The run's cancellation as the cache sees it. `cancel` (may be empty) is asked on the thread that
// called PrepareHybridGraphs only, as the run promises its host; the hashing threads read the flag
// that thread raises once `cancel` answered true.
class Cancellation {
 public:
  explicit Cancellation(const std::function<bool()>& cancel)
      : cancel_(cancel), caller_(std::this_thread::get_id()) {}
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Throws HybridCacheCancelled once the run is cancelled. Any thread.
  void check() {
    if (!stopped_.load(std::memory_order_relaxed) && std::this_thread::get_id() == caller_ && cancel_ && cancel_()) {
      stopped_.store(true, std::memory_order_relaxed);
    }
    if (stopped_.load(std::memory_order_relaxed)) throw HybridCacheCancelled();
  }

 private:
  const std::function<bool()>& cancel_;
  const std::thread::id caller_;
  std::atomic<bool> stopped_{false};
};

// ---- digest memo ----

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime_sec == o.mtime_sec &&
           mtime_nsec == o.mtime_nsec && ctime_sec == o.ctime_sec && ctime_nsec == o.ctime_nsec;
  }
};

struct MemoEntry {
  FileIdentity identity;
  std::string digest;
};

struct Memo {
  std::mutex mutex;
  std::unordered_map<std::string, MemoEntry> entries;  // guarded by mutex
};

Memo& memo() {
  static Memo* const instance = new Memo();  // lives until exit, shared by every thread
  return *instance;
}

std::atomic<std::uint64_t> g_hashed_bytes{0};
std::atomic<std::uint64_t> g_builds{0};
std::atomic<std::uint64_t> g_hash_threads_started{0};
std::atomic<unsigned> g_hash_threads{0};
std::atomic<int> g_lock_write_failure{0};

// The identity of a regular file; anything else is a missing asset.
FileIdentity identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::runtime_error("Core ML asset is missing: " + fs::path(path).filename().string());
  }
  return FileIdentity{st.st_dev,          st.st_ino,          st.st_size,        st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec, st.st_ctim.tv_sec,  st.st_ctim.tv_nsec};
}

// The memoised digest of the file when it is unchanged since it was hashed.
std::optional<std::string> memoised(const std::string& key, const FileIdentity& identity) {
  std::lock_guard<std::mutex> lock(memo().mutex);
  const auto found = memo().entries.find(key);
  if (found != memo().entries.end() && found->second.identity == identity) return found->second.digest;
  return std::nullopt;
}

// Lower-case hexadecimal SHA-256 of a regular file, memoised by the file's identity and times. Stops
// (HybridCacheCancelled) between chunks once the run is cancelled, or once `abandon` is set.
std::string Sha256(const fs::path& path, Cancellation& cancellation, const std::atomic<bool>* abandon = nullptr) {
  const std::string& key = path.native();
  const FileIdentity identity = identity_of(key);
  if (std::optional<std::string> known = memoised(key, identity)) return *known;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("Cannot read Core ML asset");
  omb::platform::Sha256 hash;
  std::vector<char> buffer(kHashChunk);
  while (true) {
    cancellation.check();
    if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) throw HybridCacheCancelled();
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) {
      hash.update(buffer.data(), static_cast<std::size_t>(got));
      g_hashed_bytes.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    }
    if (!in) {
      if (got == 0 || in.eof()) break;
    }
  }
  if (!in.eof() || in.bad()) throw std::runtime_error("Core ML asset read failed");
  std::string digest = hash.finish_hex();
  {
    std::lock_guard<std::mutex> lock(memo().mutex);
    memo().entries[key] = MemoEntry{identity, digest};
  }
  return digest;
}

fs::path BlobPath(const fs::path& dir, std::size_t block) {
  return dir / ("block-" + std::to_string(block) + ".mlmodelc") / "weights" / "weight.bin";
}

// How many files are hashed at once: the test switch, or the run's thread budget (libtorch's).
unsigned hash_threads() {
  const unsigned chosen = g_hash_threads.load(std::memory_order_relaxed);
  return chosen != 0 ? chosen : static_cast<unsigned>(std::max(1, at::get_num_threads()));
}

// The digests of `paths`: those of unchanged files from the memo, the others hashed a few files at a
// time, by this thread and helpers that start only when there is more than one file to hash. This
// thread asks for cancellation between its chunks, while it waits for the helpers and once at the
// end. The first failure is rethrown.
std::vector<std::string> digests_of(const std::vector<std::string>& paths, Cancellation& cancellation) {
  std::vector<FileIdentity> identities;
  identities.reserve(paths.size());
  for (const std::string& path : paths) identities.push_back(identity_of(path));
  std::vector<std::string> digests(paths.size());
  std::vector<std::size_t> missing;
  {
    std::lock_guard<std::mutex> lock(memo().mutex);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const auto found = memo().entries.find(paths[i]);
      if (found != memo().entries.end() && found->second.identity == identities[i]) {
        digests[i] = found->second.digest;
      } else {
        missing.push_back(i);
      }
    }
  }
  if (missing.empty()) return digests;
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(hash_threads(), missing.size()));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> abandon{false};
  const auto hash_share = [&] {
    for (std::size_t k = next++; k < missing.size(); k = next++) {
      digests[missing[k]] = Sha256(paths[missing[k]], cancellation, &abandon);
    }
  };
  std::vector<std::future<void>> helpers;
  std::exception_ptr failure;
  try {
    for (unsigned t = 1; t < threads; ++t) {
      helpers.push_back(std::async(std::launch::async, hash_share));
      g_hash_threads_started.fetch_add(1, std::memory_order_relaxed);
    }
    hash_share();
  } catch (...) {
    failure = std::current_exception();
    abandon = true;
  }
  for (std::future<void>& h : helpers) {
    while (h.wait_for(kWaitSlice) != std::future_status::ready) {
      if (failure) continue;
      try {
        cancellation.check();
      } catch (...) {
        failure = std::current_exception();
        abandon = true;
      }
    }
  }
  for (std::future<void>& h : helpers) {
    try {
      h.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  // The helpers may have hashed the rest while this thread did not ask.
  cancellation.check();
  return digests;
}

// ---- the entry test ----

// Appends the regular files (links followed) at any depth under the directory `dir` to `files`, as
// dir + "/" + their path below it, entering directories but not links to them, as a recursive
// directory iteration does. The listing's entry types spare a status call per file. Throws
// std::filesystem::filesystem_error when a directory cannot be read.
void regular_files_under(const std::string& dir, std::vector<std::string>& files) {
  std::vector<std::string> directories;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) throw fs::filesystem_error("Cannot list Core ML assets", dir, std::error_code(errno, std::generic_category()));
    for (errno = 0; const dirent* e = ::readdir(listing.get()); errno = 0) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::string path = dir + "/" + e->d_name;
      unsigned char type = e->d_type;
      struct stat st {};
      if (type == DT_UNKNOWN) {
        if (::lstat(path.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        directories.push_back(std::move(path));
      } else if (type == DT_REG || (type == DT_LNK && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
        files.push_back(std::move(path));
      }
    }
    if (errno != 0) throw fs::filesystem_error("Cannot list Core ML assets", dir, std::error_code(errno, std::generic_category()));
  }
  for (const std::string& d : directories) regular_files_under(d, files);
}

// Whether the entry `result` holds copies of every template file and the recipe's blobs. Damage of
// any kind makes it invalid; only a cancellation passes through.
bool entry_is_valid(const json& recipe, const fs::path& templates, const fs::path& result,
                    Cancellation& cancellation) {
  try {
    // Paths as plain strings: the template files, then their copies, then the blobs.
    std::vector<std::string> theirs, ours, blobs;
    std::vector<std::string> expected_blobs;
    for (const char* name : kModels) {
      const std::string folder = (templates / name).native();
      const std::string copy = (result / name).native();
      const std::size_t first = theirs.size();
      regular_files_under(folder, theirs);
      for (std::size_t i = first; i < theirs.size(); ++i) ours.push_back(copy + theirs[i].substr(folder.size()));
      const json& blocks = recipe.at(name).at("blocks");
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        blobs.push_back(BlobPath(result / name, i).native());
        expected_blobs.push_back(blocks.at(i).at("sha256").get<std::string>());
      }
    }
    const std::size_t n = theirs.size();
    std::vector<std::string> all = std::move(theirs);
    all.insert(all.end(), std::make_move_iterator(ours.begin()), std::make_move_iterator(ours.end()));
    all.insert(all.end(), blobs.begin(), blobs.end());
    const std::vector<std::string> digests = digests_of(all, cancellation);
    for (std::size_t i = 0; i < n; ++i) {
      if (digests[i] != digests[n + i]) return false;
    }
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      if (digests[2 * n + i] != expected_blobs[i]) return false;
    }
    return true;
  } catch (const HybridCacheCancelled&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- building an entry ----

std::vector<std::uint8_t> prefix_bytes(const std::string& hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("Invalid Core ML recipe prefix");
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i + 1 < hex.size()) {
      bytes.push_back(static_cast<std::uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    } else {
      bytes.push_back(static_cast<std::uint8_t>(digit(hex[i])));
    }
  }
  return bytes;
}

// A recipe number read as an unsigned count or offset (a float is truncated).
std::uint64_t recipe_number(const json& j) {
  if (j.is_number_float()) {
    const double v = j.get<double>();
    if (!(v >= 0) || v >= 18446744073709551616.0) throw std::runtime_error("Invalid Core ML recipe number");
    return static_cast<std::uint64_t>(v);
  }
  if (j.is_number_integer() && j.get<std::int64_t>() < 0 && !j.is_number_unsigned()) {
    throw std::runtime_error("Invalid Core ML recipe number");
  }
  return j.get<std::uint64_t>();
}

void put_half(std::ofstream& out, std::uint16_t half) {
  const char bytes[2] = {static_cast<char>(half & 0xFF), static_cast<char>(half >> 8)};
  out.write(bytes, 2);
}

void write_span(const json& span, std::ifstream& source, std::uint64_t source_size, std::ofstream& out,
                Cancellation& cancellation) {
  const std::vector<std::uint8_t> prefix = prefix_bytes(span.at("prefix").get<std::string>());
  out.write(reinterpret_cast<const char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
  const std::uint64_t offset = recipe_number(span.at("offset"));
  const std::string type = span.at("type").get<std::string>();
  const std::uint64_t count = recipe_number(span.at("count"));
  const std::uint64_t element = type == "BF16" ? 2 : type == "F32" ? 4 : type == "I8" ? 1 : 0;
  if (element == 0) throw std::runtime_error("Unexpected FFN scale type");
  if (offset > source_size || count > (source_size - offset) / element) {
    throw std::ios_base::failure("Core ML recipe span runs past the end of its checkpoint");
  }
  source.seekg(static_cast<std::streamoff>(offset));
  if (type == "I8") {
    std::vector<char> chunk(kCopyChunk);
    for (std::uint64_t left = count; left > 0;) {
      cancellation.check();
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk));
      source.read(chunk.data(), static_cast<std::streamsize>(n));
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return;
  }
  std::vector<std::uint8_t> values(static_cast<std::size_t>(count * element));
  source.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size()));
  std::vector<char> halves(static_cast<std::size_t>(count) * 2);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* v = values.data() + i * element;
    const std::uint16_t h =
        type == "BF16"
            ? detail::bf16_bits_to_half_bits(static_cast<std::uint16_t>(v[0] | (v[1] << 8)))
            : detail::f32_bits_to_half_bits(static_cast<std::uint32_t>(v[0]) | (std::uint32_t(v[1]) << 8) |
                                            (std::uint32_t(v[2]) << 16) | (std::uint32_t(v[3]) << 24));
    halves[2 * i] = static_cast<char>(h & 0xFF);
    halves[2 * i + 1] = static_cast<char>(h >> 8);
  }
  out.write(halves.data(), static_cast<std::streamsize>(halves.size()));
}

void build_entry(const json& recipe, const fs::path& templates, const fs::path& weights_dir,
                 const fs::path& tmp, Cancellation& cancellation) {
  g_builds.fetch_add(1, std::memory_order_relaxed);
  fs::create_directory(tmp);
  for (const char* name : kModels) {
    fs::copy(templates / name, tmp / name, fs::copy_options::recursive);
    const fs::path source_path = weights_dir / (std::string(name) + ".safetensors");
    const std::uint64_t source_size = fs::file_size(source_path);
    std::ifstream source;
    source.exceptions(std::ios::badbit | std::ios::failbit);
    source.open(source_path, std::ios::binary);
    const json& blocks = recipe.at(name).at("blocks");
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      cancellation.check();
      const fs::path out_path = BlobPath(tmp / name, i);
      fs::create_directory(out_path.parent_path());
      {
        std::ofstream out;
        out.exceptions(std::ios::badbit | std::ios::failbit);
        out.open(out_path, std::ios::binary | std::ios::trunc);
        for (const json& span : blocks.at(i).at("spans")) write_span(span, source, source_size, out, cancellation);
        out.close();
      }
      if (Sha256(out_path, cancellation) != blocks.at(i).at("sha256").get<std::string>()) {
        throw std::runtime_error("Derived Core ML FFN weights failed SHA-256 verification");
      }
    }
  }
}

// The lock file opened for writing (created when missing), or -1 with errno.
int open_lock_for_writing(const fs::path& path) {
  if (const int error = g_lock_write_failure.load(std::memory_order_relaxed)) {
    errno = error;
    return -1;
  }
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

// The lock on the cache, held until destruction: exclusive where this process may write the cache;
// where it may not, shared, over the lock file that the entry's builder left (opened read-only), so
// that it tests an entry only while nobody builds one. Waiting asks for cancellation every slice.
class CacheLock {
 public:
  CacheLock(const fs::path& path, Cancellation& cancellation) {
    fd_ = open_lock_for_writing(path);
    if (fd_ < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      shared_ = true;
    }
    if (fd_ < 0) throw std::runtime_error("Cannot open Core ML cache lock");
    try {
      while (::flock(fd_, (shared_ ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) throw std::runtime_error("Cannot lock Core ML cache");
        cancellation.check();
        std::this_thread::sleep_for(kWaitSlice);
      }
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
  ~CacheLock() { ::close(fd_); }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

  // Whether this process may only read the cache.
  bool shared() const { return shared_; }

 private:
  int fd_ = -1;
  bool shared_ = false;
};

}  // namespace

fs::path PrepareHybridGraphs(const fs::path& templates, const fs::path& weights_dir,
                             const std::function<bool()>& cancel) {
  Cancellation cancellation(cancel);
  // Parsed from memory, which the JSON library reads much faster than a stream; a file that cannot
  // be read is an empty input, refused by the parser as the stream would be.
  std::string recipe_text;
  {
    std::ifstream recipe_in(templates / "recipe.json", std::ios::binary);
    recipe_text.assign(std::istreambuf_iterator<char>(recipe_in), std::istreambuf_iterator<char>());
  }
  const json recipe = json::parse(recipe_text);
  if (recipe.at("version") != 1) throw std::runtime_error("Unsupported Core ML template version");

  // The checkpoints are checked in order, each by size before its digest.
  for (const char* name : kModels) {
    const fs::path source = weights_dir / (std::string(name) + ".safetensors");
    const json& model = recipe.at(name);
    const json& size = model.at("source_size");
    if (!size.is_number()) (void)size.get<std::uint64_t>();  // the JSON library's type error
    const std::string digest = model.at("source_sha256").get<std::string>();
    // Compared as JSON numbers: converting a negative or huge recipe number would wrap or be undefined.
    if (size != json(fs::file_size(source)) || Sha256(source, cancellation) != digest) {
      throw std::runtime_error("Selected INT8 weights do not match Core ML templates");
    }
  }

  const std::vector<fs::path> caches = omb::platform::foundation::user_caches_directories();
  if (caches.empty()) throw std::runtime_error("Core ML cache directory unavailable");
  const fs::path root = caches.front() / "Quillmend" / "BraxenANE";
  fs::create_directories(root);

  const CacheLock lock(root / "prepare.lock", cancellation);
  const fs::path result = root / Sha256(templates / "recipe.json", cancellation);
  if (fs::is_directory(result) && entry_is_valid(recipe, templates, result, cancellation)) return result;
  // Building needs the cache for writing, as it did when the lock could not be opened that way.
  if (lock.shared()) throw std::runtime_error("Cannot open Core ML cache lock");

  const fs::path tmp = root / "preparing";
  fs::remove_all(tmp);
  try {
    build_entry(recipe, templates, weights_dir, tmp, cancellation);
    if (fs::exists(fs::symlink_status(result))) fs::remove_all(result);
    fs::rename(tmp, result);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
    throw;
  }
  return result;
}

namespace detail {

std::uint64_t hybrid_cache_hashed_bytes() { return g_hashed_bytes.load(std::memory_order_relaxed); }

std::uint64_t hybrid_cache_builds() { return g_builds.load(std::memory_order_relaxed); }

void clear_hybrid_cache_digests() {
  std::lock_guard<std::mutex> lock(memo().mutex);
  memo().entries.clear();
}

void set_hybrid_cache_hash_threads(unsigned threads) {
  g_hash_threads.store(threads, std::memory_order_relaxed);
}

std::uint64_t hybrid_cache_hash_threads_started() { return g_hash_threads_started.load(std::memory_order_relaxed); }

void set_hybrid_cache_lock_write_failure_for_testing(int error) {
  g_lock_write_failure.store(error, std::memory_order_relaxed);
}

std::uint16_t bf16_bits_to_half_bits(std::uint16_t bits) {
  float value;
  const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
  std::memcpy(&value, &wide, sizeof value);
  return c10::detail::fp16_ieee_from_fp32_value(value);
}

std::uint16_t f32_bits_to_half_bits(std::uint32_t bits) {
  const std::uint32_t rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
  float value;
  std::memcpy(&value, &rounded, sizeof value);
  return c10::detail::fp16_ieee_from_fp32_value(value);
}

}  // namespace detail
}  // namespace braxen
