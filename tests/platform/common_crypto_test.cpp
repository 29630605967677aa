// SHA-256 stand-in against published digests, fed whole and in uneven pieces.
#include "native/platform/common_crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace omb::platform {
namespace {

struct Vector {
  std::string input;
  const char* digest;
};

TEST(Sha256Test, MatchesKnownDigestsWholeAndInPieces) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(sha256_hex(v.input.data(), v.input.size()), v.digest);
    Sha256 pieces;
    // The pieces grow as 1, 4, 13, 40, 121 bytes, so they do not line up with the 64-byte blocks.
    // The 56-byte input is fed as 1, 4, 13 and the remaining 38. The empty input makes no update
    // at all, so finishing without data is covered too.
    for (std::size_t at = 0, step = 1; at < v.input.size(); at += step, step = step * 3 + 1)
      pieces.update(v.input.data() + at, std::min(step, v.input.size() - at));
    EXPECT_EQ(pieces.finish_hex(), v.digest);
  }
}

// The byte 0x0a must give "0a" and not "a", or the digits would shift.
TEST(Sha256Test, HexIsLowerCaseAndZeroPadded) {
  const std::uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x10};
  EXPECT_EQ(to_hex(bytes, 4), "000aff10");
}

}  // namespace
}  // namespace omb::platform
