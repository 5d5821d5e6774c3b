/*
 * Checks the module's constant record as raw bytes. One test recomputes the MD5 of everything
 * before the digest and compares it with the stored one, which catches a field edited without a
 * new digest. The other reads words at fixed offsets, which catches a moved or resized field.
 */
#include "module/metadata.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hash/md5.h"

namespace velk {
namespace {

TEST(ModuleMetadata, TheDigestCoversEveryByteBeforeIt) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&kModuleMetadata);
  uint8_t context[kMd5ContextBuffer];
  ASSERT_EQ(hash_api_md5.Init(nullptr, context, sizeof context, kMd5DigestSize, 0), 1u);
  ASSERT_EQ(hash_api_md5.Update(context, bytes, offsetof(ModuleMetadata, digest)), 1u);
  uint8_t digest[16];
  uint32_t size = sizeof digest;
  ASSERT_EQ(hash_api_md5.Finalize(context, &size, digest), 1u);
  EXPECT_EQ(std::memcmp(digest, kModuleMetadata.digest, sizeof digest), 0);
}

TEST(ModuleMetadata, FieldsSitWhereTheHostReadsThem) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&kModuleMetadata);
  // Copies the word out, so no aligned pointer is needed. The offsets add up from the start: 7 + 9
  // bytes of text put the first word at 16, and six words later the next block starts at 40.
  auto word = [&](size_t offset) {
    uint32_t v;
    std::memcpy(&v, bytes + offset, 4);
    return v;
  };
  EXPECT_EQ(std::memcmp(bytes, "Tavrin\0metadata\0", 16), 0);
  EXPECT_EQ(word(16), 20u);
  EXPECT_EQ(word(32), 58006u);
  EXPECT_EQ(word(40), 36u);
  EXPECT_EQ(word(56), 1u);
  EXPECT_EQ(word(60), 70u);
  EXPECT_EQ(word(72), 58001u);
  EXPECT_EQ(word(76), 0xFFFFFFF4u);
  EXPECT_EQ(word(80), 0x21A00082u);
  EXPECT_EQ(word(92), 0x20900083u);
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 100), "Velk Ledger");
}

}  // namespace
}  // namespace velk
