/*
 * Checks the chained XOR in place, by copy, through a file write and over whole clusters. The
 * tests set the running key, call a scrambling function, then compare the bytes and mostly the key
 * it leaves behind, since a wrong key would spoil the blocks that follow. Expected results come
 * from a vector worked by hand, from the plain bytes, or from another function of the same family.
 * The last test hands an inaccessible page to the guarded functions and checks what becomes of the
 * object.
 */
#include "persist/scrambler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "module/methods.h"
#include "region/init_new.h"
#include "support/module_test.h"

namespace velk {
namespace {

using Bytes = std::vector<uint8_t>;

// Values step by 37 modulo 256: seed 3 gives 4, 41, 78, 115. As 37 is odd, no value repeats within
// 256 bytes, so a shifted or skipped byte shows up in a comparison.
Bytes Pattern(uint32_t size, uint8_t seed) {
  Bytes b(size);
  for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + 37 * i + 1);
  return b;
}

Bytes ReadAll(const std::string& path) {
  Bytes out;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  uint8_t buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

// GoogleTest builds a new fixture for each test, so SetUp gives each its own object and no key
// carries over from the test before.
class ScramblerTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    obj_ = NewObject();
  }
  uint32_t& key() { return Data(obj_)->ScrambleKey; }

  hOBJECT obj_ = nullptr;
};

// The transform worked by hand: key 0x12345678, words 0x0000FFFF and
// 0xFFFF0000, one tail byte.
//   c0 = 0x0000FFFF ^ 0x12345678 = 0x1234A987
//   chain = (0x12345678 + 0x1234A987) ^ 0x1234A987 = 0x2468FFFF ^ 0x1234A987 = 0x365C5678
//   c1 = 0xFFFF0000 ^ 0x365C5678 = 0xC9A35678
//   next key = (0x12345678 + 0x0000FFFF) ^ 0x0000FFFF = 0x12355677 ^ 0x0000FFFF = 0x1235A988
TEST_F(ScramblerTest, KnownVector) {
  // Words are taken in little-endian order: FF FF 00 00 is 0x0000FFFF and 00 00 FF FF is
  // 0xFFFF0000. The ninth byte, 5A, is the tail.
  const Bytes plain = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x5A};
  const Bytes scrambled = {0x87, 0xA9, 0x34, 0x12, 0x78, 0x56, 0xA3, 0xC9, 0x5A};
  key() = 0x12345678;
  Bytes b = plain;
  ScrambleBlock(obj_, b.data(), 9);
  EXPECT_EQ(b, scrambled);
  // The in-place pair must leave the key alone, as WriteScrambled runs both on one buffer before
  // it advances the key.
  EXPECT_EQ(key(), 0x12345678u);
  UnscrambleBlock(obj_, b.data(), 9);
  EXPECT_EQ(b, plain);
  EXPECT_EQ(key(), 0x12345678u);
  AdvanceScrambleKey(obj_, plain.data(), 9);
  EXPECT_EQ(key(), 0x1235A988u);

  Bytes copy(9);
  key() = 0x12345678;
  uint32_t out_size = 0;
  EXPECT_EQ(CopyScrambled(obj_, copy.data(), plain.data(), 9, &out_size), 1u);
  EXPECT_EQ(copy, scrambled);
  EXPECT_EQ(out_size, 9u);
  EXPECT_EQ(key(), 0x1235A988u);  // advanced from the plain source

  key() = 0x12345678;
  EXPECT_EQ(UnscrambleAfterRead(obj_, copy.data(), 9), 1u);
  EXPECT_EQ(copy, plain);
  EXPECT_EQ(key(), 0x1235A988u);  // advanced from the restored words
}

// With key 0 the first word is XORed with 0, the chain becomes (0 + w) ^ w = 0, and the next key
// is 0 by the same sum. Data passes through unchanged for as long as the key is 0, whatever the
// block holds.
TEST_F(ScramblerTest, ZeroKeyIsAFixedPoint) {
  const Bytes plain = Pattern(25, 3);
  Bytes b = plain;
  key() = 0;
  ScrambleBlock(obj_, b.data(), 25);
  EXPECT_EQ(b, plain);
  UnscrambleBlock(obj_, b.data(), 25);
  EXPECT_EQ(b, plain);
  Bytes copy(25);
  EXPECT_EQ(CopyScrambled(obj_, copy.data(), plain.data(), 25, nullptr), 1u);
  EXPECT_EQ(copy, plain);
  EXPECT_EQ(key(), 0u);
  AdvanceScrambleKey(obj_, plain.data(), 25);
  EXPECT_EQ(key(), 0u);
}

// Sizes 0 to 3 hold no whole word: nothing is transformed, and the key advances with w = 0, giving
// (key + 0) ^ 0 = key.
TEST_F(ScramblerTest, BlocksShorterThanAWordAreLeftAloneAndKeepTheKey) {
  for (uint32_t size = 0; size < 4; ++size) {
    const Bytes plain = Pattern(4, static_cast<uint8_t>(size));  // one byte more than used
    key() = 0xDEADBEEF;
    Bytes b = plain;
    ScrambleBlock(obj_, b.data(), size);
    EXPECT_EQ(b, plain) << size;
    UnscrambleBlock(obj_, b.data(), size);
    EXPECT_EQ(b, plain) << size;
    Bytes copy(4, 0xCC);
    EXPECT_EQ(CopyScrambled(obj_, copy.data(), plain.data(), size, nullptr), 1u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + size, copy.begin())) << size;
    EXPECT_EQ(copy[size], 0xCC) << size;  // nothing past the block
    EXPECT_EQ(UnscrambleAfterRead(obj_, b.data(), size), 1u);
    EXPECT_EQ(b, plain) << size;
    EXPECT_EQ(key(), 0xDEADBEEFu) << size;
  }
}

TEST_F(ScramblerTest, TailBytesAfterTheLastWordStayPlain) {
  for (uint32_t size : {5u, 6u, 7u, 13u, 25u}) {
    const Bytes plain = Pattern(size, 9);
    key() = 0x0BADF00D;
    Bytes b = plain;
    ScrambleBlock(obj_, b.data(), size);
    // Rounds down to whole words: 7 gives 4, 13 gives 12, 25 gives 24. The first word is XORed
    // with a nonzero key, so this part is bound to differ.
    const uint32_t words = size / 4 * 4;
    EXPECT_NE(Bytes(b.begin(), b.begin() + words), Bytes(plain.begin(), plain.begin() + words))
        << size;
    EXPECT_EQ(Bytes(b.begin() + words, b.end()), Bytes(plain.begin() + words, plain.end())) << size;
    UnscrambleBlock(obj_, b.data(), size);
    EXPECT_EQ(b, plain) << size;
  }
}

TEST_F(ScramblerTest, ASequenceOfBlocksComesBackFromTheSameStartingKey) {
  // Count words and records of 25 bytes in file order, and a few odd sizes.
  const uint32_t sizes[] = {4, 25, 25, 25, 4, 4, 25, 3, 8, 1, 25};
  std::vector<Bytes> plain, stored;
  key() = 0xA5A5F00F;
  for (uint32_t i = 0; i < std::size(sizes); ++i) {
    plain.push_back(Pattern(sizes[i], static_cast<uint8_t>(i * 11)));
    stored.emplace_back(sizes[i]);
    ASSERT_EQ(CopyScrambled(obj_, stored.back().data(), plain.back().data(), sizes[i], nullptr),
              1u);
  }
  const uint32_t end_key = key();
  // Rules out a key that has become 0, under which copy and restore would agree without changing a
  // byte.
  EXPECT_NE(stored[1], plain[1]);

  key() = 0xA5A5F00F;
  for (uint32_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_EQ(UnscrambleAfterRead(obj_, stored[i].data(), sizes[i]), 1u);
    EXPECT_EQ(stored[i], plain[i]) << "block " << i;
  }
  EXPECT_EQ(key(), end_key);
}

TEST_F(ScramblerTest, EqualPlainBlocksAreStoredDifferentlyUnderDifferentKeys) {
  const Bytes plain = Pattern(25, 77);
  Bytes first(25), second(25);
  key() = 0x01020304;
  ASSERT_EQ(CopyScrambled(obj_, first.data(), plain.data(), 25, nullptr), 1u);
  // Some first words leave the key as it was, and then both copies would agree. Here w is
  // 0xBD98734E: 0x01020304 + w = 0xBE9A7652, and XOR w gives 0x0302051C.
  ASSERT_NE(key(), 0x01020304u);
  ASSERT_EQ(CopyScrambled(obj_, second.data(), plain.data(), 25, nullptr), 1u);
  EXPECT_NE(first, second);
  EXPECT_NE(first, plain);
}

TEST_F(ScramblerTest, WriteScrambledLeavesTheBufferPlainAndAdvancesTheKey) {
  const std::string path = tmpdir() + "written";
  const Bytes plain = Pattern(13, 5);

  // A write that succeeds puts the scrambled form in the file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  key() = 0x31415926;
  Bytes expected = plain;
  ScrambleBlock(obj_, expected.data(), 13);
  Bytes b = plain;
  uint32_t written = 0;
  EXPECT_NE(WriteScrambled(obj_, fd, b.data(), 13, &written, nullptr), 0u);
  close(fd);
  EXPECT_EQ(written, 13u);
  EXPECT_EQ(b, plain);
  EXPECT_EQ(ReadAll(path), expected);
  key() = 0x31415926;
  AdvanceScrambleKey(obj_, plain.data(), 13);
  const uint32_t advanced = key();
  // If the key stood still here, the failed write below could not show that it advances.
  ASSERT_NE(advanced, 0x31415926u);

  // A write that fails (a descriptor open for reading only) changes nothing
  // else: the buffer is plain and the key moves on all the same.
  const int read_only = open(path.c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  key() = 0x31415926;
  // A value the call must overwrite: the failed write has to report 0 bytes, not what was there
  // before.
  written = 99;
  EXPECT_EQ(WriteScrambled(obj_, read_only, b.data(), 13, &written, nullptr), 0u);
  close(read_only);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(b, plain);
  EXPECT_EQ(key(), advanced);
}

// A fault while copying or writing for Save leaves the object's region; one
// while restoring for Load only fails the call.
// A cluster scrambled in one pass is what a block-by-block copy of its
// count word and its records' stored bytes would be, with the same key after
// it; restoring the blocks in one pass gives the plain bytes back.
TEST_F(ScramblerTest, AClusterInOnePassIsItsBlocksOneByOne) {
  // Covers an empty cluster, records of whole words (28), records with a tail (25, 10) and records
  // shorter than a word (3), which leave the key unchanged. Record size 14 also puts the second
  // record at offset 4 + 14 = 18, not a multiple of 4.
  struct Case {
    uint32_t count, record_size, stored;
  } cases[] = {{0, 32, 28}, {1, 32, 28}, {5, 32, 28}, {4, 29, 25}, {3, 14, 10}, {2, 7, 3}};
  for (const Case& c : cases) {
    // The count word is pattern bytes too, not c.count: the function takes the count as an
    // argument and scrambles the word like any other block.
    const Bytes cluster = Pattern(4 + c.count * c.record_size, static_cast<uint8_t>(c.count));
    Bytes expected;
    key() = 0xC0FFEE11;
    auto append = [&](const uint8_t* block, uint32_t size) {
      Bytes out(size);
      ASSERT_EQ(CopyScrambled(obj_, out.data(), block, size, nullptr), 1u);
      expected.insert(expected.end(), out.begin(), out.end());
    };
    append(cluster.data(), 4);
    // Leaves out the last 4 bytes of each record. For {4, 29, 25}, a cluster of 120 bytes gives 4
    // + 4 * 25 = 104 stored ones.
    for (uint32_t j = 0; j < c.count; ++j) append(cluster.data() + 4 + j * c.record_size, c.stored);
    const uint32_t key_after = key();

    Bytes got(expected.size());
    key() = 0xC0FFEE11;
    ASSERT_EQ(
        CopyClusterScrambled(obj_, got.data(), cluster.data(), c.count, c.record_size, c.stored),
        1u);
    EXPECT_EQ(got, expected) << c.count << "x" << c.stored;
    EXPECT_EQ(key(), key_after) << c.count << "x" << c.stored;

    key() = 0xC0FFEE11;
    // The count word is a block of its own and comes first, which brings the key to the value the
    // first record was scrambled with.
    ASSERT_EQ(UnscrambleAfterRead(obj_, got.data(), 4), 1u);
    ASSERT_EQ(UnscrambleBlocksAfterRead(obj_, got.data() + 4, c.count, c.stored), 1u);
    EXPECT_EQ(key(), key_after);
    Bytes plain(cluster.begin(), cluster.begin() + 4);
    for (uint32_t j = 0; j < c.count; ++j) {
      const auto* record = cluster.data() + 4 + j * c.record_size;
      plain.insert(plain.end(), record, record + c.stored);
    }
    EXPECT_EQ(got, plain) << c.count << "x" << c.stored;
  }
}

TEST_F(ScramblerTest, FaultsAreCaught) {
  const long page = sysconf(_SC_PAGESIZE);
  // A page without access rights: reading or writing it raises SIGSEGV, which the guard turns into
  // the code 0xC0000005 that the trace line below names.
  void* hole =
      mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(hole, MAP_FAILED);
  const int fd = open((tmpdir() + "sink").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const Bytes plain = Pattern(25, 1);
  Bytes out(25);
  struct Case {
    const char* what;
    std::function<uint32_t(hOBJECT)> call;
    bool leaves_region;
  } cases[] = {
      {"CopyScrambled to no memory",
       [&](hOBJECT o) { return CopyScrambled(o, hole, plain.data(), 25, nullptr); }, true},
      {"CopyScrambled from no memory",
       [&](hOBJECT o) { return CopyScrambled(o, out.data(), hole, 25, nullptr); }, true},
      {"WriteScrambled of no memory",
       [&](hOBJECT o) {
         uint32_t written = 0;
         // The fault comes in ScrambleBlock, before WriteFile is reached, so the sink gets no
         // bytes.
         return WriteScrambled(o, fd, hole, 25, &written, nullptr);
       },
       true},
      {"UnscrambleAfterRead of no memory",
       [&](hOBJECT o) { return UnscrambleAfterRead(o, hole, 25); }, false},
      {"CopyClusterScrambled to no memory",
       [&](hOBJECT o) { return CopyClusterScrambled(o, hole, plain.data(), 1, 12, 9); }, true},
      {"UnscrambleBlocksAfterRead of no memory",
       [&](hOBJECT o) { return UnscrambleBlocksAfterRead(o, hole, 2, 9); }, false},
  };
  for (const Case& c : cases) {
    // A new object for each case, as a fault in a copying or writing function closes the region.
    hOBJECT obj = MakeObject(DbPath(c.what));
    ASSERT_EQ(InitNew(obj, 1, 8, 17, 0x4000), 0) << c.what;
    Data(obj)->ScrambleKey = 0x11111111;
    ClearLines();
    EXPECT_EQ(c.call(obj), 0u) << c.what;
    EXPECT_EQ(CountLines("velk\tSave: exception handled 0xC0000005", 300), c.leaves_region ? 1 : 0)
        << c.what;
    EXPECT_EQ(Data(obj)->pHeader == nullptr, c.leaves_region) << c.what;
  }
  close(fd);
  munmap(hole, static_cast<size_t>(page));
}

}  // namespace
}  // namespace velk
