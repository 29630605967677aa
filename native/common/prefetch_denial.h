// omb::streaming::prefetch_denial: the one admission test for reading weights ahead of the stage or
// block that needs them, used by the streamed DiT and by the video pipeline's weight stream. Reads
// the process's physical footprint, the installed memory and the free pages afresh on every call;
// keeps no state and may be called from any thread.
#pragma once

#include "native/common/export.h"

#include <cstdint>

namespace omb::streaming {

// Null when reading `bytes` more bytes ahead is allowed; otherwise the reason, a constant string of
// static lifetime: "process_memory_unavailable", "physical_memory_unavailable",
// "process_memory_budget", "system_memory_unavailable" or "free_pages_budget" (the first that
// applies). The process must stay 2 GiB below the installed memory with the read-ahead counted, and
// the free memory must stay above 512 MiB after it.
OMB_EXPORT const char* prefetch_denial(std::uint64_t bytes);

}  // namespace omb::streaming
