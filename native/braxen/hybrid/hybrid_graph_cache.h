// The Core ML asset cache of the feed-forward hybrid. The bundle carries the compiled feed-forward
// models as templates without their weights; PrepareHybridGraphs derives each block's weights blob from
// the INT8 checkpoints `wan.safetensors` and `flash.safetensors` exactly as the templates' recipe says,
// once, into a cache entry under the user's Caches directory ("Quillmend/BraxenANE/<recipe digest>"),
// and verifies the entry by SHA-256 on every later call. The entry is the engine's only state that
// outlives a process.
//
// Callers on any thread: processes and threads that may write the cache are serialised by an
// exclusive lock on the cache's "prepare.lock" for the whole test-or-build. A caller that may not
// write it (the lock cannot be opened for writing) opens the lock file read-only and tests the entry
// under a shared lock, so never while an entry is being built; it uses a valid entry and cannot build
// one. A process-wide memo of file digests (keyed by device, inode, size and times) keeps unchanged
// checkpoints from being hashed twice. The entry test hashes as many files at once as the run's
// thread budget (libtorch's thread count) allows.
#pragma once

#include "native/common/export.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>

namespace braxen {

// What PrepareHybridGraphs throws when the run was cancelled: "cancelled", as every cancelled run.
struct OMB_EXPORT HybridCacheCancelled : std::runtime_error {
  HybridCacheCancelled() : std::runtime_error("cancelled") {}
};

// Verifies the checkpoints in `weights_dir` against the recipe of `templates` (the bundle's
// "BraxenANE" folder), finds or builds the cache entry and returns its directory, whose "wan" and
// "flash" folders hold the compiled models with their weights. Throws std::runtime_error with the
// cache's messages; filesystem, stream and JSON errors propagate as their own exceptions.
// `cancel` (may be empty) is asked on the calling thread only: between the chunks (a megabyte at
// most) that it hashes or copies, and every 20 ms while it waits for the lock or for its hashing
// threads. Once it answers true the call throws HybridCacheCancelled and leaves no half-built entry
// behind.
OMB_EXPORT std::filesystem::path PrepareHybridGraphs(const std::filesystem::path& templates,
                                                     const std::filesystem::path& weights_dir,
                                                     const std::function<bool()>& cancel = {});

namespace detail {

// Bytes hashed by the digest memo since the process started (files found unchanged cost nothing).
std::uint64_t hybrid_cache_hashed_bytes();
// Cache entries this process has started to build.
std::uint64_t hybrid_cache_builds();
// Forgets every memoised digest, so the next check hashes again (benchmarks of a cold call).
void clear_hybrid_cache_digests();
// How many files an entry test hashes at once (0, the default: libtorch's thread count, at least 1).
void set_hybrid_cache_hash_threads(unsigned threads);
// Threads started to help the calling thread hash, since the process started.
std::uint64_t hybrid_cache_hash_threads_started();
// While `error` is not 0, opening the cache's lock for writing fails with it (EACCES, EROFS), as in
// a cache this user may not write; a test running as root, whom permission bits do not stop, needs it.
void set_hybrid_cache_lock_write_failure_for_testing(int error);

// One span value conversion of the recipe: an F32 bit pattern rounded to bfloat16 (to nearest, ties
// to even) and written as half precision; a bfloat16 bit pattern written as half precision.
std::uint16_t f32_bits_to_half_bits(std::uint32_t bits);
std::uint16_t bf16_bits_to_half_bits(std::uint16_t bits);

}  // namespace detail
}  // namespace braxen
