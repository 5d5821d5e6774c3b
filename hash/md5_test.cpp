/*
 * Checks the MD5 function table against known digests, and its rules on sizes, flags, null
 * pointers and context bytes. Most tests run Init, then Update, then Finalize or Peek on a
 * 128-byte stack context and compare the hex text of the result. Because a context is a plain byte
 * array, a test can copy it before a call, compare it afterwards, or overwrite its bit count
 * directly. Two suites are parameterised: one by piece size, one by whether Peek or Finalize ends
 * the digest.
 */
#include "hash/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace velk {
namespace {

using Context = std::array<uint8_t, kMd5ContextBuffer>;

// Two hex digits and the terminator fill the three-byte buffer exactly. The zero padding turns
// 0x0c into "0c", so the result is always 32 characters long.
std::string Hex(const uint8_t* digest) {
  std::string out;
  char byte[3];
  for (uint32_t i = 0; i < kMd5DigestSize; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    out += byte;
  }
  return out;
}

// A failed ASSERT returns only from this helper; the calling test goes on.
void Start(Context& ctx) {
  ASSERT_EQ(hash_api_md5.Init(nullptr, ctx.data(), kMd5ContextBuffer, kMd5DigestSize, 0), 1u);
}

// Feeds `text` in pieces of at most `piece` bytes and finishes.
std::string DigestInPieces(const std::string& text, size_t piece) {
  Context ctx;
  Start(ctx);
  // Empty text never enters the loop, so its digest comes from Init and Finalize alone. The last
  // piece may be short: 80 bytes in pieces of 63 go in as 63 and 17.
  for (size_t at = 0; at < text.size(); at += piece) {
    const size_t n = std::min(piece, text.size() - at);
    EXPECT_EQ(hash_api_md5.Update(ctx.data(), text.data() + at, static_cast<int32_t>(n)), 1u);
  }
  uint8_t digest[kMd5DigestSize];
  uint32_t size = sizeof digest;
  EXPECT_EQ(hash_api_md5.Finalize(ctx.data(), &size, digest), 1u);
  EXPECT_EQ(size, kMd5DigestSize);
  return Hex(digest);
}

struct Vector {
  std::string text;
  const char* digest;
};

// The RFC 1321 suite, then lengths around the padding boundary (55 leaves room
// for the length in the last block, 56 and 63 do not, 64 pads a block of its
// own).
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

// Whole, byte by byte, and in odd pieces that straddle the 64-byte blocks.
const size_t kPieces[] = {1000000, 1, 3, 7, 13, 63, 65, 997};

class Md5VectorTest : public testing::TestWithParam<size_t> {};

// The digest must not depend on how the input was cut, so each piece size has to give the same
// results. With pieces of 1, the longest vector takes a million Update calls.
TEST_P(Md5VectorTest, MatchesTheReferenceDigests) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(DigestInPieces(v.text, GetParam()), v.digest)
        << "length " << v.text.size() << ", pieces of " << GetParam();
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, Md5VectorTest, testing::ValuesIn(kPieces));

TEST(Md5Test, InitChecksSizesAndFlags) {
  EXPECT_EQ(hash_api_md5.ContextSize, 88u);
  struct Case {
    uint32_t context_size, digest_size, flags, result;
  };
  // Each refused row breaks one rule only, so a failure points at the check concerned. 87 and 88
  // lie on either side of the context size limit.
  const Case cases[] = {
      {87, 16, 0, 0},  {88, 16, 0, 1},  {128, 16, 0, 1}, {128, 20, 0, 0},
      {128, 15, 0, 0}, {128, 16, 1, 0}, {0, 16, 0, 0},
  };
  for (const Case& c : cases) {
    Context ctx;
    // The pattern makes stray writes visible. The array has 128 bytes whatever size the case
    // claims.
    ctx.fill(0xAA);
    EXPECT_EQ(hash_api_md5.Init(nullptr, ctx.data(), c.context_size, c.digest_size, c.flags),
              c.result)
        << c.context_size << " " << c.digest_size << " " << c.flags;
    if (c.result == 0) {
      EXPECT_EQ(ctx[0], 0xAA) << "a refused Init wrote to the context";
    } else {
      // Bit count 0, then A = 0x67452301 stored low byte first.
      EXPECT_EQ(std::memcmp(ctx.data(), "\0\0\0\0\0\0\0\0\x01\x23\x45\x67", 12), 0);
      // Only the 88 bytes of the context belong to it.
      EXPECT_EQ(ctx[88], 0xAA);
    }
  }
}

// The low word of the bit count is in bytes 0 to 3, the high word in 4 to 7. The count is set to
// 2^32 - 8, two bytes add 16 bits, and the sum 2^32 + 8 leaves 8 in the low word and 1 in the high
// one. Writing the count directly saves feeding half a gigabyte first.
TEST(Md5Test, BitCountCarriesIntoTheHighWord) {
  Context ctx;
  Start(ctx);
  const uint32_t almost_full[2] = {0xFFFFFFF8u, 0};
  std::memcpy(ctx.data(), almost_full, sizeof almost_full);
  ASSERT_EQ(hash_api_md5.Update(ctx.data(), "xy", 2), 1u);
  uint32_t bits[2];
  std::memcpy(bits, ctx.data(), sizeof bits);
  EXPECT_EQ(bits[0], 8u);
  EXPECT_EQ(bits[1], 1u);
}

TEST(Md5Test, UpdateWithoutBytesLeavesTheContext) {
  Context ctx;
  Start(ctx);
  ASSERT_EQ(hash_api_md5.Update(ctx.data(), "abcde", 5), 1u);
  const Context before = ctx;
  // Taken as unsigned, -1 would mean 4294967295 bytes, far past the end of the literal.
  for (int32_t length : {0, -1, -64, INT32_MIN}) {
    EXPECT_EQ(hash_api_md5.Update(ctx.data(), "abcdefgh", length), 1u) << length;
    EXPECT_EQ(ctx, before) << length;
  }
}

class Md5FinishTest : public testing::TestWithParam<bool> {
 protected:
  // Peek or Finalize, as the parameter says.
  uint32_t Finish(Context& ctx, uint32_t* size, void* digest) {
    return GetParam() ? hash_api_md5.Finalize(ctx.data(), size, digest)
                      : hash_api_md5.Peek(ctx.data(), size, digest);
  }
};

TEST_P(Md5FinishTest, RefusesSmallSizesAndNullPointers) {
  Context ctx;
  Start(ctx);
  ASSERT_EQ(hash_api_md5.Update(ctx.data(), "abc", 3), 1u);
  // Even Finalize must leave the context as it was when it refuses, so one context serves all
  // three attempts below.
  const Context before = ctx;

  uint8_t digest[32];
  std::memset(digest, 0xAA, sizeof digest);
  // One byte short. The buffer really holds 32 bytes, so a wrong write would land inside it and be
  // noticed.
  uint32_t size = 15;
  EXPECT_EQ(Finish(ctx, &size, digest), 0u);
  EXPECT_EQ(size, 15u);
  EXPECT_EQ(digest[0], 0xAA);

  EXPECT_EQ(Finish(ctx, nullptr, digest), 0u);
  EXPECT_EQ(digest[0], 0xAA);

  // The size is sufficient now, which leaves the null buffer as the only reason to refuse.
  size = 16;
  EXPECT_EQ(Finish(ctx, &size, nullptr), 0u);
  EXPECT_EQ(size, 16u);

  EXPECT_EQ(ctx, before) << "a refusal changed the context";
}

TEST_P(Md5FinishTest, LargerBufferGetsSixteenBytes) {
  Context ctx;
  Start(ctx);
  ASSERT_EQ(hash_api_md5.Update(ctx.data(), "abc", 3), 1u);
  uint8_t digest[32];
  std::memset(digest, 0xAA, sizeof digest);
  // The size goes in as the capacity, 32, and comes back as the bytes written, 16.
  uint32_t size = sizeof digest;
  EXPECT_EQ(Finish(ctx, &size, digest), 1u);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
  for (size_t i = 16; i < sizeof digest; ++i) EXPECT_EQ(digest[i], 0xAA) << i;
}

// Bool() supplies false for Peek and true for Finalize; the generator puts those names into the
// test names.
INSTANTIATE_TEST_SUITE_P(PeekAndFinalize, Md5FinishTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Finalize" : "Peek";
                         });

TEST(Md5Test, PeekMidStreamLeavesTheContextOpen) {
  const std::string text =
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  // Split inside the second block so that Peek has to pad a partial buffer.
  const size_t split = 70;
  Context ctx;
  Start(ctx);
  // 70 bytes are one whole block of 64 and 6 left over; the other 10 follow after the Peek.
  ASSERT_EQ(hash_api_md5.Update(ctx.data(), text.data(), split), 1u);
  const Context before = ctx;

  uint8_t digest[kMd5DigestSize];
  uint32_t size = sizeof digest;
  ASSERT_EQ(hash_api_md5.Peek(ctx.data(), &size, digest), 1u);
  EXPECT_EQ(Hex(digest), "689de1e396ad9c089ae2b9aaffd6faf7");  // the first 70 bytes
  EXPECT_EQ(ctx, before);

  ASSERT_EQ(hash_api_md5.Update(ctx.data(), text.data() + split,
                                static_cast<int32_t>(text.size() - split)),
            1u);
  // Peek set size to 16, so it can be passed on as it is. The digest of all 80 bytes comes out
  // only if Peek's padding stayed out of the context.
  ASSERT_EQ(hash_api_md5.Finalize(ctx.data(), &size, digest), 1u);
  EXPECT_EQ(Hex(digest), "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5Test, WorksOnAnUnalignedContext) {
  // The extra byte lets the context start at offset 1 and still have its full 128 bytes.
  uint8_t storage[kMd5ContextBuffer + 1];
  void* ctx = storage + 1;
  ASSERT_EQ(hash_api_md5.Init(nullptr, ctx, kMd5ContextBuffer, kMd5DigestSize, 0), 1u);
  ASSERT_EQ(hash_api_md5.Update(ctx, "message digest", 14), 1u);
  uint8_t digest[kMd5DigestSize];
  uint32_t size = sizeof digest;
  ASSERT_EQ(hash_api_md5.Finalize(ctx, &size, digest), 1u);
  EXPECT_EQ(Hex(digest), "f96b697d7cb7938d525a2f31aaf161d0");
}

}  // namespace
}  // namespace velk
