// The streamed DiT's weights: construction checks in their fixed order, positioned hashed reads.
#include "native/torch/dit_weights.h"

#include "native/platform/common_crypto.h"
#include "native/platform/mach_vm.h"
#include "native/torch/safetensors_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

namespace omb::streaming {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr std::uint64_t kReadBytes = 4ull << 20;
constexpr std::uint64_t kMaxFileBytes = 20000000000ull;
constexpr std::uint64_t kMaxHeaderBytes = 16ull << 20;
constexpr std::uint64_t kMaxResidentBytes = 1024;
constexpr std::uint64_t kHugeStorageBytes = 2ull << 20;  // tensors read into huge-page storage

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// A descriptor closed when it goes out of scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// An unsigned 64-bit number of the manifest: a non-negative integer as it stands, any other number
// as 0 (which no check accepts); a value that is no number is the JSON library's type error.
std::uint64_t unsigned_number(const json& value) {
  if (!value.is_number()) return value.get<std::uint64_t>();
  // A float such as 4096.0 also becomes 0, even though its value is whole.
  return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
}

bool lower_hex_digest(const json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // 64 digits are the 32 bytes of a SHA-256. The case matters because the digest is later compared
  // as text.
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The element type of a header dtype; false for any other.
bool dtype_of(const json& dtype, c10::ScalarType& type, std::uint64_t& size) {
  if (!dtype.is_string()) return false;
  const std::string& name = dtype.get_ref<const std::string&>();
  if (name == "BF16") type = c10::ScalarType::BFloat16, size = 2;
  else if (name == "F16") type = c10::ScalarType::Half, size = 2;
  else if (name == "F32") type = c10::ScalarType::Float, size = 4;
  else return false;
  return true;
}

// The dimensions of `shape`, each at least 1, whose product times the element size is exactly
// `bytes`.
std::vector<std::int64_t> checked_shape(const json& shape, std::uint64_t element, std::uint64_t bytes) {
  if (!shape.is_array()) return shape.get<std::vector<std::int64_t>>();  // the library's error
  std::vector<std::int64_t> dims;
  // Starting from the element size makes an empty shape a scalar, which passes only if `bytes` is
  // one element.
  std::uint64_t p = element;
  for (const json& d : shape) {
    if (!d.is_number_integer()) fail("invalid DiT weight shape");
    if (d.is_number_unsigned() ? d.get<std::uint64_t>() < 1 : d.get<std::int64_t>() < 1)
      fail("invalid DiT weight shape");
    const std::uint64_t n = d.is_number_unsigned() ? d.get<std::uint64_t>()
                                                   : static_cast<std::uint64_t>(d.get<std::int64_t>());
    // Dividing before multiplying keeps the product from wrapping. For F32 [2, 3] with 24 bytes, 4
    // <= 24 / 2 gives 8, then 8 <= 24 / 3 gives 24. It also bounds n by `bytes`, so the signed
    // cast below keeps its value.
    if (p > bytes / n) fail("invalid DiT weight shape");
    p *= n;
    dims.push_back(static_cast<std::int64_t>(n));
  }
  if (p != bytes) fail("DiT weight size mismatch");
  return dims;
}

// The module holding the dotted `name`'s last component, and that component.
std::pair<torch::jit::Module, std::string> owner_of(const torch::jit::Module& top,
                                                    const std::string& name) {
  // Walks one submodule per dot: "model.dit_model.txt_in.weight" ends at txt_in with "weight" left
  // over. A name without a dot belongs to `top` itself.
  torch::jit::Module owner = top;
  std::size_t begin = 0;
  for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', begin)) {
    owner = owner.attr(name.substr(begin, dot - begin)).toModule();
    begin = dot + 1;
  }
  return {owner, name.substr(begin)};
}

}  // namespace

// Uses the same numbering as the graph cut: input layers in stage 0, block i in stage i + 1,
// output layers in stage 33. A stage's weights and its program must agree on this.
int weight_stage(const std::string& name) {
  static const std::string kPrefix = "model.dit_model.";
  // Call only after the common prefix has matched, since comparing from a position beyond the end
  // of the name throws.
  const auto starts = [&name](const std::string& rest) {
    return name.compare(kPrefix.size(), rest.size(), rest) == 0;
  };
  if (name.compare(0, kPrefix.size(), kPrefix) == 0) {
    if (starts("txt_in.") || starts("vid_in.") || starts("emb_in.")) return 0;
    if (starts("vid_out.") || starts("vid_out_norm.") || starts("vid_out_ada.")) return 33;
    for (int i = 0; i < 32; ++i) {
      // The closing dot keeps "blocks.1." from matching a parameter of block 10.
      if (starts("blocks." + std::to_string(i) + ".")) return i + 1;
    }
  }
  fail("unrecognized DiT parameter");
}

File::File(const fs::path& directory, const std::string& name) {
  const fs::path path(name);
  // A name with any directory part differs from its own filename and is refused, so the open below
  // stays within the given directory.
  if (path.filename().string() != name || path.extension() != ".safetensors")
    fail("unsafe DiT weights filename");
  const Descriptor dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) fail("cannot open DiT weights directory");
  // Opening relative to the descriptor keeps to the directory already opened, even if its path is
  // renamed meanwhile. O_NONBLOCK stops a FIFO from blocking the open before the constructor
  // checks for a regular file.
  fd = ::openat(dir.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("cannot open DiT weights file");
}

File::~File() {
  if (fd >= 0) ::close(fd);
}

void File::read(std::uint64_t offset, void* buffer, std::uint64_t length,
                platform::Sha256* hash) const {
  char* out = static_cast<char*>(buffer);
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min(length, kReadBytes));
    // pread takes its offset as an argument and leaves the descriptor's position alone, so
    // concurrent readers do not disturb each other. It may return less than asked; the loop then
    // continues from the new offset, and the hash still sees the bytes in order.
    const ssize_t got = ::pread(fd, out, want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before `length` bytes were read, which counts as failure just like
    // an error.
    if (got <= 0) fail("short DiT weight read");
    if (hash != nullptr) hash->update(out, static_cast<std::size_t>(got));
    out += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
}

Weights::Weights(const torch::jit::Module& module, const json& record, const fs::path& directory,
                 std::uint64_t budget)
    : file(directory, record.at("weights").at("file").get<std::string>()) {
  const json& weights = record.at("weights");
  const json& streaming = record.at("streaming");
  if (streaming.at("version") != 1) fail("unsupported DiT stage manifest");
  // Stages are read by position: only an array of 34 records will do.
  const json& stage_records = streaming.at("stages");
  if (!stage_records.is_array() || stage_records.size() != kStages)
    fail("unsupported DiT stage manifest");

  // The size and type come from the open descriptor, not from the path, so they describe the file
  // that is read. The minimum of 8 covers the length field and keeps the later `file_bytes - 8`
  // from wrapping.
  const std::uint64_t file_bytes = unsigned_number(weights.at("bytes"));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      file_bytes < 8 || file_bytes > kMaxFileBytes ||
      static_cast<std::uint64_t>(info.st_size) != file_bytes)
    fail("invalid DiT weights file size or type");

  unsigned char field[8];
  file.read(0, field, sizeof field, nullptr);
  std::uint64_t n = 0;
  // The header length is little-endian, so the loop starts at the highest byte. Bytes 10 01
  // followed by zeros (hex) give 0x01, then 0x0110 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | field[i];
  // Checked before the header buffer is allocated, so a bad length cannot ask for more than 16 MiB
  // or reach past the end of the file.
  if (n < 1 || n > kMaxHeaderBytes || n > file_bytes - 8) fail("invalid DiT weights header");

  std::string text(static_cast<std::size_t>(n), '\0');
  file.read(8, text.data(), n, nullptr);
  const json& tensors = weights.at("tensors");
  if (!tensors.is_object()) fail("DiT weights schema mismatch");
  // Deep nesting is refused as the package reader refuses it: comparing would recurse per level.
  const json header = torch_backend::safetensors::parse_header(text, "invalid DiT weights header");
  // After this the manifest's entries stand for the file's header, and the offsets, types and
  // shapes below are read from them.
  if (header != tensors) fail("DiT weights schema mismatch");

  // Every parameter starts unclaimed and is erased when a stage lists it. A second listing or an
  // unknown name erases nothing and fails, and whatever remains at the end was assigned to no
  // stage.
  std::set<std::string> unclaimed;
  for (const auto& item : module.named_parameters(/*recurse=*/true)) unclaimed.insert(item.name);
  if (unclaimed.size() != tensors.size()) fail("DiT weights coverage mismatch");

  const std::uint64_t data_bytes = file_bytes - 8 - n;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals;
  for (int i = 0; i < kStages; ++i) {
    const json& stage = stage_records.at(static_cast<std::size_t>(i));
    std::uint64_t total = 0;
    for (const auto& member : stage.at("tensors").items()) {
      const std::string& name = member.key();
      if (unclaimed.erase(name) != 1 || weight_stage(name) != i)
        fail("invalid DiT stage weights coverage");
      const json& entry = tensors.at(name);
      const json& offsets = entry.at("data_offsets");
      if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
          !offsets[1].is_number_unsigned())
        fail("DiT weights out of range");
      const std::uint64_t begin = offsets[0].get<std::uint64_t>();
      const std::uint64_t end = offsets[1].get<std::uint64_t>();
      // Requiring begin < end excludes empty tensors and keeps `end - begin` from wrapping.
      if (begin >= end || end > data_bytes) fail("DiT weights out of range");
      c10::ScalarType dtype = c10::ScalarType::Float;
      std::uint64_t element = 0;
      if (!dtype_of(entry.at("dtype"), dtype, element)) fail("invalid DiT weights dtype");
      std::vector<std::int64_t> shape = checked_shape(entry.at("shape"), element, end - begin);
      if (!lower_hex_digest(member.value())) fail("invalid DiT weight digest");

      auto [owner, attribute] = owner_of(module, name);
      const at::Tensor placeholder = owner.attr(attribute).toTensor();
      // The attribute must still be empty and already have the file's element type, so the
      // streamed tensor matches the type the module declares.
      if (placeholder.numel() != 0 || placeholder.scalar_type() != dtype)
        fail("invalid DiT parameter placeholder");
      // Data offsets count from the end of the header. With a 272-byte header the data starts at 8
      // + 272 = 280, so a tensor at offset 100 lies at file offset 380.
      stages[static_cast<std::size_t>(i)].push_back(
          Parameter{owner, attribute, placeholder, dtype, std::move(shape), 8 + n + begin,
                    end - begin, member.value().get<std::string>()});
      intervals.emplace_back(begin, end);
      total += end - begin;  // bounded by the data block: no wrap
    }
    // Holding each stage to half the budget lets any two stages be in memory together. The
    // manifest's own byte count must equal the sum exactly.
    if (total == 0 || total > budget / 2 || stage.at("bytes") != json(total))
      fail("DiT stage exceeds weight budget");
    stage_bytes[static_cast<std::size_t>(i)] = total;
  }
  if (!unclaimed.empty()) fail("DiT stages missing weight tensors");
  std::uint64_t largest = 0;
  for (const std::uint64_t bytes : stage_bytes) largest = std::max(largest, bytes);
  // Rounded up per tensor to the huge page: a stage's tensors together may take a little more.
  pool = std::make_shared<StoragePool>(largest + kStages * kHugeStorageBytes);

  // In sorted order each interval must begin where the previous one ended: (0, 8), (8, 24) passes,
  // a next begin of 20 overlaps and 30 leaves a gap. The final comparison catches unclaimed bytes
  // at the end.
  std::sort(intervals.begin(), intervals.end());
  std::uint64_t expected = 0;
  for (const auto& [begin, end] : intervals) {
    if (begin != expected) fail("DiT weight intervals overlap or have gaps");
    expected = end;
  }
  if (expected != data_bytes) fail("DiT stage payload size mismatch");

  // Stages are then read front to back in the file. This also fixes the order of the tensors
  // `prepare` returns, so it must not change once construction is done.
  for (std::vector<Parameter>& stage : stages) {
    std::sort(stage.begin(), stage.end(),
              [](const Parameter& a, const Parameter& b) { return a.offset < b.offset; });
  }

  if (record.value("resident_rotary_frequencies", false)) {
    for (std::vector<Parameter>& stage : stages) {
      for (Parameter& parameter : stage) {
        if (parameter.name != "freqs") continue;
        // The limit is tested before reading. It also lies far below the pooling threshold, so
        // resident tensors never occupy pool storage.
        if (parameter.bytes > kMaxResidentBytes) fail("invalid resident rotary tensor");
        const at::Tensor resident = read_parameter(parameter).to(parameter.placeholder.device(),
                                                                 /*non_blocking=*/false,
                                                                 /*copy=*/true);
        // Both places are updated: the attribute holds the real data from now on, and putting the
        // placeholder back between stages restores that data, not an empty tensor.
        parameter.placeholder = resident;
        parameter.owner.setattr(parameter.name, resident);
      }
    }
  }
}

at::Tensor StoragePool::tensor(const std::shared_ptr<StoragePool>& pool, std::uint64_t bytes,
                               const std::vector<std::int64_t>& shape, c10::ScalarType dtype) {
  // Rounds up to whole 2 MiB units, so 5 MiB becomes 6 MiB. Tensors of similar size then ask for
  // equal capacities and can reuse each other's buffers.
  const std::uint64_t capacity = (bytes + kHugeStorageBytes - 1) / kHugeStorageBytes * kHugeStorageBytes;
  platform::vm::Buffer storage;
  std::uint64_t held = capacity;
  {
    std::lock_guard<std::mutex> lock(pool->mutex_);
    const auto fit = pool->kept_.lower_bound(capacity);
    // The smallest buffer that fits is still refused when it is too large. A request for 6 MiB
    // accepts 12 MiB (12 / 2 <= 6) but not 14 MiB, which stays for a bigger tensor.
    if (fit != pool->kept_.end() && fit->first / 2 <= capacity) {
      // The buffer's real size travels with the tensor, so it returns to the pool under that size,
      // not the smaller one requested.
      held = fit->first;
      storage = std::move(fit->second);
      pool->kept_bytes_ -= held;
      pool->kept_.erase(fit);
    }
  }
  // Fresh memory is faulted in page by page as the reads fill it; huge pages make that a few hundred
  // faults per stage instead of tens of thousands.
  if (!storage) storage = platform::vm::allocate(static_cast<std::size_t>(capacity));
  // Ownership passes from the buffer object to the tensor's deleter, which hands the raw pointer
  // to `give` when the last reference goes.
  char* data = storage.release();
  try {
    return at::from_blob(
        data, shape, [pool, held](void* p) { pool->give(static_cast<char*>(p), held); },
        at::TensorOptions().dtype(dtype));
  } catch (...) {
    platform::vm::Deallocate()(data);
    throw;
  }
}

std::uint64_t StoragePool::kept_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_bytes_;
}

void StoragePool::give(char* data, std::uint64_t capacity) {
  // Taking ownership first means the memory is freed on the early return. As it is declared before
  // the lock, it is destroyed after the unlock, so other threads do not wait for the release.
  platform::vm::Buffer storage(data);
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept_bytes_ + capacity > limit_) return;  // freed
  kept_.emplace(capacity, std::move(storage));
  kept_bytes_ += capacity;
}

at::Tensor Weights::read_parameter(const Parameter& parameter) const {
  at::Tensor tensor;
  {
    at::AutoDispatchBelowADInplaceOrView below_autograd;
    // Small tensors use the ordinary allocator; rounding a tensor of a few bytes up to 2 MiB would
    // waste nearly all of it.
    if (parameter.bytes < kHugeStorageBytes) {
      tensor = at::empty(parameter.shape, at::TensorOptions().dtype(parameter.dtype));
    } else {
      tensor = StoragePool::tensor(pool, parameter.bytes, parameter.shape, parameter.dtype);
    }
  }
  platform::Sha256 hash;
  file.read(parameter.offset, tensor.data_ptr(), parameter.bytes, &hash);
  // The data is already in the tensor when the digest is known, but the exception drops the
  // tensor, so a caller never receives data that failed the check.
  if (hash.finish_hex() != parameter.sha256) fail("DiT stage weight checksum mismatch");
  return tensor;
}

Weights::Prepared Weights::prepare(std::size_t stage, const std::function<bool()>& cancel) const {
  // Gradient mode is per thread, so it is switched off here for whichever thread runs the read and
  // restored on return.
  c10::AutoGradMode no_grad(false);
  Prepared prepared;
  prepared.start = Clock::now();
  if (stage >= stages.size()) throw std::out_of_range("array::at");
  for (const Parameter& parameter : stages[stage]) {
    // Cancelling takes effect between tensors, not within one. The exception drops the tensors
    // read so far, and the large ones offer their storage back to the pool.
    if (cancel()) fail("cancelled");
    prepared.tensors.push_back(read_parameter(parameter));
  }
  prepared.end = Clock::now();
  return prepared;
}

}  // namespace omb::streaming
