// Wan weight streaming: the per-block plans built from the checkpoint header, block runs with one
// admitted read-ahead, positioned reads in 4 MiB pieces, and eviction. See wan_weight_stream.h.
#include "native/braxen/wan/wan_weight_stream.h"

#include "native/platform/mps.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace bx {
namespace {

namespace mps = omb::platform::mps;
using Clock = std::chrono::steady_clock;

// Cancellation is tested between pieces, so this size bounds how much is read after a request to
// stop.
constexpr std::uint64_t kPiece = 4194304;  // 4 MiB
// Longest wait for a read-ahead before the cancel callback is asked again.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

detail::PositionedRead positioned_read = ::pread;

[[noreturn]] void cancelled() { throw std::runtime_error("cancelled"); }

// `from` must not exceed the length of s, or the unsigned subtraction wraps.
bool starts_with(const std::string& s, std::size_t from, const char* prefix, std::size_t length) {
  return s.size() - from >= length && s.compare(from, length, prefix) == 0;
}

bool is_floating(c10::ScalarType t) { return c10::isFloatingType(t); }

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The plan table's bounds check, with the standard library's wording of it.
template <typename Array>
auto& checked(Array& array, long index) {
  if (index < 0 || static_cast<std::size_t>(index) >= array.size()) throw std::out_of_range("array::at");
  return array[static_cast<std::size_t>(index)];
}

// Moves the buffer of `t` to `spare` when it is a CPU buffer that nothing else references.
void recycle(at::Tensor&& t, std::vector<at::Storage>& spare) {
  // A tensor still held elsewhere, for instance by a caller of get, fails the count test and is
  // left alone.
  if (!t.defined() || !t.device().is_cpu() || t.use_count() != 1 || t.weak_use_count() != 1 || !t.has_storage()) {
    return;
  }
  // The storage is counted again after the tensor is released, because a view may share the buffer
  // without holding the tensor itself.
  at::Storage storage = t.storage();
  t.reset();
  if (storage.use_count() == 1 && storage.nbytes() > 0) spare.push_back(std::move(storage));
}

// A CPU tensor of `shape` and `dtype` over a buffer of `spare` holding exactly `bytes`, or undefined.
at::Tensor reuse(std::vector<at::Storage>& spare, std::uint64_t bytes, const std::vector<std::int64_t>& shape,
                 c10::ScalarType dtype) {
  // Only an exact size matches; blocks with identical layouts can thus pass their buffers on from
  // one to the next.
  const auto found = std::find_if(spare.begin(), spare.end(),
                                  [bytes](const at::Storage& s) { return s.nbytes() == bytes; });
  if (found == spare.end()) return {};
  at::Storage storage = std::move(*found);
  spare.erase(found);
  return at::empty({0}, at::TensorOptions().dtype(dtype)).set_(storage, 0, shape);
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

namespace detail {
// Passing null restores the system's pread.
void set_positioned_read_for_testing(PositionedRead read) { positioned_read = read != nullptr ? read : ::pread; }
}  // namespace detail

WanWeightStream::WanWeightStream(int fd, const nlohmann::json& header, std::uint64_t data_offset,
                                 std::uint64_t file_size, c10::Device device, c10::ScalarType dtype,
                                 bool keep_dtypes, std::function<bool()> cancel,
                                 std::function<bool(std::uint64_t)> admit, bool tensorops)
    : fd(fd), device(device), dtype(dtype), keep_dtypes(keep_dtypes), cancel(std::move(cancel)),
      admit(std::move(admit)), tensorops(tensorops) {
  static const std::string kPrefix = "blocks.";
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& name = it.key();
    if (name.size() < 7 || name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    int block = 0;
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    const auto [end, error] = std::from_chars(first, last, block);
    // For "blocks.12.ffn.0.weight" the parse yields 12 and stops at the second dot; a name without
    // that dot, or with a block above 29, is rejected.
    if (error != std::errc() || end == last || *end != '.' || block > 29)
      throw std::runtime_error("Invalid Wan block name / Wan 块名称无效");
    const std::size_t rest = static_cast<std::size_t>(end - name.data()) + 1;
    const bool conditioner = starts_with(name, rest, "attn2.to_k.", 11) ||
                             starts_with(name, rest, "attn2.to_v.", 11) ||
                             starts_with(name, rest, "attn2.norm_k.", 13);
    const bool ffn = starts_with(name, rest, "ffn.", 4);
    Parameter parameter{name, detail::weight_slice(it.value(), data_offset, file_size), block, ffn};
    // The plans keep the address of the map's value, so entries must not be erased or moved while
    // the stream exists.
    const auto [placed, inserted] = parameters.insert_or_assign(name, std::move(parameter));
    const Parameter* p = &placed->second;
    auto& block_plans = checked(plans, block);  // a negative block fails here
    const auto add = [p](Plan& plan) {
      plan.total_bytes += p->slice.bytes;
      plan.params.push_back(p);
    };
    // The plan index equals the numeric value of WanBlockUse, which run casts directly. A
    // conditioner tensor goes to plan 0 only, a feed-forward tensor to plan 1 only, and any other
    // to plans 1 and 2.
    if (conditioner) {
      add(block_plans[0]);
    } else {
      add(block_plans[1]);
      if (!ffn) add(block_plans[2]);
    }
  }
  for (auto& block_plans : plans) {
    for (Plan& plan : block_plans) {
      // Ordering by file offset makes a read-ahead move forward through the file.
      std::sort(plan.params.begin(), plan.params.end(),
                [](const Parameter* a, const Parameter* b) { return a->slice.offset < b->slice.offset; });
    }
  }
}

// The worker uses this object's members, so it has to finish before they are destroyed.
WanWeightStream::~WanWeightStream() { stop_worker(); }

// One run first collects the read-ahead made for this block, then starts the one for the next
// block, calls fn while that read proceeds, and finally evicts. Weights are valid only inside fn,
// which obtains them through get.
void WanWeightStream::run(int block, WanBlockUse use, const std::function<void()>& fn) {
  const bool on_mps = device.type() == mps::device().type();
  try {
    if (cancel && cancel()) cancelled();
    // Once get has been asked for a feed-forward tensor, the hybrid is not serving all of them, so
    // later read-aheads include those tensors.
    if (use == WanBlockUse::HybridBlock && ffn_seen) use = WanBlockUse::Block;
    current_block = block;
    stats.blocks += 1;
    stats.peak_block_slots = std::max<std::uint32_t>(stats.peak_block_slots, 1);

    if (!pending.valid()) {
      stats.synchronous += 1;
    } else {
      // A read-ahead is made for block + 1, so blocks must run in ascending order while one is
      // pending.
      if (pending_block != block) throw std::logic_error("Wan prefetch block order");
      while (pending.wait_until(Clock::now() + kWaitSlice) != std::future_status::ready) {
        if (cancel && cancel()) cancelled();
      }
      // Moving the future out leaves `pending` invalid, which lets the next read-ahead take its
      // place and keeps stop_worker from waiting on it.
      std::future<Prepared> done = std::move(pending);
      try {
        Prepared prepared = done.get();
        prefetched_tensors = std::move(prepared.tensors);
        stats.prefetched_read_ms += milliseconds(prepared.end - prepared.start);
        // compute_start and compute_end still belong to the previous block here, the one that ran
        // during this read. A read from 0 to 40 ms against compute from 10 to 30 ms counts 20 ms;
        // disjoint spans come out negative and count as 0.
        const auto overlap = std::min(compute_end, prepared.end) - std::max(prepared.start, compute_start);
        stats.overlapped_read_ms += std::max(0.0, milliseconds(overlap));
        stats.prefetched += 1;
      } catch (const std::bad_alloc&) {
        // Running out of memory turns read-ahead off for the following blocks too; this block's
        // weights are then read on demand by get.
        prefetch_disabled = true;
        stats.synchronous += 1;
      }
    }

    bool denied = false;
    if (block <= 28) {
      const int next = block + 1;
      // The next run is assumed to have the same use. If it differs, get reads whatever is missing
      // and evict drops whatever was not needed.
      const Plan& plan = checked(checked(plans, next), static_cast<long>(use));
      if (prefetch_disabled) {
        stats.prefetch_denied += 1;
        denied = true;
      } else if (!admit(plan.total_bytes)) {
        stats.prefetch_denied += 1;
        denied = true;
      } else {
        pending_block = next;
        try {
          // The spare buffers move into the worker, so `recycled` can be refilled by get on this
          // thread without both touching one list.
          pending = std::async(std::launch::async, [this, &plan, spare = std::move(recycled)]() mutable {
            Prepared prepared;
            prepared.start = Clock::now();
            for (const Parameter* p : plan.params) {
              prepared.tensors.insert_or_assign(p->name, read(*p, true, &spare));
            }
            spare.clear();  // buffers this block had no use for
            prepared.end = Clock::now();
            return prepared;
          });
          stats.peak_block_slots = 2;
        } catch (const std::system_error&) {
          // A thread that cannot be started costs only this read-ahead; the next block tries
          // again, unlike the allocation failure below.
          stats.prefetch_denied += 1;
        } catch (const std::bad_alloc&) {
          prefetch_disabled = true;
          stats.prefetch_denied += 1;
          denied = true;
        }
      }
    }
    recycled.clear();  // not handed to a read-ahead: memory is short, or no block follows

    compute_start = Clock::now();
    fn();
    // Queued GPU work may still be using the weights, so it must finish before eviction, and
    // before the end time is taken.
    if (on_mps) mps::synchronize();
    compute_end = Clock::now();
    evict();
    // After a refused read-ahead or the last block, the memory that eviction released is handed
    // back from the MPS cache.
    if (on_mps && (denied || block == 29)) mps::empty_cache();
  } catch (...) {
    // The worker is stopped first, so no read is in flight during cleanup. `stop` stays set, so
    // later reads on this stream throw as cancelled.
    stop_worker();
    if (on_mps) {
      // An error from this synchronisation is swallowed so that the original exception is the one
      // rethrown.
      try {
        mps::synchronize();
      } catch (...) {
      }
    }
    evict();
    throw;
  }
}

at::Tensor WanWeightStream::get(const std::string& name) {
  // Repeated requests within a run share one tensor and cause no second read.
  if (const auto it = device_tensors.find(name); it != device_tensors.end()) return it->second;
  const auto found = parameters.find(name);
  if (found == parameters.end()) throw std::out_of_range("unordered_map::at: key not found");
  const Parameter& parameter = found->second;
  // Outside a run current_block is -1, so this also rejects requests made between blocks.
  if (parameter.block != current_block) throw std::logic_error("Wan weight accessed outside its block");
  if (cancel && cancel()) cancelled();
  if (parameter.ffn) ffn_seen = true;
  at::Tensor stored;
  if (const auto it = prefetched_tensors.find(name); it != prefetched_tensors.end()) {
    stored = std::move(it->second);
    prefetched_tensors.erase(it);
  } else {
    stored = read(parameter, false);
  }
  // With dtype BF16, a float32 weight is converted and an integer one keeps its type. With
  // tensorops set, names ending in ".weight_scale" keep their stored type as well.
  c10::ScalarType target = stored.scalar_type();
  if (!keep_dtypes && is_floating(target) && !(tensorops && ends_with(name, ".weight_scale"))) target = dtype;
  // The copy blocks, so the source buffer may be reused at once. When device and type already
  // match, the result is `stored` itself and must not be recycled.
  at::Tensor value = stored.to(device, target, /*non_blocking=*/false, /*copy=*/false);
  device_tensors.insert_or_assign(name, value);
  if (!stored.is_same(value)) recycle(std::move(stored), recycled);  // a converted or uploaded copy
  stats.peak_device_blocks = 1;
  return value;
}

at::Tensor WanWeightStream::read(const Parameter& parameter, bool prefetch, std::vector<at::Storage>* spare) {
  if (stop) cancelled();
  at::Tensor tensor;
  try {
    if (spare != nullptr) tensor = reuse(*spare, parameter.slice.bytes, parameter.slice.shape, parameter.slice.dtype);
    // Used when no spare buffer has the right size, and for reads made directly by get, which pass
    // no spare list.
    if (!tensor.defined()) tensor = at::empty(parameter.slice.shape, at::TensorOptions().dtype(parameter.slice.dtype));
  } catch (const c10::Error&) {
    // On the worker, a failed allocation gets its own exception type, which keeps it distinct from
    // a failed read.
    if (prefetch) throw PrefetchBufferUnavailable();
    throw;
  }
  auto* bytes = static_cast<char*>(tensor.data_ptr());
  std::uint64_t done = 0;
  while (done < parameter.slice.bytes) {
    // The worker polls only `stop`; the cancel callback is called just on the thread that runs the
    // block.
    if (prefetch ? stop.load() : (cancel && cancel())) cancelled();
    const std::uint64_t piece = std::min(kPiece, parameter.slice.bytes - done);
    // A positioned read leaves the file offset alone, so the worker and get can share fd. A 10 MiB
    // tensor takes pieces of 4, 4 and 2 MiB, and a partial read simply continues from `done`.
    const ssize_t n = positioned_read(fd, bytes + done, static_cast<std::size_t>(piece),
                                      static_cast<off_t>(parameter.slice.offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the slice did.
    if (n <= 0) throw std::runtime_error("Short Wan weight read / Wan 权重读取不完整");
    done += static_cast<std::uint64_t>(n);
    read_bytes += static_cast<std::uint64_t>(n);
    if (parameter.ffn) ffn_bytes += static_cast<std::uint64_t>(n);
  }
  return tensor;
}

void WanWeightStream::evict() {
  // Makes a second call harmless when a run fails after it has already evicted.
  if (current_block < 0) return;
  // Spare buffers serve only read-aheads, so none are kept once these are disabled or the stream
  // is stopping.
  if (!prefetch_disabled && !stop) {
    for (auto& entry : device_tensors) recycle(std::move(entry.second), recycled);
    for (auto& entry : prefetched_tensors) recycle(std::move(entry.second), recycled);
  }
  device_tensors.clear();
  prefetched_tensors.clear();
  current_block = -1;
  stats.evictions += 1;
}

void WanWeightStream::stop_worker() {
  // Set before waiting, so the worker gives up at its next piece instead of finishing the block.
  stop = true;
  if (pending.valid()) {
    std::future<Prepared> finishing = std::move(pending);
    // wait, unlike get, does not rethrow the worker's exception, which lets the destructor and the
    // error path call this.
    finishing.wait();
  }
}

// The byte counters live outside `stats` because the worker updates them as well; they are merged
// into the copy here.
WanStreamStats WanWeightStream::stats_snapshot() const {
  WanStreamStats s = stats;
  s.read_bytes = read_bytes.load();
  s.ffn_bytes = ffn_bytes.load();
  return s;
}

}  // namespace bx
