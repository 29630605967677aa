// Large host buffers on Linux: aligned_alloc plus a transparent huge page hint.
#include "native/platform/mach_vm.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace omb::platform::vm {
namespace {
constexpr std::size_t kHugePage = std::size_t(2) << 20;
}  // namespace

void Deallocate::operator()(char* memory) const { std::free(memory); }

Buffer allocate(std::size_t size) {
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + kHugePage - 1) / kHugePage * kHugePage;
  void* memory = std::aligned_alloc(kHugePage, rounded);
  if (memory == nullptr) throw std::bad_alloc();
  ::madvise(memory, rounded, MADV_HUGEPAGE);  // only a hint: without it the buffer still works
  return Buffer(static_cast<char*>(memory));
}

}  // namespace omb::platform::vm
