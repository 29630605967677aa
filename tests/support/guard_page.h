// A byte buffer whose last byte sits right before an inaccessible page, so that a library which
// writes or reads past the end of a buffer it was handed (and which sanitizers cannot see into)
// faults at once instead of corrupting the heap by chance. One thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace omb::test {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace omb::test
