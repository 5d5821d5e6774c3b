// The host's MD5 against the RFC 1321 test suite, whole and fed in pieces.
#include "md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tavrin {
namespace {

std::string Hex(const Md5::Digest& d) {
  std::string out;
  char byte[3];
  for (uint8_t b : d) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    out += byte;
  }
  return out;
}

struct Vector {
  const char* input;
  const char* digest;
};

// Lengths 0 to 80: one block, the padding spilling into a second block, and
// two blocks of data.
constexpr Vector kSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321Suite) {
  for (const Vector& v : kSuite) {
    const std::string in = v.input;
    EXPECT_EQ(Hex(Md5::Of(in.data(), in.size())), v.digest) << '"' << in << '"';
  }
}

// Pieces that straddle the 64-byte buffer in every way give the digest of
// the whole.
TEST(Md5, PiecesGiveTheDigestOfTheWhole) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7 + 3);
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 128u, 300u}) {
    const Md5::Digest whole = Md5::Of(data.data(), length);
    for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
      Md5 md5;
      for (size_t at = 0; at < length; at += piece) {
        md5.Update(data.data() + at, std::min(piece, length - at));
      }
      EXPECT_EQ(Hex(md5.Finish()), Hex(whole)) << "length " << length << " piece " << piece;
    }
  }
}

}  // namespace
}  // namespace tavrin
