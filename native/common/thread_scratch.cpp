// Per-thread scratch memory: one growing, 64-byte aligned buffer per thread.
#include "native/common/thread_scratch.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace omb {
namespace {

// Memory from std::aligned_alloc has to go back through std::free, not delete.
struct Free {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

void* thread_scratch(std::size_t bytes) {
  thread_local std::unique_ptr<void, Free> buffer;
  thread_local std::size_t capacity = 0;
  if (bytes > capacity || buffer == nullptr) {
    // A multiple of the alignment, with 64 bytes more so that an empty request still allocates: 0
    // gives 64, 100 gives 192.
    const std::size_t rounded = (bytes + 63) / 64 * 64 + 64;
    buffer.reset(std::aligned_alloc(64, rounded));
    if (buffer == nullptr) {
      // reset has already freed the old buffer, so no capacity remains to reuse.
      capacity = 0;
      throw std::bad_alloc();
    }
    capacity = rounded;
  }
  return buffer.get();
}

}  // namespace omb
