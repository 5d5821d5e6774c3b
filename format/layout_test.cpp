/*
 * Checks the geometry code from two sides. The first tests call MakeFreshHeader and
 * CompareRecordID8 directly on a local header or a pair of keys. The LayoutTest cases go through
 * an object instead: they attach a MemoryImage, change its header in place and watch what
 * GetIndex8 and AssignRecordCompareFunc make of it. The same calls are also made before an image
 * is attached, where an error code and one trace line are expected.
 */
#include "format/layout.h"

#include <gtest/gtest.h>

#include "store/comparator.h"
#include "support/module_test.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using testing::Key;

// One row of the table: the first three fields are what MakeFreshHeader is given, the rest what
// the header must then hold. Rows are filled by position, so moving a field here silently shifts
// the meaning of each row below.
struct FreshCase {
  uint32_t page;
  uint32_t requested;
  uint32_t data_size;
  uint32_t bits, mask, count, offset, size, record_size, per_cluster;
};

class FreshHeaderTest : public ::testing::TestWithParam<FreshCase> {};

TEST_P(FreshHeaderTest, Geometry) {
  const FreshCase& c = GetParam();
  DatabaseHeader h;
  ASSERT_TRUE(MakeFreshHeader(&h, c.page, 77, 8, c.data_size, c.requested));
  // The length is given explicitly, so the signature needs no terminating zero.
  EXPECT_EQ(std::string(h.Signature, 4), "VELK");
  EXPECT_EQ(h.Version, 0x00010000u);
  EXPECT_EQ(h.ClusterBits, c.bits);
  EXPECT_EQ(h.ClusterMask, c.mask);
  EXPECT_EQ(h.ClusterCount, c.count);
  EXPECT_EQ(h.ClustersOffset, c.offset);
  EXPECT_EQ(h.DatabaseSize, c.size);
  EXPECT_EQ(h.ClusterSize, c.page);
  // These 4 bytes come off the page before records are counted: (4096 - 4) / 32 gives 127, where
  // 4096 / 32 would give 128.
  EXPECT_EQ(h.ClusterHeaderSize, 4u);
  EXPECT_EQ(h.DatabaseType, 77u);
  EXPECT_EQ(h.RecordIDSize, 8u);
  EXPECT_EQ(h.RecordDataSize, c.data_size);
  EXPECT_EQ(h.RecordSize, c.record_size);
  EXPECT_EQ(h.RecordsPerCluster, c.per_cluster);
  EXPECT_EQ(h.Clients, 1u);
  EXPECT_EQ(h.FileFlags, 0u);
  for (uint8_t b : h.CheckSum) EXPECT_EQ(b, 0);
}

// A record is the 8-byte key, its data and 8 bytes more, so 16 bytes of data make 32. The clusters
// start at the first page boundary past the header, and the size is that offset plus count times
// page: 4096 + 2 * 4096 = 12288 for two clusters. In the 64-byte row the header takes two pages,
// giving 128 + 64 = 192, and (64 - 4) / 20 leaves room for 3 records.
INSTANTIATE_TEST_SUITE_P(Sizes, FreshHeaderTest,
                         ::testing::Values(
                             // Requests up to one page give one cluster.
                             FreshCase{4096, 0, 16, 0, 0, 1, 4096, 8192, 32, 127},
                             FreshCase{4096, 4095, 16, 0, 0, 1, 4096, 8192, 32, 127},
                             FreshCase{4096, 4096, 16, 0, 0, 1, 4096, 8192, 32, 127},
                             // Three pages round down to two clusters.
                             FreshCase{4096, 12288, 16, 1, 0x80000000u, 2, 4096, 12288, 32, 127},
                             FreshCase{4096, 0x100000, 16, 8, 0xFF000000u, 256, 4096, 257 * 4096,
                                       32, 127},
                             // A record too big for a cluster leaves it no room.
                             FreshCase{4096, 4096, 4090, 0, 0, 1, 4096, 8192, 4106, 0},
                             // A page smaller than the header still starts the clusters on a page.
                             FreshCase{64, 64, 4, 0, 0, 1, 128, 192, 20, 3}),
                         [](const ::testing::TestParamInfo<FreshCase>& info) {
                           // The test framework wants these names unique and made of letters,
                           // digits and underscores. A new row must therefore differ from the
                           // others in page, request or data size.
                           return "page" + std::to_string(info.param.page) + "_size" +
                                  std::to_string(info.param.requested) + "_data" +
                                  std::to_string(info.param.data_size);
                         });

// The version is set to a marker beforehand, so that the last check can show that a refused call
// wrote nothing to it.
TEST(FreshHeader, RefusesARecordSizeThatWrapsToZero) {
  DatabaseHeader h;
  h.Version = 0xDEAD;
  // 0xFFFFFFF0 + 8 + 8 is exactly 2^32, which is 0 in 32 bits. The next call's 0xFFFFFFF8 would
  // wrap to 8.
  EXPECT_FALSE(MakeFreshHeader(&h, 4096, 1, 8, 0xFFFFFFF0u, 4096));
  // Wrapping to a small size is as bad: the data would not fit the record.
  EXPECT_FALSE(MakeFreshHeader(&h, 4096, 1, 8, 0xFFFFFFF8u, 4096));
  // A page size of 0 would otherwise be a divisor.
  EXPECT_FALSE(MakeFreshHeader(&h, 0, 1, 8, 16, 4096));
  EXPECT_EQ(h.Version, 0xDEADu);
}

// The pairs with a top bit set in either word catch a signed comparison, which would take
// 0x80000000 for a negative number. The first two pairs catch a comparison that lets the low word
// decide before the high one.
TEST(CompareRecordID8, OrdersAsUnsigned64BitHighWordFirst) {
  struct Case {
    uint64_t a, b;
    int expected;
  } cases[] = {
      {0x0000000100000000ull, 0x00000000FFFFFFFFull, 1},
      {0x00000000FFFFFFFFull, 0x0000000100000000ull, -1},
      {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 1},
      {0x0000000200000001ull, 0x0000000200000002ull, -1},
      {0x0000000280000000ull, 0x0000000200000001ull, 1},
      {42, 42, 0},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareRecordID8(Key(c.a).data(), Key(c.b).data()), c.expected)
        << std::hex << c.a << " vs " << c.b;
  }
}

class LayoutTest : public testing::ModuleTest {};

// 0x100000 bytes in pages of 4096 are 256 clusters, hence 8 index bits: the key 0x80... gives 0x80
// = 128, and the low word has no influence, as the last two rows show.
TEST_F(LayoutTest, GetIndex8TakesTheTopBitsOfTheHighWord) {
  hOBJECT obj = NewObject();
  testing::MemoryImage image(4096, 1, 16, 0x100000);
  ASSERT_EQ(image.AttachTo(obj), 1);
  struct Case {
    uint64_t key;
    uint32_t index;
  } cases[] = {
      {0x8000000000000000ull, 128},
      {0xFFFFFFFF00000000ull, 255},
      {0x00FFFFFFFFFFFFFFull, 0},
      {0x01000000FFFFFFFFull, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(GetIndex8(obj, Key(c.key).data()), c.index);

  // This is the geometry of a single cluster. With no index bits even a key of all ones must land
  // in cluster 0.
  image.header()->ClusterBits = 0;
  image.header()->ClusterMask = 0;
  EXPECT_EQ(GetIndex8(obj, Key(0xFFFFFFFFFFFFFFFFull).data()), 0u);
}

TEST_F(LayoutTest, GetIndex8WithoutAnImage) {
  hOBJECT obj = NewObject();
  // The error travels in the same unsigned return value as an index, so a caller has to tell the
  // two apart by value.
  EXPECT_EQ(GetIndex8(obj, Key(1).data()), static_cast<uint32_t>(errNOT_INITIALIZED));
  EXPECT_EQ(CountLines("velk\tGetIndex8: database not initialized", 300), 1);
}

TEST_F(LayoutTest, AssignRecordCompareFunc) {
  hOBJECT obj = NewObject();
  EXPECT_EQ(AssignRecordCompareFunc(obj), errNOT_INITIALIZED);
  EXPECT_EQ(CountLines("velk\tAssignRecordCompareFunc: database not initialized", 300), 1);

  testing::MemoryImage image(4096, 1, 16, 4096);
  ASSERT_EQ(image.AttachTo(obj), 1);
  // Nothing here calls AssignRecordCompareFunc after the image is attached, so attaching must
  // already have chosen both functions.
  EXPECT_EQ(DataOf(obj)->pfnCompare, &CompareRecordID8);
  EXPECT_EQ(DataOf(obj)->pfnGetIndex, &GetIndex8);

  // Another size is refused and the choice made before is kept.
  image.header()->RecordIDSize = 16;
  // The refusal returns 0, not an error code; the trace line and the unchanged pointer are what
  // show it.
  EXPECT_EQ(AssignRecordCompareFunc(obj), 0);
  EXPECT_EQ(CountLines("velk\tAssignRecordCompareFunc: incompatible RecordID size (16)", 300), 1);
  EXPECT_EQ(DataOf(obj)->pfnCompare, &CompareRecordID8);
  testing::MemoryImage::Detach(obj);
}

}  // namespace
}  // namespace velk
