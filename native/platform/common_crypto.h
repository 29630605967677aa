// Stand-in for CommonCrypto's SHA-256, on OpenSSL's EVP interface. A Sha256 object is used by one
// thread at a time; the free function is thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace omb::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // Finishes the digest; the object must not be updated afterwards.
  std::array<std::uint8_t, 32> finish();
  // Finishes the digest as 64 lower-case hexadecimal characters.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// 64 lower-case hexadecimal characters of the digest of `size` bytes at `data`.
std::string sha256_hex(const void* data, std::size_t size);

// Lower-case hexadecimal form of `size` bytes.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);

}  // namespace omb::platform
