// The Braxen checkpoint store. The constructor opens, maps and validates the file; `get` copies a
// tensor out of the file with positioned reads, converts it and caches it. Nothing on the device
// ever views the mapping: a checkpoint changed or truncated under a running pass gives an error on
// the next read instead of a bus error. One thread per store (see weights.h).
#include "native/braxen/layers/weights.h"

#include "native/braxen/layers/convrot.h"
#include "native/braxen/wan/wan_names.h"
#include "native/braxen/wan/wan_weight_stream.h"
#include "native/platform/kqueue.h"
#include "native/braxen/layers/weight_slice.h"
#include "native/platform/mps.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace bx {
namespace {

using nlohmann::json;

// A header longer than this is refused before it is read (a real one is a few hundred KiB).
constexpr std::uint64_t kMaxHeaderBytes = 16ull << 20;
// Levels of nesting allowed inside a parsed header or ConvRot metadata value (a header entry has
// two); deeper values would make comparisons and copies recurse once per level.
constexpr int kMaxJsonDepth = 16;
// ConvRot metadata entries are small JSON objects.
constexpr std::uint64_t kMaxConvRotMetadataBytes = 512;
// Largest single positioned read (Linux transfers at most 2 GiB - 4 KiB per call).
constexpr std::uint64_t kReadPiece = 64ull << 20;
// ConvRot layers of a Wan checkpoint: ten projections in each of its 30 blocks.
constexpr std::size_t kConvRotLayers = 300;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Strict JSON (no comments) with bounded nesting; deeper values fail with `too_deep`.
json parse_bounded(std::string_view text, const char* too_deep) {
  const auto limit = [too_deep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxJsonDepth) fail(too_deep);
    return true;
  };
  return json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/true,
                     /*ignore_comments=*/false);
}

// Reads exactly `bytes` bytes at `offset`; end of file or an error is a short read.
void read_exact(int fd, void* destination, std::uint64_t offset, std::uint64_t bytes) {
  auto* out = static_cast<unsigned char*>(destination);
  while (bytes > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min(bytes, kReadPiece));
    const ssize_t n = ::pread(fd, out, piece, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Short weight read / 权重读取不完整");
    out += n;
    offset += static_cast<std::uint64_t>(n);
    bytes -= static_cast<std::uint64_t>(n);
  }
}

std::string read_string(int fd, std::uint64_t offset, std::uint64_t bytes) {
  std::string text(static_cast<std::size_t>(bytes), '\0');
  read_exact(fd, text.data(), offset, bytes);
  return text;
}

// The identity a kind expects in its metadata, and the upscale factor (with its default when the
// config omits it).
struct Identity {
  const char* format;
  int factor;
  int default_factor;
};
Identity identity_of(BraxCheckpoint kind) {
  switch (kind) {
    case BraxCheckpoint::WanX2: return {"braxen-wan-x2-v1", 2, 0};
    case BraxCheckpoint::FlashX2: return {"braxen-flash-x2-v1", 2, 0};
    case BraxCheckpoint::WanX4: return {"pelrin-wan-v1", 4, 4};
    case BraxCheckpoint::FlashX4: return {"pelrin-flash-v1", 4, 0};
    case BraxCheckpoint::Generic: break;
  }
  throw std::invalid_argument("Unknown Braxen checkpoint kind");
}

// Whether the config's "upscale_factor", read as an int (`fallback` when absent), is `factor`. A number
// no int holds names no factor: converting it would wrap (4294967298 to 2) or be undefined.
bool factor_is(const json& config, int fallback, int factor) {
  const auto it = config.find("upscale_factor");
  if (it == config.end()) return fallback == factor;
  const json& value = *it;
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
  } else if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
  } else if (value.is_number_integer()) {
    const std::int64_t v = value.get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  }
  return value.get<int>() == factor;  // the JSON library's type error for a value that is no number
}

void check_identity(const json& header, BraxCheckpoint kind) {
  const Identity expected = identity_of(kind);
  const json& metadata = header.at("__metadata__");
  const json config = parse_bounded(metadata.at("config").get<std::string>(),
                                    "Incompatible Braxen checkpoint / Braxen 权重不兼容");
  if (config.at("format") != json(expected.format) ||
      !factor_is(config, expected.default_factor, expected.factor))
    fail("Incompatible Braxen checkpoint / Braxen 权重不兼容");
}

// The runtime name of a stored Wan name: a block prefix ("blocks.<n>.") is kept and the rest
// translated with the block table; any other name goes through the global table.
std::string ConvRotWanName(const std::string& stored) {
  std::string_view prefix;
  std::string_view rest = stored;
  bool block = false;
  if (starts_with(stored, "blocks.")) {
    const std::size_t dot = stored.find('.', 7);
    if (dot != std::string::npos) {
      prefix = std::string_view(stored).substr(0, dot + 1);
      rest = std::string_view(stored).substr(dot + 1);
      block = true;
    }
  }
  const auto translate = [&](const auto& table) -> std::string {
    for (const detail::WanNameRow& row : table) {
      if (starts_with(rest, row.stored)) {
        std::string name(prefix);
        name.append(row.runtime);
        name.append(rest.substr(row.stored.size()));
        return name;
      }
    }
    return stored;
  };
  return block ? translate(detail::kWanBlockNames) : translate(detail::kWanGlobalNames);
}

[[noreturn]] void incompatible_convrot() { fail("Incompatible ConvRot tensor / ConvRot 张量不兼容"); }

// The stored companion `base + suffix` of a ConvRot layer; a missing one makes the layer unusable.
const json& companion(const json& stored, const std::string& base, const char* suffix) {
  const auto it = stored.find(base + suffix);
  if (it == stored.end() || !it->is_object()) incompatible_convrot();
  return *it;
}

// A key of a JSON object, or null when the value is no object or lacks it.
const json& member(const json& object, const char* key) {
  static const json null;
  if (!object.is_object()) return null;
  const auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// Checks the ConvRot layer whose metadata entry is `stored_name` (".comfy_quant") against its
// stored companions.
void check_convrot_layer(int fd, const json& stored, const std::string& stored_name,
                         std::uint64_t data_offset, std::uint64_t file_size) {
  const detail::WeightSlice slice = detail::weight_slice(stored.at(stored_name), data_offset, file_size);
  if (slice.dtype != c10::ScalarType::Byte || slice.bytes > kMaxConvRotMetadataBytes)
    fail("Invalid ConvRot metadata / ConvRot 元数据无效");
  const json metadata = parse_bounded(read_string(fd, slice.offset, slice.bytes),
                                      "Invalid ConvRot metadata / ConvRot 元数据无效");

  const std::string base = stored_name.substr(0, stored_name.size() - std::strlen(".comfy_quant"));
  const json& weight = companion(stored, base, ".weight");
  const json& scale = companion(stored, base, ".weight_scale");
  const json& bias = companion(stored, base, ".bias");
  const json& weight_shape = member(weight, "shape");
  if (!weight_shape.is_array()) incompatible_convrot();
  for (const json& d : weight_shape)
    if (!d.is_number_integer()) incompatible_convrot();
  const std::vector<std::int64_t> shape = weight_shape.get<std::vector<std::int64_t>>();

  if (member(metadata, "format") != json("int8_tensorwise") || member(metadata, "convrot") != json(true) ||
      member(metadata, "convrot_groupsize") != json(256))
    incompatible_convrot();
  if (member(weight, "dtype") != json("I8")) incompatible_convrot();
  if (shape.size() != 2 || shape[0] < 1 || shape[0] % 128 != 0 || shape[1] < 1 || shape[1] % 512 != 0)
    incompatible_convrot();
  const std::int64_t rows = shape[0];
  if (member(scale, "dtype") != json("F32") || member(scale, "shape") != json::array({rows, 1}))
    incompatible_convrot();
  if (member(bias, "dtype") != json("BF16") || member(bias, "shape") != json::array({rows}))
    incompatible_convrot();
}

// The Wan header keyed by runtime names, with every ConvRot layer checked. Entries are moved, never
// copied, once every check has passed.
json translate_wan_header(json stored, int fd, std::uint64_t data_offset, std::uint64_t file_size) {
  std::vector<std::pair<std::string, json*>> entries;
  entries.reserve(stored.size());
  std::unordered_set<std::string> names;
  names.reserve(stored.size());
  std::size_t layers = 0;
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    std::string name = ConvRotWanName(it.key());
    if (!names.insert(name).second) fail("Duplicate Braxen tensor / Braxen 张量重复");
    if (ends_with(it.key(), ".comfy_quant")) {
      check_convrot_layer(fd, stored, it.key(), data_offset, file_size);
      ++layers;
    }
    entries.emplace_back(std::move(name), &it.value());
  }
  if (layers != kConvRotLayers) fail("Incomplete ConvRot weights / ConvRot 权重不完整");
  json translated = json::object();
  for (auto& [name, value] : entries) translated.emplace(std::move(name), std::move(*value));
  return translated;
}

bool is_floating(c10::ScalarType type) {
  return type == c10::ScalarType::Half || type == c10::ScalarType::BFloat16 ||
         type == c10::ScalarType::Float || type == c10::ScalarType::Double;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

namespace detail {

c10::ScalarType weight_type(const std::string& dtype) {
  for (const WeightTypeName& known : kWeightTypes)
    if (known.name == dtype) return known.type;
  throw std::runtime_error("Unsupported tensor type / 不支持的张量类型: " + dtype);
}

WeightSlice weight_slice(const json& entry, std::uint64_t data_offset, std::uint64_t file_size) {
  const json& offsets = entry.at("data_offsets");
  if (!offsets.is_array()) offsets.get<std::vector<std::uint64_t>>();  // the JSON library's error
  if (offsets.size() != 2 || !offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned())
    fail("Invalid offsets / 偏移无效");
  const std::uint64_t begin = offsets[0].get<std::uint64_t>();
  const std::uint64_t end = offsets[1].get<std::uint64_t>();
  if (data_offset > file_size || begin > end || end > file_size - data_offset)
    fail("Invalid offsets / 偏移无效");

  WeightSlice slice;
  slice.dtype = weight_type(entry.at("dtype").get<std::string>());
  const json& shape = entry.at("shape");
  if (!shape.is_array()) shape.get<std::vector<std::int64_t>>();  // the JSON library's error
  std::uint64_t bytes = c10::elementSize(slice.dtype);
  bool overflow = false;
  slice.shape.reserve(shape.size());
  for (const json& d : shape) {
    if (!d.is_number()) d.get<std::int64_t>();  // the JSON library's error for non-numbers
    if (d.is_number_float() || (d.is_number_unsigned() &&
                                d.get<std::uint64_t>() >
                                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
      fail("Invalid weight dimensions / 权重尺寸无效");
    const std::int64_t dim = d.get<std::int64_t>();
    if (dim < 0) fail("Invalid weight dimensions / 权重尺寸无效");
    slice.shape.push_back(dim);
    const auto udim = static_cast<std::uint64_t>(dim);
    if (udim != 0 && bytes > std::numeric_limits<std::uint64_t>::max() / udim) overflow = true;
    bytes *= udim;
  }
  // An overflowing product is refused even when a later dimension is zero.
  if (overflow) fail("Invalid weight dimensions / 权重尺寸无效");
  slice.offset = data_offset + begin;
  slice.bytes = end - begin;
  if (bytes != slice.bytes) fail("Tensor length mismatch / 张量长度不符");
  return slice;
}

}  // namespace detail

Weights::Mapping::~Mapping() {
  if (addr != nullptr) ::munmap(addr, static_cast<std::size_t>(size));
  if (kqueue >= 0) ::close(kqueue);
  if (fd >= 0) ::close(fd);
}

Weights::Weights(const std::string& path, c10::Device device, c10::ScalarType dtype, bool keep_dtypes,
                 BraxCheckpoint kind, bool allow_tensorops)
    : mapping(std::make_shared<Mapping>()), device(device), dtype(dtype), keep_dtypes(keep_dtypes),
      kind(kind) {
  Mapping& m = *mapping;
  m.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m.fd < 0) fail("Cannot open weights / 无法打开权重: " + path);
  if (::fstat(m.fd, &m.stat) != 0 || m.stat.st_size < 8) fail("Invalid tensor file / 张量文件无效");
  m.size = static_cast<std::uint64_t>(m.stat.st_size);
  void* addr = ::mmap(nullptr, static_cast<std::size_t>(m.size), PROT_READ, MAP_PRIVATE, m.fd, 0);
  if (addr == MAP_FAILED) fail("mmap failed / 内存映射失败");
  m.addr = addr;

  // The header is read with positioned reads, not through the mapping, so a file cut short while
  // it is being opened is an error rather than a bus error.
  unsigned char field[8];
  read_exact(m.fd, field, 0, sizeof field);
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | field[i];
  if (length > m.size - 8 || length > kMaxHeaderBytes) fail("Invalid header / 文件头无效");
  data_offset = length + 8;
  json stored = parse_bounded(read_string(m.fd, 8, length), "Invalid header / 文件头无效");

  if (kind == BraxCheckpoint::Generic) {
    header = std::move(stored);
    return;
  }
  check_identity(stored, kind);
  header = is_wan_checkpoint(kind) ? translate_wan_header(std::move(stored), m.fd, data_offset, m.size)
                                   : std::move(stored);
  if (!is_wan_checkpoint(kind)) return;

  tensorops_int8 = allow_tensorops && device.type() == omb::platform::mps::device().type() &&
                   dtype == c10::ScalarType::BFloat16 && tensorops_int8_available();
  std::fprintf(stderr, "Braxen ConvRot backend=%s\n", tensorops_int8 ? "tensorops-w8a8" : "mps-w8a16");
}

Weights::~Weights() {
  if (is_wan_checkpoint(kind))
    std::fprintf(stderr, "Braxen TensorOps quantizations=%llu projections=%llu fused_gelu=%llu\n",
                 static_cast<unsigned long long>(quantizations),
                 static_cast<unsigned long long>(projections),
                 static_cast<unsigned long long>(fused_gelu));
  if (stream) {
    stream->stop_worker();
    const WanStreamStats s = stream->stats_snapshot();
    std::fprintf(stderr,
                 "Braxen Wan SSD summary blocks=%llu read_bytes=%llu ffn_bytes=%llu prefetched=%llu "
                 "synchronous=%llu prefetch_denied=%llu peak_device_blocks=%u peak_block_slots=%u "
                 "evictions=%llu prefetched_read_ms=%.3f overlapped_read_ms=%.3f\n",
                 static_cast<unsigned long long>(s.blocks), static_cast<unsigned long long>(s.read_bytes),
                 static_cast<unsigned long long>(s.ffn_bytes),
                 static_cast<unsigned long long>(s.prefetched),
                 static_cast<unsigned long long>(s.synchronous),
                 static_cast<unsigned long long>(s.prefetch_denied), s.peak_device_blocks,
                 s.peak_block_slots, static_cast<unsigned long long>(s.evictions),
                 s.prefetched_read_ms, s.overlapped_read_ms);
    stream.reset();
  }
  cache.clear();
  header = json();
  mapping.reset();
}

at::Tensor Weights::get(const std::string& name) const {
  if (stream && name.size() > 6 && starts_with(name, "blocks.")) return stream->get(name);
  if (const auto it = cache.find(name); it != cache.end()) return it->second;

  const detail::WeightSlice slice = detail::weight_slice(header.at(name), data_offset, mapping->size);
  // A fresh CPU tensor filled from the file: it owns its bytes, so nothing downstream can fault on
  // a checkpoint that changes while it is in use.
  at::Tensor stored = at::empty(slice.shape, at::TensorOptions().dtype(slice.dtype));
  read_exact(mapping->fd, stored.data_ptr(), slice.offset, slice.bytes);

  c10::ScalarType target = slice.dtype;
  if (!keep_dtypes && is_floating(slice.dtype) && !(tensorops_int8 && ends_with(name, ".weight_scale")))
    target = dtype;
  at::Tensor value = stored.to(device, target, /*non_blocking=*/false, /*copy=*/false);
  cache.insert_or_assign(name, value);
  return value;
}

bool Weights::contains(const std::string& name) const {
  return header.is_object() && header.find(name) != header.end();
}

void Weights::record_int8(std::size_t count, bool gelu) const {
  quantizations += 1;
  projections += count;
  if (gelu) fused_gelu += count;
}

void Weights::enable_wan_streaming(std::function<bool()> cancel,
                                   std::function<bool(std::uint64_t)> admit) {
  if (stream || !cache.empty()) throw std::logic_error("Wan streaming requires fresh weights");
  // Without a watch the source check still compares the file's status.
  if (mapping->kqueue < 0) mapping->kqueue = omb::platform::kqueue::watch_file(mapping->fd);
  stream = std::make_unique<WanWeightStream>(mapping->fd, header, data_offset, mapping->size, device,
                                             dtype, keep_dtypes, std::move(cancel), std::move(admit),
                                             tensorops_int8);
  verify_wan_source();
}

void Weights::verify_wan_source() const {
  if (!stream) return;
  struct stat now {};
  const struct stat& then = mapping->stat;
  const bool watched = mapping->kqueue >= 0;
  // A status change with fewer links is the removal of one of the file's names, not a change of it.
  const bool same = ::fstat(mapping->fd, &now) == 0 && now.st_size == then.st_size &&
                    same_time(now.st_mtim, then.st_mtim) &&
                    (!watched || omb::platform::kqueue::poll_events(mapping->kqueue) == 0) &&
                    (same_time(now.st_ctim, then.st_ctim) || (watched && now.st_nlink < then.st_nlink));
  if (!same) fail("Wan weights changed during restoration / 修复期间 Wan 权重已变化");
}

void Weights::with_wan_block(int block, WanBlockUse use, const std::function<void()>& fn) const {
  if (stream) {
    stream->run(block, use, fn);
    return;
  }
  fn();
}

void Weights::release_wan_conditioner() {
  if (!stream) return;
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->first == "prompt_embeds" || starts_with(it->first, "condition_embedder."))
      it = cache.erase(it);
    else
      ++it;
  }
}

WanStreamStats Weights::wan_stream_stats() const { return stream ? stream->stats_snapshot() : WanStreamStats{}; }

}  // namespace bx
