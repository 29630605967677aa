// SHA-256 through OpenSSL EVP.
#include "native/platform/common_crypto.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace omb::platform {

// Computes SHA-256 digests and writes them in hexadecimal. The OpenSSL context is created and
// initialised by the constructor, fed by update() any number of times, and closed by finish() or
// finish_hex(), one of which is called once at the end. A failing OpenSSL call becomes a
// std::runtime_error, and the context is freed by its owning pointer even then.
struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 initialisation failed");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  // Zero bytes skip OpenSSL, so `data` may be null then.
  if (size != 0 && EVP_DigestUpdate(context_->ctx.get(), data, size) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &length) != 1 || length != 32)
    throw std::runtime_error("SHA-256 finalisation failed");
  return digest;
}

std::string Sha256::finish_hex() {
  const auto digest = finish();
  return to_hex(digest.data(), digest.size());
}

std::string sha256_hex(const void* data, std::size_t size) {
  Sha256 hash;
  hash.update(data, size);
  return hash.finish_hex();
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0x3c gives "3c".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace omb::platform
