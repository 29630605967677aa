// Per-thread scratch memory for the CPU kernels: a buffer owned by the calling thread, grown on
// demand and freed when the thread ends. Kernel forms compiled for another instruction set take
// their scratch from here rather than from containers of their own, so that no library code is
// compiled for that instruction set. Any thread may call it.
#pragma once

#include <cstddef>

namespace omb {

// At least `bytes` bytes, 64-byte aligned, valid until the calling thread's next call; the contents
// are not kept. Throws std::bad_alloc when the memory cannot be had.
void* thread_scratch(std::size_t bytes);

}  // namespace omb
