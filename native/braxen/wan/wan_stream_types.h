// The small value types of Wan weight streaming that the weight store's interface names: what a
// block run needs, and the stream's counters. Plain values; any thread.
#pragma once

#include <cstdint>

namespace bx {

// The tensors of a block that one block run reads.
enum class WanBlockUse : std::int32_t {
  Conditioner = 0,  // the cross-attention key/value projections and key norm only
  Block = 1,        // every other tensor of the block
  HybridBlock = 2,  // Block without the "ffn." tensors (run on the Core ML hybrid)
};

// Counters of one stream, in the order of its summary line.
struct WanStreamStats {
  std::uint64_t blocks = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t ffn_bytes = 0;
  std::uint64_t prefetched = 0;
  std::uint64_t synchronous = 0;
  std::uint64_t prefetch_denied = 0;
  std::uint64_t evictions = 0;
  std::uint32_t peak_device_blocks = 0;
  std::uint32_t peak_block_slots = 0;
  double prefetched_read_ms = 0.0;
  double overlapped_read_ms = 0.0;
};

}  // namespace bx
