// Guarded buffers: the accessible pages followed by one PROT_NONE page.
#include "tests/support/guard_page.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace omb::test {

GuardedBuffer::GuardedBuffer(std::size_t size) : size_(size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages, since protection works per page: with 16384-byte pages, 100 bytes
  // need one usable page plus the guard.
  const std::size_t usable = (size + page - 1) / page * page;
  mapped_ = usable + page;
  mapping_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
  auto* base = static_cast<std::uint8_t*>(mapping_);
  if (::mprotect(base + usable, page, PROT_NONE) != 0) {
    // munmap may overwrite errno. Unmapping by hand is needed because a throwing constructor never
    // runs the destructor.
    const int error = errno;
    ::munmap(mapping_, mapped_);
    throw std::system_error(error, std::generic_category(), "mprotect");
  }
  // Right-aligned, so `data_ + size` is the guard page and `data_` itself may be unaligned.
  data_ = base + usable - size;
}

GuardedBuffer::~GuardedBuffer() { ::munmap(mapping_, mapped_); }

}  // namespace omb::test
