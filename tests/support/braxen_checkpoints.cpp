// Deterministic Braxen checkpoints: the safetensors writer and the per-kind generators.
#include "tests/support/braxen_checkpoints.h"

#include "native/braxen/wan/wan_names.h"
#include "native/braxen/layers/weight_slice.h"

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

namespace omb::test {
namespace {

using nlohmann::json;

// Entries of this many bytes or more are "large" for payload sharing.
constexpr std::uint64_t kLargePayload = 64 * 1024;

// Looks the name up in the same table that the library code declares, so a type's size here cannot
// drift from it. Raw entries need a known name only where a tensor is made from them; generated
// ones also need a branch in make_payload.
c10::ScalarType scalar_type(const std::string& dtype) {
  for (const bx::detail::WeightTypeName& known : bx::detail::kWeightTypes)
    if (known.name == dtype) return known.type;
  throw std::invalid_argument("checkpoint generator: unknown dtype " + dtype);
}

std::uint64_t element_size(const std::string& dtype) { return c10::elementSize(scalar_type(dtype)); }

std::uint64_t element_count(const std::vector<std::int64_t>& shape) {
  std::uint64_t n = 1;
  // An empty shape leaves n at 1, a scalar. A negative dimension counts as 0, so {4, -1} has no
  // elements instead of wrapping to a huge unsigned count.
  for (const std::int64_t d : shape) n *= static_cast<std::uint64_t>(std::max<std::int64_t>(d, 0));
  return n;
}

// Bytes of the entry's own payload.
std::uint64_t payload_bytes(const TensorSpec& t) {
  // Raw bytes take precedence over dtype and shape, and nothing here checks that they agree;
  // stored_tensor does so when it builds a tensor.
  return t.raw.empty() ? element_size(t.dtype) * element_count(t.shape) : t.raw.size();
}

// Hashes the name byte by byte with fixed constants. std::hash would not do, since its results may
// differ between standard libraries and the checkpoints must be reproducible.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Scrambles all 64 bits with wrapping arithmetic. Each step can be undone (an addition,
// xor-shifts, odd multipliers), so two different inputs never give the same output.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A value in [0, 1) drawn from (key, i).
double unit_hash(std::uint64_t key, std::uint64_t i) {
  // The top 53 bits times 2^-53 fill a double exactly, so the largest result is (2^53 - 1) / 2^53,
  // still below 1. The index is mixed before the xor; with a bare key ^ i, keys 4 and 5 would give
  // the same values with neighbours swapped.
  return static_cast<double>(mix(key ^ mix(i)) >> 11) * (1.0 / 9007199254740992.0);
}

template <typename T>
void store(std::string& out, std::uint64_t i, T value) {
  // The string must already be sized for element i. memcpy is used because the character buffer
  // need not be aligned for T.
  std::memcpy(out.data() + i * sizeof(T), &value, sizeof(T));
}

// Element i of the fill as a double.
struct Source {
  // A reference, so a Source must not outlive the Fill it was built from; make_payload keeps both
  // as locals.
  const Fill& fill;
  std::uint64_t key;
  bool integer;
  double uniform(std::uint64_t i) const { return unit_hash(key, i); }
  double operator()(std::uint64_t i) const {
    switch (fill.kind) {
      case Fill::Kind::Constant: return fill.value;
      // The index is flat over the whole tensor, so a pattern runs on across rows unless its
      // length divides the row length. An empty pattern gives zeros.
      case Fill::Kind::Pattern: return fill.pattern.empty() ? 0.0 : fill.pattern[i % fill.pattern.size()];
      case Fill::Kind::Hash: break;
    }
    // Maps [0, 1) onto [-scale, scale).
    if (!integer) return (2.0 * uniform(i) - 1.0) * fill.scale;
    const double range = std::floor(fill.scale);  // integers in [-range, range]
    // Splits [0, 1) into 2 * range + 1 equal buckets. With range 127 there are 255: a draw of 0
    // gives -127 and one just below 1 gives 254 - 127 = 127, so -128 does not occur.
    return std::floor(uniform(i) * (2.0 * range + 1.0)) - range;
  }
};

// Rounds, then limits the value before the cast, because converting an out-of-range double to an
// integer is undefined. For int8, 300 becomes 127; for uint8, -5 becomes 0.
template <typename T>
T clamp_to(double v) {
  const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(std::min(hi, std::max(lo, std::nearbyint(v))));
}

// The entry's payload, or only its first `limit` bytes (whole elements, enough to cover them).
std::string make_payload(const TensorSpec& t, std::uint64_t limit = ~0ull) {
  // Raw entries ignore the fill altogether.
  if (!t.raw.empty()) return t.raw.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(limit, t.raw.size())));
  const std::uint64_t size = element_size(t.dtype);
  // Rounds limit / size up: 5 bytes of a two-byte type need 3 elements. Adding the remainder flag
  // avoids the usual limit + size - 1, which would wrap around for the default limit of all ones.
  const std::uint64_t n = std::min(element_count(t.shape), limit / size + (limit % size != 0));
  std::string out(static_cast<std::size_t>(n * size), '\0');
  const bool integer = t.dtype[0] == 'I' || t.dtype[0] == 'U';
  Fill fill = t.fill;
  // A scale below 1 floors to a range of 0 and would make every integer zero, so such hash fills
  // use the full signed byte range.
  if (integer && fill.kind == Fill::Kind::Hash && fill.scale < 1.0) fill.scale = 127.0;
  // Values depend only on the key, the seed and the index. A limited payload is therefore an exact
  // prefix of the full one, and an entry under another name can reproduce the bytes by carrying
  // the original name as its key.
  const Source source{fill, fnv1a(fill.key.empty() ? t.name : fill.key) ^ mix(fill.seed), integer};
  // Integer fills go through rounding; for U8 the negative half of a hash fill ends up as 0. A
  // dtype without a branch in this chain throws, even if scalar_type knows it.
  if (t.dtype == "I8") for (std::uint64_t i = 0; i < n; ++i) store(out, i, clamp_to<std::int8_t>(source(i)));
  else if (t.dtype == "U8") for (std::uint64_t i = 0; i < n; ++i) store(out, i, clamp_to<std::uint8_t>(source(i)));
  else if (t.dtype == "I32") for (std::uint64_t i = 0; i < n; ++i) store(out, i, clamp_to<std::int32_t>(source(i)));
  else if (t.dtype == "I64") for (std::uint64_t i = 0; i < n; ++i) store(out, i, static_cast<std::int64_t>(std::nearbyint(source(i))));
  else if (t.dtype == "F16") for (std::uint64_t i = 0; i < n; ++i) store(out, i, c10::Half(static_cast<float>(source(i))));
  else if (t.dtype == "BF16") for (std::uint64_t i = 0; i < n; ++i) store(out, i, c10::BFloat16(static_cast<float>(source(i))));
  else if (t.dtype == "F32") for (std::uint64_t i = 0; i < n; ++i) store(out, i, static_cast<float>(source(i)));
  else if (t.dtype == "F64") for (std::uint64_t i = 0; i < n; ++i) store(out, i, source(i));
  else throw std::invalid_argument("checkpoint generator: unknown dtype " + t.dtype);
  return out;
}

// Where every entry's bytes lie, and the header that says so.
struct Layout {
  // Starts as an object so that a spec without tensors or metadata dumps as {} and not as null.
  json header = json::object();
  // Points into the spec's own vector: the spec must outlive the layout and must not gain or lose
  // entries meanwhile.
  std::vector<const TensorSpec*> owners;  // entries with payloads of their own, in data order
  std::uint64_t data_bytes = 0;
};

const TensorSpec& find(const CheckpointSpec& spec, const std::string& name) {
  for (const TensorSpec& t : spec.tensors)
    if (t.name == name) return t;
  throw std::out_of_range("checkpoint generator: no tensor " + name);
}

// Works in two passes. The first gives offsets to entries with their own payload, the second
// writes the header, so an entry may share a payload that comes later in the list.
Layout layout(const CheckpointSpec& spec) {
  Layout out;
  std::map<std::string, std::uint64_t> begin;
  for (const TensorSpec& t : spec.tensors) {
    // Sharers add no bytes to the data section.
    if (!t.share.empty()) continue;
    begin[t.name] = out.data_bytes;
    out.owners.push_back(&t);
    out.data_bytes += payload_bytes(t);
  }
  for (const TensorSpec& t : spec.tensors) {
    std::uint64_t first = 0;
    if (t.share.empty()) {
      first = begin.at(t.name);
    } else {
      const TensorSpec& owner = find(spec, t.share);
      // Sharing goes one level deep, as only owners have an offset in `begin`, and the owner must
      // be at least as long. A 100-byte entry sharing a 400-byte owner at offset 800 gets [800,
      // 900), the front of the owner's bytes.
      if (!owner.share.empty() || payload_bytes(owner) < payload_bytes(t))
        throw std::invalid_argument("checkpoint generator: " + t.name + " cannot share " + t.share);
      first = begin.at(owner.name);
    }
    // Offsets count from the start of the data section, after the header, not from the start of
    // the file.
    out.header[t.name] = {{"dtype", t.dtype},
                          {"shape", t.shape},
                          {"data_offsets", {first, first + payload_bytes(t)}}};
  }
  if (!spec.metadata.is_null()) out.header["__metadata__"] = spec.metadata;
  return out;
}

// The length field and the header text, padded with spaces to a multiple of 8 bytes.
std::string prefix(const Layout& l) {
  std::string text = l.header.dump();
  // A text of 61 bytes grows to (61 + 7) / 8 * 8 = 64. With the 8-byte length field in front, the
  // data section also starts at a multiple of 8, and trailing spaces are valid JSON whitespace.
  text.resize((text.size() + 7) / 8 * 8, ' ');
  std::string out(8, '\0');
  // Taken after the padding, because the length field must count the spaces too.
  std::uint64_t n = text.size();
  // Shifts write the length low byte first on any host: 300 is stored as 2C 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + text;
}

}  // namespace

TensorSpec tensor_spec(std::string name, std::string dtype, std::vector<std::int64_t> shape, Fill fill) {
  TensorSpec t;
  t.name = std::move(name);
  t.dtype = std::move(dtype);
  t.shape = std::move(shape);
  t.fill = std::move(fill);
  return t;
}

namespace {

// Applies `sharing` to a generated spec. `block_of` returns the block prefix ("blocks.3.") of a
// name and its rest, or an empty prefix.
void share_payloads(CheckpointSpec& spec, Sharing sharing, const std::string& block_root) {
  if (sharing == Sharing::None) return;
  if (sharing == Sharing::ByDtype) {
    // The pointers stay valid because entries are changed here but none are inserted or removed.
    std::map<std::string, const TensorSpec*> largest;
    for (const TensorSpec& t : spec.tensors) {
      // Raw entries carry bytes with a meaning of their own, so they neither lend nor borrow a
      // payload.
      if (!t.raw.empty() || !t.share.empty()) continue;
      const TensorSpec*& best = largest[t.dtype];
      // The strict comparison keeps the first of equally large entries, so the choice follows the
      // list order.
      if (best == nullptr || payload_bytes(t) > payload_bytes(*best)) best = &t;
    }
    std::map<std::string, std::string> owner;
    for (const auto& [dtype, t] : largest) owner[dtype] = t->name;
    // The owner is the largest of its dtype and so is long enough for each borrower, as layout
    // demands. Entries below 64 KiB keep their own bytes, which leaves small biases and scales
    // distinct. Owners are skipped by name so that none shares itself.
    for (TensorSpec& t : spec.tensors)
      if (t.raw.empty() && t.share.empty() && payload_bytes(t) >= kLargePayload && t.name != owner.at(t.dtype))
        t.share = owner.at(t.dtype);
    return;
  }
  // Blocks: "<root><n>.<rest>" with n > 0 shares "<root>0.<rest>".
  for (TensorSpec& t : spec.tensors) {
    // The size test applies in this mode too, so small tensors differ from block to block.
    if (t.name.compare(0, block_root.size(), block_root) != 0 || payload_bytes(t) < kLargePayload) continue;
    const std::size_t dot = t.name.find('.', block_root.size());
    // Block 0 stays the owner. With root "blocks.", the name "blocks.3.x" has its dot at index 8,
    // its block number is "3", and it shares "blocks.0.x". That entry must exist and be as long,
    // or layout throws.
    if (dot == std::string::npos || t.name.compare(block_root.size(), dot - block_root.size(), "0") == 0) continue;
    t.share = block_root + "0" + t.name.substr(dot);
  }
}

// The row scales of block projection `name` about `s`: a short repeated pattern of factors in
// [0.5, 1.5) drawn from the name, so that every projection of every block scales its rows its own
// way while the large weight payloads stay shared (the scales are small and never shared).
std::vector<double> row_scales(const std::string& name, double s) {
  constexpr std::uint64_t kPeriod = 13;  // prime, so the pattern does not line up with heads
  // Keyed by the name passed in, which wan_checkpoint gives in runtime form, so a projection has
  // the same scales in every kind of checkpoint.
  const std::uint64_t key = fnv1a(name);
  std::vector<double> out(kPeriod);
  for (std::uint64_t j = 0; j < kPeriod; ++j)
    out[j] = s * (0.5 + unit_hash(key, j));
  return out;
}

std::string metadata_json_text() {
  return R"({"format":"int8_tensorwise","convrot":true,"convrot_groupsize":256})";
}

}  // namespace

// Leaves the kind at Fill's default, so changing that default would change each fill made here.
// The empty key means that values are drawn from the entry's name.
Fill Fill::hash(double scale, std::uint64_t seed) {
  Fill f;
  f.scale = scale;
  f.seed = seed;
  return f;
}
Fill Fill::constant(double value) {
  Fill f;
  f.kind = Kind::Constant;
  f.value = value;
  return f;
}
Fill Fill::repeat(std::vector<double> pattern) {
  Fill f;
  f.kind = Kind::Pattern;
  f.pattern = std::move(pattern);
  return f;
}

bool CheckpointSpec::has(const std::string& name) const {
  return std::any_of(tensors.begin(), tensors.end(), [&](const TensorSpec& t) { return t.name == name; });
}
TensorSpec& CheckpointSpec::at(const std::string& name) {
  // The object is not const in this overload, so casting away what find added is allowed. The
  // reference does not survive an add that appends or a remove.
  return const_cast<TensorSpec&>(find(*this, name));
}
const TensorSpec& CheckpointSpec::at(const std::string& name) const { return find(*this, name); }

// Replacing in place keeps names unique and the data order stable. Sharers refer to owners by
// name, so they then point at the new entry, which must still be long enough for them.
void CheckpointSpec::add(TensorSpec t) {
  for (TensorSpec& existing : tensors) {
    if (existing.name == t.name) {
      existing = std::move(t);
      return;
    }
  }
  tensors.push_back(std::move(t));
}

namespace {
// Entries that point at `name`'s payload get a payload of their own with the same bytes: the longest
// of them takes over the owner's fill (same dtype assumed) and the others point at it.
void detach_sharers(CheckpointSpec& spec, const std::string& name) {
  // The longest sharer is chosen because the remaining ones will point at it, and layout rejects
  // an owner shorter than its borrower.
  TensorSpec* heir = nullptr;
  for (TensorSpec& t : spec.tensors)
    if (t.share == name && (heir == nullptr || payload_bytes(t) > payload_bytes(*heir))) heir = &t;
  if (heir == nullptr) return;
  const TensorSpec& owner = find(spec, name);
  // Cleared before the last loop, which would otherwise make the heir share itself.
  heir->share.clear();
  heir->fill = owner.fill;
  // An unkeyed hash fill draws from the entry's name, so the owner's name is pinned as the key;
  // otherwise the heir's values would change.
  if (heir->fill.key.empty()) heir->fill.key = owner.name;
  // Raw bytes are cut to the heir's length. If A owns 400 bytes and B (300) and C (100) share it,
  // B takes A's first 300 and C then shares B.
  if (!owner.raw.empty()) heir->raw = owner.raw.substr(0, static_cast<std::size_t>(payload_bytes(*heir)));
  for (TensorSpec& t : spec.tensors)
    if (t.share == name) t.share = heir->name;
}
}  // namespace

void CheckpointSpec::remove(const std::string& name) {
  // Must come before the erase: sharers would otherwise name an entry that is gone, and layout
  // would throw.
  detach_sharers(*this, name);
  tensors.erase(std::remove_if(tensors.begin(), tensors.end(), [&](const TensorSpec& t) { return t.name == name; }),
                tensors.end());
}

void CheckpointSpec::rename(const std::string& from, const std::string& to) {
  // Throws if `from` is absent. A hash fill without a key draws from the new name afterwards.
  at(from).name = to;
  for (TensorSpec& t : tensors)
    if (t.share == from) t.share = to;
}

namespace {
// Gives `name` a payload of its own made by `fill`; entries that shared its payload keep theirs.
void refill_payload(CheckpointSpec& spec, const std::string& name, Fill fill) {
  // Comes first because the heir copies the current fill and raw bytes, which the lines below
  // overwrite.
  detach_sharers(spec, name);
  TensorSpec& t = spec.at(name);
  // The entry may itself be a sharer; while `share` is set, layout ignores its fill.
  t.share.clear();
  t.raw.clear();
  t.fill = std::move(fill);
}
}  // namespace

void CheckpointSpec::zero(const std::string& name) { refill_payload(*this, name, Fill::constant(0.0)); }
void CheckpointSpec::constant(const std::string& name, double value) { refill_payload(*this, name, Fill::constant(value)); }
void CheckpointSpec::pattern(const std::string& name, std::vector<double> values) {
  refill_payload(*this, name, Fill::repeat(std::move(values)));
}
void CheckpointSpec::refill(const std::string& name, Fill fill) { refill_payload(*this, name, std::move(fill)); }

// Walks the target block's entries and gives each the payload of its namesake in the source block;
// a name the source lacks throws. Shapes and dtypes stay as they are, so the two blocks must match
// in layout.
void copy_block(CheckpointSpec& spec, const std::string& root, int from, int to) {
  const std::string source = root + std::to_string(from) + ".", target = root + std::to_string(to) + ".";
  for (std::size_t i = 0; i < spec.tensors.size(); ++i) {
    const std::string name = spec.tensors[i].name;
    if (name.compare(0, target.size(), target) != 0) continue;
    const TensorSpec& original = spec.at(source + name.substr(target.size()));
    // A sharer's bytes come from its owner, so the owner's fill is the one that describes them.
    const TensorSpec& owner = original.share.empty() ? original : spec.at(original.share);
    // A hash fill is keyed by the entry's name: the copy keeps the original's key.
    Fill fill = owner.fill;
    if (fill.key.empty()) fill.key = owner.name;
    // Copied by value because the refill below may rewrite entries that these references point at.
    const std::string raw = original.raw, share = original.share;
    // Also detaches entries that shared the target's old payload, so overwriting the target leaves
    // their bytes alone.
    refill_payload(spec, name, std::move(fill));
    TensorSpec& copy = spec.at(name);
    copy.raw = raw;
    copy.share = share;  // a shared payload stays shared
  }
}

std::string safetensors_bytes(const CheckpointSpec& spec) {
  const Layout l = layout(spec);
  std::string out = prefix(l);
  // Payloads must follow in the order of `owners`, as the header's offsets were handed out in that
  // order.
  for (const TensorSpec* t : l.owners) out += make_payload(*t);
  return out;
}

void write_checkpoint(const std::filesystem::path& path, const CheckpointSpec& spec) {
  const Layout l = layout(spec);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("checkpoint generator: cannot write " + path.string());
  file << prefix(l);
  // Builds one payload at a time, so memory use is bounded by the largest entry rather than by the
  // file.
  for (const TensorSpec* t : l.owners) {
    const std::string payload = make_payload(*t);
    file.write(payload.data(), static_cast<std::streamsize>(payload.size()));
  }
  // Flushing here brings out late errors such as a full disk; the stream's destructor would
  // swallow them.
  if (!file.flush()) throw std::runtime_error("checkpoint generator: cannot write " + path.string());
}

// Rebuilds the tensor a reader of the written file should get, without a file, by following
// `share` to the owner and taking the front of its bytes.
at::Tensor stored_tensor(const CheckpointSpec& spec, const std::string& name) {
  const TensorSpec& t = find(spec, name);
  const TensorSpec& owner = t.share.empty() ? t : find(spec, t.share);
  std::string bytes = make_payload(owner, payload_bytes(t));
  // The limit is rounded up to whole elements of the owner's type, so a few surplus bytes may need
  // cutting: 5 wanted bytes of a two-byte type arrive as 6.
  bytes.resize(static_cast<std::size_t>(payload_bytes(t)));
  at::Tensor out = at::empty(t.shape, at::TensorOptions().dtype(scalar_type(t.dtype)));
  // Catches raw entries whose byte count does not fit their dtype and shape, before memcpy could
  // run past either buffer.
  if (static_cast<std::uint64_t>(out.nbytes()) != bytes.size())
    throw std::invalid_argument("checkpoint generator: " + name + " has no tensor of its shape");
  std::memcpy(out.data_ptr(), bytes.data(), bytes.size());
  return out;
}

json braxen_metadata(const std::string& format, int upscale_factor) {
  json config = {{"format", format}};
  // A negative factor leaves the field out; 0 is written.
  if (upscale_factor >= 0) config["upscale_factor"] = upscale_factor;
  // Metadata values in a safetensors header are strings, so the config is JSON text inside JSON.
  return {{"config", config.dump()}};
}

WanOptions WanOptions::reduced() { return WanOptions{}; }

WanOptions WanOptions::full() {
  WanOptions o;
  o.dims = bx::WanDims{};
  o.text_dim = 4096;
  o.prompt_tokens = 512;
  o.lq_channels = 1024;
  // Large entries of one dtype share a single payload, so the file holds the full shapes without
  // storing each block's weights.
  o.sharing = Sharing::ByDtype;
  return o;
}

std::string wan_stored_name(const std::string& runtime) {
  // The store's tables read backwards: the first row whose runtime text begins the name.
  std::string prefix;
  std::string rest = runtime;
  bool block = false;
  // Splits "blocks.12.attn1.to_q.weight" into the prefix "blocks.12." and the rest
  // "attn1.to_q.weight", since the block table's rows carry no block number. 7 is the length of
  // "blocks.".
  if (runtime.compare(0, 7, "blocks.") == 0) {
    const std::size_t dot = runtime.find('.', 7);
    if (dot != std::string::npos) {
      prefix = runtime.substr(0, dot + 1);
      rest = runtime.substr(dot + 1);
      block = true;
    }
  }
  // Rows match by prefix and the first match wins, so the order of the table matters. The tail
  // after the match is kept, and a name without a row comes back unchanged.
  const auto invert = [&](const auto& table) {
    for (const bx::detail::WanNameRow& row : table)
      if (rest.compare(0, row.runtime.size(), row.runtime) == 0)
        return prefix + std::string(row.stored) + rest.substr(row.runtime.size());
    return runtime;
  };
  return block ? invert(bx::detail::kWanBlockNames) : invert(bx::detail::kWanGlobalNames);
}

// Lists the entries in a fixed order, which is also their data order, then applies sharing and
// adds metadata. Callers of the local helpers pass runtime names; the WanX2 and WanX4 files get
// them translated to stored names.
CheckpointSpec wan_checkpoint(bx::BraxCheckpoint kind, const WanOptions& o) {
  const bool convrot = bx::is_wan_checkpoint(kind);
  if (!convrot && kind != bx::BraxCheckpoint::Generic)
    throw std::invalid_argument("wan_checkpoint: not a Wan kind");
  const std::int64_t d = o.dims.hidden;
  // 192 input channels for WanX2, 768 for WanX4 and the generic kind.
  const std::int64_t unshuffled = kind == bx::BraxCheckpoint::WanX2 ? 3 * 8 * 8 : 3 * 16 * 16;
  const Fill norm_fill = Fill::repeat({1.0, 0.875, 1.125, 1.0625});

  CheckpointSpec spec;
  const auto add = [&](const std::string& runtime, const std::string& dtype, std::vector<std::int64_t> shape,
                       Fill fill) {
    // The hash key is the name stored here, so a weight whose name is translated has other values
    // than in the generic file.
    spec.tensors.push_back(tensor_spec(convrot ? wan_stored_name(runtime) : runtime, dtype, std::move(shape), std::move(fill)));
  };
  // A float linear layer with weight [n, k] and bias [n].
  const auto linear = [&](const std::string& name, std::int64_t n, std::int64_t k) {
    // Scaling by 1 / sqrt(k) keeps the size of the outputs about the same whatever the input
    // width: for k = 256 the weights lie within 0.0625.
    add(name + ".weight", "BF16", {n, k}, Fill::hash(1.0 / std::sqrt(static_cast<double>(k))));
    add(name + ".bias", "BF16", {n}, Fill::hash(0.02));
  };
  // A block projection: ConvRot in the WanX2/WanX4 files, INT8 weight-only in the generic one.
  // The weights take [-127, 127] and the row scales 0.5 to 1.5 times 1 / (127 sqrt(k)), so the
  // effective weights are of the size of a float layer's; the scales differ from layer to layer and
  // block to block (see row_scales).
  const auto projection = [&](const std::string& name, std::int64_t n, std::int64_t k) {
    // For k = 256 this is 1 / (127 * 16), about 0.00049, so a stored 127 stands for 0.0625 before
    // the row factor.
    const double s = 1.0 / (127.0 * std::sqrt(static_cast<double>(k)));
    add(name + ".weight", "I8", {n, k}, Fill::hash(127.0));
    if (convrot) {
      // The scale is a column [n, 1] here but a flat [n] in the generic kind; the values are the
      // same.
      add(name + ".weight_scale", "F32", {n, 1}, Fill::repeat(row_scales(name, s)));
      TensorSpec meta = tensor_spec(wan_stored_name(name + ".comfy_quant"), "U8", {}, Fill{});
      meta.raw = metadata_json_text();
      // The shape is taken from the text, so the header and stored_tensor agree on its length.
      meta.shape = {static_cast<std::int64_t>(meta.raw.size())};
      spec.tensors.push_back(std::move(meta));
    } else {
      add(name + ".weight_scale", "F32", {n}, Fill::repeat(row_scales(name, s)));
    }
    add(name + ".bias", "BF16", {n}, Fill::hash(0.02));
  };

  // The generic kind has a leading dimension of 1 that the other two lack.
  if (convrot) add("prompt_embeds", "BF16", {o.prompt_tokens, o.text_dim}, Fill::hash(1.0));
  else add("prompt_embeds", "BF16", {1, o.prompt_tokens, o.text_dim}, Fill::hash(1.0));
  linear("condition_embedder.time_embedder.linear_1", d, bx::WanDims::time_sinusoid);
  linear("condition_embedder.time_embedder.linear_2", d, d);
  linear("condition_embedder.time_proj", bx::WanDims::block_modulation_rows * d, d);
  linear("condition_embedder.text_embedder.linear_1", d, o.text_dim);
  linear("condition_embedder.text_embedder.linear_2", d, d);
  // Each output sees latent_channels * 1 * 2 * 2 inputs, hence the factor 4 in the scale; the 3x3
  // convolution below uses 9 in the same way.
  add("patch_embedding.weight", "BF16", {d, bx::WanDims::latent_channels, 1, 2, 2},
      Fill::hash(1.0 / std::sqrt(static_cast<double>(bx::WanDims::latent_channels * 4))));
  add("patch_embedding.bias", "BF16", {d}, Fill::hash(0.02));
  add("lq_proj.conv1.weight", "BF16", {o.lq_channels, unshuffled, 1, 1},
      Fill::hash(1.0 / std::sqrt(static_cast<double>(unshuffled))));
  add("lq_proj.conv1.bias", "BF16", {o.lq_channels}, Fill::hash(0.02));
  add("lq_proj.norm1.weight", "BF16", {o.lq_channels}, norm_fill);
  add("lq_proj.conv2.weight", "BF16", {o.lq_channels, o.lq_channels, 3, 3},
      Fill::hash(1.0 / std::sqrt(static_cast<double>(o.lq_channels * 9))));
  add("lq_proj.conv2.bias", "BF16", {o.lq_channels}, Fill::hash(0.02));
  add("lq_proj.norm2.weight", "BF16", {o.lq_channels}, norm_fill);
  linear("lq_proj.out_proj", d, o.lq_channels);
  add("scale_shift_table", "BF16", {1, bx::WanDims::head_modulation_rows, d}, Fill::hash(0.1));
  linear("proj_out", bx::WanDims::patch_values, d);

  // The block count is a constant of WanDims, not an option, so reduced checkpoints have as many
  // blocks as full ones.
  for (int b = 0; b < bx::WanDims::blocks; ++b) {
    const std::string p = "blocks." + std::to_string(b) + ".";
    add(p + "scale_shift_table", "BF16", {1, bx::WanDims::block_modulation_rows, d}, Fill::hash(0.1));
    for (const char* m : {"attn1.to_q", "attn1.to_k", "attn1.to_v", "attn1.to_out.0"}) projection(p + m, d, d);
    add(p + "attn1.norm_q.weight", "BF16", {d}, norm_fill);
    add(p + "attn1.norm_k.weight", "BF16", {d}, norm_fill);
    add(p + "norm2.weight", "BF16", {d}, norm_fill);
    add(p + "norm2.bias", "BF16", {d}, Fill::hash(0.02));
    for (const char* m : {"attn2.to_q", "attn2.to_k", "attn2.to_v", "attn2.to_out.0"}) projection(p + m, d, d);
    add(p + "attn2.norm_q.weight", "BF16", {d}, norm_fill);
    add(p + "attn2.norm_k.weight", "BF16", {d}, norm_fill);
    projection(p + "ffn.net.0.proj", o.dims.ffn, d);
    projection(p + "ffn.net.2", d, o.dims.ffn);
  }
  // Runs after the last entry is added, because picking the largest entry per dtype needs the
  // whole list.
  share_payloads(spec, o.sharing, "blocks.");
  // The generic kind matches neither test and gets no metadata entry in its header.
  if (kind == bx::BraxCheckpoint::WanX2) spec.metadata = braxen_metadata("braxen-wan-x2-v1", 2);
  if (kind == bx::BraxCheckpoint::WanX4) spec.metadata = braxen_metadata("pelrin-wan-v1", 4);
  return spec;
}

// Builds the Flash counterpart with fixed sizes; the only option read is the sharing mode.
// Backbone linear layers are INT8 in the generic kind and F32 in the other two, while convolutions
// and the final layers are F32 in all three.
CheckpointSpec flash_checkpoint(bx::BraxCheckpoint kind, const FlashOptions& o) {
  const bool generic = kind == bx::BraxCheckpoint::Generic;
  if (!generic && kind != bx::BraxCheckpoint::FlashX2 && kind != bx::BraxCheckpoint::FlashX4)
    throw std::invalid_argument("flash_checkpoint: not a Flash kind");
  constexpr std::int64_t kHidden = 512, kKv = 128, kFfn = 2048, kHead = 512;
  const Fill norm_fill = Fill::repeat({1.0, 0.875, 1.125, 1.0625});

  CheckpointSpec spec;
  const auto add = [&](const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                       Fill fill) { spec.tensors.push_back(tensor_spec(name, dtype, std::move(shape), std::move(fill))); };
  const auto linear = [&](const std::string& name, std::int64_t n, std::int64_t k, bool int8) {
    const double s = 1.0 / std::sqrt(static_cast<double>(k));
    if (int8) {
      add(name + ".weight", "I8", {n, k}, Fill::hash(127.0));
      // Rows cycle through the factors 1, 1.5 and 0.5, so row 4 gets 1.5. A reader that ignores
      // the row scales or applies them to the wrong rows gives visibly different weights.
      add(name + ".weight_scale", "F32", {n}, Fill::repeat({s / 127.0, 1.5 * s / 127.0, 0.5 * s / 127.0}));
    } else {
      add(name + ".weight", "F32", {n, k}, Fill::hash(s));
    }
    add(name + ".bias", "F32", {n}, Fill::hash(0.02));
  };
  const auto conv = [&](const std::string& name, std::int64_t out, std::int64_t in, std::int64_t k) {
    // The number of inputs per output is in * k * k: 3 channels with a 3x3 kernel give 27, so the
    // weights lie within about 0.19.
    add(name + ".weight", "F32", {out, in, k, k}, Fill::hash(1.0 / std::sqrt(static_cast<double>(in * k * k))));
    add(name + ".bias", "F32", {out}, Fill::hash(0.02));
  };

  conv("condition_encoder.projection", kHidden, 48, 1);
  add("condition_encoder.norm.weight", "F32", {kHidden}, norm_fill);
  add("condition_type_embedding", "F32", {kHidden}, Fill::hash(0.1));
  conv("lr_encoder.layers.0", 64, 3, 3);
  conv("lr_encoder.layers.2", 128, 64, 3);
  conv("lr_encoder.layers.4", 256, 128, 3);
  conv("lr_encoder.layers.6", kHidden, 256, 1);
  add("lr_encoder.norm.weight", "F32", {kHidden}, norm_fill);
  add("video_type_embedding", "F32", {kHidden}, Fill::hash(0.1));
  for (int b = 0; b < 10; ++b) {
    const std::string p = "backbone.blocks." + std::to_string(b);
    add(p + ".attention_norm.weight", "F32", {kHidden}, norm_fill);
    linear(p + ".attention.query", kHidden, kHidden, generic);
    linear(p + ".attention.condition_key", kKv, kHidden, generic);
    linear(p + ".attention.condition_value", kKv, kHidden, generic);
    linear(p + ".attention.key", kKv, kHidden, generic);
    linear(p + ".attention.value", kKv, kHidden, generic);
    add(p + ".attention.key_norm.weight", "F32", {64}, norm_fill);
    add(p + ".attention.value_norm.weight", "F32", {64}, norm_fill);
    linear(p + ".attention.output", kHidden, kHidden, generic);
    add(p + ".feed_forward_norm.weight", "F32", {kHidden}, norm_fill);
    // Has 4096 outputs, twice the 2048 inputs that `down` takes.
    linear(p + ".feed_forward.gate_up_proj", 2 * kFfn, kHidden, generic);
    linear(p + ".feed_forward.down", kHidden, kFfn, generic);
  }
  linear("spatial_head.0", kHead, kHidden, false);
  linear("residual_projection", 3 * 16 * 16, kHead, false);
  // The root ends in a dot because share_payloads reads the block number directly after it.
  share_payloads(spec, o.sharing, "backbone.blocks.");
  if (kind == bx::BraxCheckpoint::FlashX2) spec.metadata = braxen_metadata("braxen-flash-x2-v1", 2);
  if (kind == bx::BraxCheckpoint::FlashX4) spec.metadata = braxen_metadata("pelrin-flash-v1", 4);
  return spec;
}

// Writes a matching pair of checkpoints, replacing files already there; write_checkpoint creates
// the subfolders. A scale of 0 puts the generic pair directly in the folder, and an unknown scale
// throws before anything is written.
void write_model_directory(const std::filesystem::path& model_dir, int scale, const WanOptions& wan,
                           const FlashOptions& flash) {
  switch (scale) {
    case 2:
      write_checkpoint(model_dir / "diffusion_models/braxen_x2_lightx2v_int8_convrot.safetensors",
                       wan_checkpoint(bx::BraxCheckpoint::WanX2, wan));
      write_checkpoint(model_dir / "vae/braxen_flash_vae_x2_fp32.safetensors",
                       flash_checkpoint(bx::BraxCheckpoint::FlashX2, flash));
      return;
    case 4:
      write_checkpoint(model_dir / "diffusion_models/braxen_x4_int8_convrot.safetensors",
                       wan_checkpoint(bx::BraxCheckpoint::WanX4, wan));
      write_checkpoint(model_dir / "vae/braxen_flash_vae_x4_fp32.safetensors",
                       flash_checkpoint(bx::BraxCheckpoint::FlashX4, flash));
      return;
    case 0:
      write_checkpoint(model_dir / "wan.safetensors", wan_checkpoint(bx::BraxCheckpoint::Generic, wan));
      write_checkpoint(model_dir / "flash.safetensors", flash_checkpoint(bx::BraxCheckpoint::Generic, flash));
      return;
    default:
      throw std::invalid_argument("write_model_directory: scale must be 2, 4 or 0 (generic)");
  }
}

}  // namespace omb::test
