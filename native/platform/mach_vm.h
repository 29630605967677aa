// Stand-in for Mach's vm_allocate / vm_deallocate of large host buffers that are filled in one go
// (a graph file read into memory). Here: memory aligned to 2 MiB and advised for transparent huge
// pages, so that filling it takes few page faults. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>

namespace omb::platform::vm {

struct Deallocate {
  void operator()(char* memory) const;
};
using Buffer = std::unique_ptr<char[], Deallocate>;

// At least `size` bytes (one byte when size is 0), uninitialised. Throws std::bad_alloc.
Buffer allocate(std::size_t size);

}  // namespace omb::platform::vm
