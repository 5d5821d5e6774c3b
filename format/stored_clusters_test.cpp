#include "format/stored_clusters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include "format/layout.h"
#include "format/scramble.h"

namespace velk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(uint32_t size, uint8_t seed) {
  Bytes b(size);
  for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + 37 * i + 1);
  return b;
}

// The transform worked by hand: key 0x12345678, words 0x0000FFFF and
// 0xFFFF0000, one tail byte.
//   c0 = 0x0000FFFF ^ 0x12345678 = 0x1234A987
//   chain = (0x12345678 + 0x1234A987) ^ 0x1234A987 = 0x2468FFFF ^ 0x1234A987 = 0x365C5678
//   c1 = 0xFFFF0000 ^ 0x365C5678 = 0xC9A35678
//   next key = (0x12345678 + 0x0000FFFF) ^ 0x0000FFFF = 0x12355677 ^ 0x0000FFFF = 0x1235A988
TEST(ScrambleTest, KnownVector) {
  const Bytes plain = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x5A};
  const Bytes scrambled = {0x87, 0xA9, 0x34, 0x12, 0x78, 0x56, 0xA3, 0xC9, 0x5A};
  Bytes b(9);
  EXPECT_EQ(ScrambleInto(b.data(), plain.data(), 9, 0x12345678), 0x1235A988u);
  EXPECT_EQ(b, scrambled);
  EXPECT_EQ(UnscrambleInPlace(b.data(), 9, 0x12345678), 0x1235A988u);
  EXPECT_EQ(b, plain);
  EXPECT_EQ(NextScrambleKey(0x12345678, plain.data(), 9), 0x1235A988u);
}

// Zero is a fixed point; a block shorter than a word is left alone and
// keeps the key; the bytes after the last whole word stay plain.
TEST(ScrambleTest, WhatTheChainLeavesAlone) {
  const Bytes plain = Pattern(25, 3);
  Bytes b(25);
  EXPECT_EQ(ScrambleInto(b.data(), plain.data(), 25, 0), 0u);
  EXPECT_EQ(b, plain);
  for (uint32_t size = 0; size < 4; ++size) {
    Bytes out(4, 0xCC);
    EXPECT_EQ(ScrambleInto(out.data(), plain.data(), size, 0xDEADBEEF), 0xDEADBEEFu) << size;
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + size, out.begin())) << size;
    EXPECT_EQ(out[size], 0xCC) << size;  // nothing past the block
  }
  for (uint32_t size : {5u, 6u, 7u, 13u, 25u}) {
    Bytes s(size);
    ScrambleInto(s.data(), plain.data(), size, 0x0BADF00D);
    const uint32_t words = size / 4 * 4;
    EXPECT_NE(Bytes(s.begin(), s.begin() + words), Bytes(plain.begin(), plain.begin() + words));
    EXPECT_EQ(Bytes(s.begin() + words, s.end()), Bytes(plain.begin() + words, plain.begin() + size))
        << size;
  }
}

// A one-cluster image of `count` records of RecordSize `record_size`
// (RecordIDSize 8), keys ascending, HitCounts set to show they are dropped.
struct Image {
  DatabaseHeader h;
  Bytes bytes;
  uint8_t* cluster() { return bytes.data() + h.ClustersOffset; }
};
Image OneCluster(uint32_t data_size, uint32_t count) {
  Image image;
  EXPECT_TRUE(MakeFreshHeader(&image.h, 4096, 1, 8, data_size, 0));
  image.bytes = Pattern(image.h.DatabaseSize, static_cast<uint8_t>(count));
  std::memcpy(image.bytes.data(), &image.h, sizeof image.h);
  Store32(image.cluster(), count);
  for (uint32_t j = 0; j < count; ++j) {
    uint8_t* record = RecordAt(&image.h, image.cluster(), j);
    StoreKey(record, 1000 + 17 * j);
    SetHitCount(&image.h, record, 0xAAAAAAAA);
  }
  return image;
}

// The writer's form of a cluster is its count word and its records' stored
// bytes, each a block scrambled in turn from the key; the reader restores it
// to the plain form, with the key after it that the writer had.
TEST(StoredClustersTest, TheWriterIsTheBlocksOneByOneAndTheReaderItsInverse) {
  struct Case {
    uint32_t data_size, count;
  } cases[] = {{16, 0}, {16, 1}, {16, 5}, {13, 4}, {1, 3}, {0, 2}};
  for (const Case& c : cases) {
    Image image = OneCluster(c.data_size, c.count);
    const DatabaseHeader& h = image.h;
    const uint32_t stored = StoredRecordSize(h.RecordSize);
    Bytes plain(image.cluster(), image.cluster() + 4);
    for (uint32_t j = 0; j < c.count; ++j) {
      const uint8_t* record = RecordAt(&h, image.cluster(), j);
      plain.insert(plain.end(), record, record + stored);
    }
    for (const bool scramble : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << c.count << " x " << stored << (scramble ? " scrambled" : ""));
      Bytes expected = plain;
      uint32_t key = 0xC0FFEE11;
      if (scramble) {
        key = ScrambleInto(expected.data(), plain.data(), 4, key);
        for (uint32_t j = 0; j < c.count; ++j) {
          uint8_t* block = expected.data() + 4 + j * stored;
          key = ScrambleInto(block, block, stored, key);
        }
      }
      StoredClusterWriter writer(h, scramble, 0xC0FFEE11);
      Bytes packed(writer.SizeOf(c.count) + 1, 0xEE);
      ASSERT_EQ(writer.Pack(image.cluster(), c.count, packed.data()), expected.size());
      EXPECT_EQ(packed.back(), 0xEE);  // nothing past the form
      packed.pop_back();
      EXPECT_EQ(packed, expected);
      EXPECT_EQ(writer.key(), scramble ? key : 0xC0FFEE11u);

      StoredClusterReader reader(h, scramble, 0xC0FFEE11);
      EXPECT_EQ(reader.NextSize(packed.data()), packed.size());
      StoredCluster cluster;
      StoredFault fault;
      ASSERT_TRUE(reader.Next(packed.data(), packed.size(), &cluster, &fault));
      EXPECT_TRUE(reader.CheckKeys(cluster, &fault));
      EXPECT_EQ(packed, plain);
      EXPECT_EQ(cluster.count, c.count);
      EXPECT_EQ(cluster.size, packed.size());
      EXPECT_EQ(cluster.records, packed.data() + 4);
      EXPECT_EQ(reader.key(), writer.key());
      EXPECT_TRUE(reader.done());
    }
  }
}

// What the reader finds wrong, for plain and scrambled data alike; a
// record that ends the data is read no further.
TEST(StoredClustersTest, WhatTheReaderRefuses) {
  Image image = OneCluster(16, 3);
  const DatabaseHeader& h = image.h;
  const uint32_t stored = StoredRecordSize(h.RecordSize);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;  // the plain form
    size_t cut;                         // bytes dropped at the end
    StoredFault::Kind kind;
    uint32_t record;
    uint64_t left;
  } cases[] = {
      {"sound", nullptr, 0, StoredFault::kNone, 0, 0},
      {"no count word", nullptr, 3 * stored + 1, StoredFault::kShortCount, 0, 3},
      {"a count over the capacity", [&](Bytes& b) { Store32(b.data(), h.RecordsPerCluster + 1); },
       0, StoredFault::kTooManyRecords, 0, 0},
      {"the last record one byte short", nullptr, 1, StoredFault::kShortRecord, 2, stored - 1},
      {"the second record cut after 4 bytes", nullptr, 2 * stored - 4, StoredFault::kShortRecord, 1,
       4},
      {"two keys out of order",
       [&](Bytes& b) { std::swap_ranges(b.data() + 4, b.data() + 12, b.data() + 4 + stored); }, 0,
       StoredFault::kOutOfOrder, 1, 0},
  };
  for (const Case& c : cases) {
    for (const bool scramble : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (scramble ? ", scrambled" : ""));
      Bytes plain(4 + 3 * stored);
      StoredClusterWriter(h, false, 0).Pack(image.cluster(), 3, plain.data());
      if (c.spoil) c.spoil(plain);
      Bytes data(plain.size());
      uint32_t key = 0x9E3779B9u;
      key = ScrambleInto(data.data(), plain.data(), 4, scramble ? key : 0);
      for (uint32_t j = 0; j < 3; ++j)
        key = ScrambleInto(data.data() + 4 + j * stored, plain.data() + 4 + j * stored, stored,
                           scramble ? key : 0);
      data.resize(data.size() - c.cut);  // sized to the byte: a read past it is caught
      StoredClusterReader reader(h, scramble, 0x9E3779B9u);
      StoredCluster cluster;
      StoredFault fault;
      const bool read = reader.Next(data.data(), data.size(), &cluster, &fault) &&
                        reader.CheckKeys(cluster, &fault);
      EXPECT_EQ(fault.kind, c.kind);
      EXPECT_EQ(read, c.kind == StoredFault::kNone);
      EXPECT_EQ(fault.record, c.record);
      EXPECT_EQ(fault.left, c.left);
      if (c.kind == StoredFault::kShortRecord) {  // what is whole is restored all the same
        EXPECT_EQ(cluster.count, c.record);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4 + c.record * stored, plain.begin()));
      }
    }
  }
}

}  // namespace
}  // namespace velk
