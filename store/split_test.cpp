/*
 * Checks how an image doubles its clusters, running against mapped regions so that the remap, the
 * journal and a second client take part. Tests open an object through the fixture, fill it with
 * records whose data is computed from their keys, grow it directly or by inserting into a full
 * cluster, and then compare three views of the result: the header fields, the keys read straight
 * from the cluster bytes, and the answers of the public record calls. Refusals are checked by
 * comparing byte snapshots taken before and after. Trace lines are cleared just before the call
 * under test, so line counts cover that call alone.
 */
#include "store/split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "format/checker.h"
#include "module/frame.h"
#include "module/methods.h"
#include "platform/crash_point.h"
#include "platform/guard.h"
#include "region/init_new.h"
#include "region/mapping.h"
#include "store/database.h"
#include "store/eviction.h"
#include "store/journal.h"
#include "store/records.h"
#include "support/child.h"
#include "support/module_test.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using testing::Key;
using testing::RunInChild;

constexpr uint32_t kDataSize = 16;  // 32-byte records: 127 to a cluster of 4096 bytes
// A cluster starts with a 4-byte record count, so 127 records take 4 + 127 * 32 = 4068 of its 4096
// bytes, and a 128th would need 4100.
constexpr uint32_t kPerCluster = 127;
constexpr uint32_t kPage = 4096;

// A key by its high and low words.
constexpr uint64_t K(uint32_t high, uint32_t low = 0) {
  // The cluster of a key is chosen by its top bits, so tests steer records with the high word and
  // use the low word to keep keys distinct: K(0x10000000, 5) is 0x1000000000000005.
  return (static_cast<uint64_t>(high) << 32) | low;
}

// Each byte is one byte of the key, lowest first, plus its index. Key 5 gives d[0] = 5, d[1] = 1
// and d[8] = 13. The first eight bytes carry the whole key, so two different keys never share the
// same data and a record returned for the wrong key shows up.
std::vector<uint8_t> DataFor(uint64_t key, uint32_t size = kDataSize) {
  std::vector<uint8_t> d(size);
  for (uint32_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>((key >> (i % 8 * 8)) + i);
  return d;
}

// Stores the data that AllFound later computes again from the key, so tests need to remember only
// keys.
tERROR Put(hOBJECT obj, uint64_t key) {
  return UpdateRecord(obj, Key(key).data(), DataFor(key).data());
}

// The keys in EnumRecords order.
std::vector<uint64_t> EnumKeys(hOBJECT obj) {
  std::vector<uint64_t> keys;
  uint8_t id[8];
  // The index runs until the first negative result, which ends the list. A failure of any other
  // kind also ends it and shows as missing keys in the comparison.
  for (tDWORD i = 0; EnumRecords(obj, i, id, nullptr) >= 0; ++i) keys.push_back(KeyOf(id));
  return keys;
}

// The keys of each cluster, read from the image itself.
std::vector<std::vector<uint64_t>> ClusterKeys(hOBJECT obj) {
  // Goes through the header and cluster bytes instead of GetRecord, so a record placed in the
  // wrong half is seen where it lies. It trusts the count in each cluster and must not be used on
  // a cluster whose count was damaged.
  DatabaseHeader* h = Data(obj)->pHeader;
  std::vector<std::vector<uint64_t>> clusters(h->ClusterCount);
  for (uint32_t c = 0; c < h->ClusterCount; ++c) {
    uint8_t* cluster = ClusterAt(h, c);
    for (uint32_t j = 0; j < RecordsInCluster(cluster); ++j)
      clusters[c].push_back(KeyOf(RecordAt(h, cluster, j)));
  }
  return clusters;
}

std::string Verify(hOBJECT obj) {
  // The checker is given the size this object has mapped, not the size the header claims.
  return testing::ImageProblem(Data(obj)->pHeader, Data(obj)->MappedSize);
}

// Copies every mapped byte, header included, so even a changed counter makes two snapshots differ.
// It has to be a copy, because the view itself goes on changing. Snapshots compare equal only if
// the mapped size is also unchanged.
std::vector<uint8_t> Snapshot(hOBJECT obj) {
  const uint8_t* view = Data(obj)->pMappingView;
  return std::vector<uint8_t>(view, view + Data(obj)->MappedSize);
}

// Every key is found with its data.
bool AllFound(hOBJECT obj, const std::vector<uint64_t>& keys) {
  std::vector<uint8_t> out(kDataSize);
  for (uint64_t k : keys)
    if (GetRecord(obj, Key(k).data(), out.data()) != errOK || out != DataFor(k)) return false;
  return true;
}

// Growth needs a real shared region: the split remaps the view.
class SplitTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // With the clock held on one day all records have the same age, which makes the order of
    // eviction depend on the keys alone.
    host().SetClockDay(20000);
  }

  // An object on a new region of `requested` bytes of clusters that may
  // grow to `limit`.
  hOBJECT Open(uint32_t requested, uint32_t limit = 0x100000, uint32_t data_size = kDataSize) {
    hOBJECT obj = MakeObject(DbPath("db" + std::to_string(++databases_)));
    EXPECT_NE(obj, nullptr);
    if (obj == nullptr) return nullptr;
    // The limit has to be set before InitNew, which creates the region with it. Raising it
    // afterwards changes what the object allows but not what the region can hold.
    Data(obj)->MaxDatabaseSize = limit;
    EXPECT_EQ(InitNew(obj, 1, 8, data_size, requested), errOK);
    return obj;
  }

 private:
  int databases_ = 0;
};

TEST_F(SplitTest, EveryClusterSplitsByTheNextKeyBit) {
  // Two full clusters, each splitting 64 / 63.
  std::vector<uint64_t> full;
  std::vector<std::vector<uint64_t>> full_after(4);
  // The top byte runs from 0x00 to 0x7E and from 0x80 to 0xFE, which fills both clusters with 127
  // keys each.
  for (uint32_t i = 0; i < kPerCluster; ++i) {
    for (uint32_t top : {0x00u, 0x80u}) {
      const uint64_t k = K((top + i) << 24, i);
      full.push_back(k);
      // The top two bits of the key pick the new cluster: for top 0x80 and i = 64 the byte is
      // 0xC0, and 0xC0 >> 6 = 3. Values of i from 0 to 63 go to the lower half and 64 to 126 to
      // the upper, hence 64 and 63. Keys are added in rising order, as a cluster holds them.
      full_after[(top + i) >> 6].push_back(k);
    }
  }
  // A request of 0 gives one cluster and 0x2000 gives two. The limit counts cluster bytes without
  // the header page: four clusters are 4 * 0x1000 = 0x4000, so a limit of 0x4000 still lets two
  // clusters double.
  struct Case {
    const char* what;
    uint32_t requested;
    uint32_t limit;
    std::vector<uint64_t> keys;
    uint32_t mask;
    std::vector<std::vector<uint64_t>> after;  // keys of each new cluster
  } cases[] = {
      {"one key to each half",
       0,
       0x100000,
       {K(0x10000000), K(0x90000000)},
       0x80000000u,
       {{K(0x10000000)}, {K(0x90000000)}}},
      {"every key with the new bit clear",
       0,
       0x100000,
       {K(0x10000000), K(0x10000000, 5), K(0x7FFFFFFF, ~0u)},
       0x80000000u,
       {{K(0x10000000), K(0x10000000, 5), K(0x7FFFFFFF, ~0u)}, {}}},
      {"every key with the new bit set",
       0,
       0x100000,
       {K(0x80000000), K(~0u, ~0u)},
       0x80000000u,
       {{}, {K(0x80000000), K(~0u, ~0u)}}},
      {"no records", 0, 0x100000, {}, 0x80000000u, {{}, {}}},
      {"two clusters, at exactly the limit",
       0x2000,
       0x4000,
       {K(0x10000000), K(0x3FFFFFFF), K(0x40000000), K(0x7FFFFFFF), K(0x80000000), K(0xBFFFFFFF),
        K(0xC0000000), K(0xFFFFFFFF)},
       0xC0000000u,
       {{K(0x10000000), K(0x3FFFFFFF)},
        {K(0x40000000), K(0x7FFFFFFF)},
        {K(0x80000000), K(0xBFFFFFFF)},
        {K(0xC0000000), K(0xFFFFFFFF)}}},
      {"two full clusters", 0x2000, 0x100000, full, 0xC0000000u, full_after},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hOBJECT obj = Open(c.requested, c.limit);
    ASSERT_NE(obj, nullptr);
    for (uint64_t k : c.keys) ASSERT_EQ(Put(obj, k), errOK);
    // Splitting cluster i into 2i and 2i + 1 by the next bit keeps the keys in rising order across
    // clusters, so the enumeration must read the same before and after.
    const std::vector<uint64_t> before = EnumKeys(obj);
    ClearLines();

    ASSERT_EQ(ExpandDatabase(obj, kFrameView), errOK);
    const DatabaseHeader* h = Data(obj)->pHeader;
    const uint32_t count = static_cast<uint32_t>(c.after.size());
    EXPECT_EQ(h->ClusterCount, count);
    EXPECT_EQ(h->ClusterBits, count == 2 ? 1u : 2u);
    EXPECT_EQ(h->ClusterMask, c.mask);
    EXPECT_EQ(h->DatabaseSize, kPage + count * kPage);
    // The object's own mapping has to follow the header, or the new upper clusters would lie
    // outside the view.
    EXPECT_EQ(Data(obj)->MappedSize, h->DatabaseSize);
    EXPECT_EQ(ClusterKeys(obj), c.after);
    EXPECT_EQ(EnumKeys(obj), before);
    EXPECT_TRUE(AllFound(obj, c.keys));
    EXPECT_EQ(Verify(obj), "");
    EXPECT_EQ(CountLines("velk\tEnter ExpandDatabase method", 500), 1);
    EXPECT_EQ(CountLines("velk\tLeave ExpandDatabase method, ret tERROR = 0x00000000", 500), 1);
    CloseMappedFile(obj);
  }
}

TEST_F(SplitTest, AGrowthThatCannotBeHadChangesNothing) {
  // The first two cases fail on the size: 256 clusters would become 512, or 0x200000 bytes against
  // 0x100000, and four would become eight, or 0x8000 against 0x7FFF. The other two pass that check
  // and fail later, one in the remap and one in the scan of the record counts.
  struct Case {
    const char* what;
    uint32_t requested;
    uint32_t limit;        // at the creation of the region
    uint32_t limit_later;  // when growing
    bool damage;           // cluster 1 claims one record more than it holds
    tERROR result;
    const char* trace;  // at level 300; null: no trace but the entry line
  } cases[] = {
      {"256 clusters at a limit of 1 MiB", 0x100000, 0x100000, 0x100000, false, errDATABASE_FULL,
       nullptr},
      {"a limit one byte short of the doubled size", 0x4000, 0x7FFF, 0x7FFF, false,
       errDATABASE_FULL, nullptr},
      // The region holds no more than its creator allowed: the remap fails.
      {"a limit beyond the region's", 0x4000, 0x4000, 0x100000, false, errGENERIC_FAILURE,
       "velk\tExpandDatabase: RemapViewOfFile failed with errGENERIC_FAILURE"},
      {"a damaged cluster", 0x4000, 0x100000, 0x100000, true, errGENERIC_FAILURE,
       "velk\tExpandDatabase: Cluster 1 contain 128 records? (RecordsPerCluster=127)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hOBJECT obj = Open(c.requested, c.limit);
    ASSERT_NE(obj, nullptr);
    for (uint64_t k : {K(0x01000000), K(0x7F000000), K(0xFF000000)}) ASSERT_EQ(Put(obj, k), errOK);
    // The four clusters are chosen by the top two bits, so cluster 1 holds only the key
    // 0x7F000000. Its count is raised to 128, which the scan must reject before the view is
    // remapped.
    if (c.damage) RecordsInCluster(ClusterAt(Data(obj)->pHeader, 1)) = kPerCluster + 1;
    // Applied after the region exists, so in the third case the object allows more than the region
    // was created for.
    Data(obj)->MaxDatabaseSize = c.limit_later;
    const uint8_t* view = Data(obj)->pMappingView;
    const std::vector<uint8_t> before = Snapshot(obj);
    ClearLines();

    EXPECT_EQ(ExpandDatabase(obj, kFrameView), c.result);
    // The same address as well as the same bytes: a refused growth must leave pointers into the
    // view usable.
    EXPECT_EQ(Data(obj)->pMappingView, view);
    EXPECT_EQ(Snapshot(obj), before);
    EXPECT_EQ(CountLines("velk\tEnter ExpandDatabase method", 500), 1);
    EXPECT_EQ(CountLines("velk\tLeave ExpandDatabase method"), 0);
    if (c.trace == nullptr) {
      // The entry line is the only one, so a full database is reported by the result and not
      // traced as an error.
      EXPECT_EQ(lines().size(), 1u);
    } else {
      EXPECT_EQ(CountLines(c.trace, 300), 1);
    }
    CloseMappedFile(obj);
  }
}

// The missing header is noticed before the guarded body runs, so nothing tries to read an image.
TEST_F(SplitTest, WithoutAnImageNothingIsGrown) {
  hOBJECT obj = NewObject();
  EXPECT_EQ(ExpandDatabase(obj, kFrameView), errNOT_INITIALIZED);
  EXPECT_EQ(CountLines("velk\tExpandDatabase: database not initialized", 300), 1);
}

TEST_F(SplitTest, TheZeroFillFlagClearsTheGrownBytes) {
  for (const uint32_t zero_fill : {0u, 1u}) {
    SCOPED_TRACE(zero_fill);
    hOBJECT a = Open(0);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Put(a, K(0x90000000)), errOK);
    // Another object leaves bytes past the image's end.
    hOBJECT b = MakeObject(Data(a)->FileName);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(OpenMappedFile(b), errOK);
    // The second object maps one page beyond the image of header and one cluster. That page, at
    // offset 2 * kPage, is where cluster 1 will lie once the first object grows.
    ASSERT_EQ(RemapViewOfFile(b, 3 * kPage), errOK);
    std::fill(Data(b)->pMappingView + 2 * kPage, Data(b)->pMappingView + 3 * kPage, 0xA5);

    Data(a)->ZeroFill = zero_fill;
    ASSERT_EQ(ExpandDatabase(a, kFrameView), errOK);
    ASSERT_EQ(ClusterKeys(a), (std::vector<std::vector<uint64_t>>{{}, {K(0x90000000)}}));
    const uint8_t* grown = reinterpret_cast<uint8_t*>(ClusterAt(Data(a)->pHeader, 1));
    // Skips the 4-byte count and the single 32-byte record moved here, leaving 4096 - 36 = 4060
    // bytes. Without the flag the split must leave them at 0xA5; with it they must all be zero.
    const uint8_t* past_records = grown + 4 + 32;
    EXPECT_EQ(std::count(past_records, grown + kPage, zero_fill ? 0 : 0xA5),
              static_cast<long>(kPage - 36));
    CloseMappedFile(b);
    CloseMappedFile(a);
  }
}

TEST_F(SplitTest, AnInsertionIntoAFullClusterGrowsOrEvictsAsTheLimitAllows) {
  // An insertion doubles the clusters until the target has room or the limit is met. In the second
  // case the keys first differ in their fourth bit, so three splits separate nothing and the
  // fourth, to 16 clusters, does. In the last case the keys differ only in their lowest bits, so
  // both permitted doublings are spent before ten records are evicted.
  struct Case {
    const char* what;
    uint32_t limit;
    uint64_t (*key)(uint32_t i);  // keys 0 to 126 fill the one cluster; 127 is inserted
    uint32_t clusters;
    int splits;
    uint32_t discards;  // all records have the same day: the lowest keys go
  } cases[] = {
      {"one more than a cluster holds", 0x100000, [](uint32_t i) { return K(((i & 1) << 31) | i); },
       2, 1, 0},
      {"keys sharing their top three bits", 0x100000,
       [](uint32_t i) { return K(((i & 1) << 28) | i); }, 16, 4, 0},
      {"no room to grow", kPage, [](uint32_t i) { return K(i << 24); }, 1, 0, 10},
      {"room for two doublings", 4 * kPage, [](uint32_t i) { return K(0x30000000 | i); }, 4, 2, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hOBJECT obj = Open(0, c.limit);
    ASSERT_NE(obj, nullptr);
    std::vector<uint64_t> keys;
    for (uint32_t i = 0; i < kPerCluster; ++i) {
      keys.push_back(c.key(i));
      ASSERT_EQ(Put(obj, keys.back()), errOK);
    }
    ASSERT_EQ(Data(obj)->pHeader->ClusterCount, 1u);
    ClearLines();

    const uint64_t added = c.key(kPerCluster);
    EXPECT_EQ(Put(obj, added), errOK);
    EXPECT_EQ(Data(obj)->pHeader->ClusterCount, c.clusters);
    EXPECT_EQ(CountLines("velk\tExpandDatabase returned errOK (0x00000000)", 100), c.splits);
    // Counted once with the success text and once without a result: equal numbers mean no growth
    // was reported with another outcome.
    EXPECT_EQ(CountLines("velk\tExpandDatabase returned"), c.splits);
    EXPECT_EQ(CountLines(" discarded", 400), static_cast<int>(c.discards));
    std::sort(keys.begin(), keys.end());
    // The lowest keys are removed before the new key joins the list, as the new record is not
    // itself a candidate for eviction.
    keys.erase(keys.begin(), keys.begin() + c.discards);
    keys.push_back(added);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(EnumKeys(obj), keys);
    EXPECT_TRUE(AllFound(obj, keys));
    EXPECT_EQ(Verify(obj), "");
    CloseMappedFile(obj);
  }
}

TEST_F(SplitTest, ARecordLargerThanAClusterIsRefusedWithoutGrowing) {
  // This is 4077 bytes of data. With 16 bytes of record overhead and the 4-byte count it comes to
  // 4097, one more than the cluster, so RecordsPerCluster is 0. Neither growing nor evicting could
  // ever make room, and neither may be tried.
  constexpr uint32_t kHuge = kPage - 4 - 16 + 1;  // one byte too many for a cluster
  hOBJECT obj = Open(0, 0x100000, kHuge);
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(Data(obj)->pHeader->RecordsPerCluster, 0u);
  int messages = 0;
  host().AddReceiver(tavrin::kEvictionMessageClass, tavrin::kEvictionMessageId,
                     [&](hOBJECT, tDWORD, tDWORD, void*, void*, tDWORD*) {
                       ++messages;
                       return errOK;
                     });
  const std::vector<uint8_t> before = Snapshot(obj);
  ClearLines();
  EXPECT_LT(UpdateRecord(obj, Key(1).data(), DataFor(1, kHuge).data()), 0);
  EXPECT_EQ(Snapshot(obj), before);
  EXPECT_EQ(Data(obj)->pHeader->DatabaseSize, 2 * kPage);
  EXPECT_EQ(CountLines("ExpandDatabase"), 0);
  EXPECT_EQ(messages, 0);
  EXPECT_EQ(EnumRecords(obj, 0, nullptr, nullptr), errRECORD_NOT_FOUND);
}

TEST_F(SplitTest, AfterClearDatabaseTheSplitShrinksTheImageAndWritesBothCounts) {
  struct Case {
    const char* what;
    std::vector<uint64_t> keys;
    std::vector<std::vector<uint64_t>> after;
  } cases[] = {
      {"every key below the new bit",
       {K(0x10000000), K(0x20000000), K(0x7FFFFFFF)},
       {{K(0x10000000), K(0x20000000), K(0x7FFFFFFF)}, {}}},
      {"keys on both sides",
       {K(0x10000000), K(0x90000000), K(0xA0000000)},
       {{K(0x10000000)}, {K(0x90000000), K(0xA0000000)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hOBJECT obj = Open(0x100000);
    ASSERT_NE(obj, nullptr);
    // Records that ClearDatabase leaves behind in the bytes, two of them in
    // what becomes cluster 1 again.
    const std::vector<uint64_t> stale = {K(0x00000001, 7), K(0x01000000, 7), K(0x01000001, 7),
                                         K(0x80000000, 7), K(0xFF000000, 7)};
    for (uint64_t k : stale) ASSERT_EQ(Put(obj, k), errOK);
    ASSERT_EQ(ClearDatabase(obj), errOK);
    // Clearing keeps the size of 257 pages while the image goes back to a single cluster. The
    // split then computes 3 pages, so the image becomes smaller although its clusters double.
    ASSERT_EQ(Data(obj)->pHeader->DatabaseSize, kPage + 256 * kPage);
    for (uint64_t k : c.keys) ASSERT_EQ(Put(obj, k), errOK);

    ASSERT_EQ(ExpandDatabase(obj, kFrameView), errOK);
    const DatabaseHeader* h = Data(obj)->pHeader;
    EXPECT_EQ(h->ClusterCount, 2u);
    EXPECT_EQ(h->DatabaseSize, 3 * kPage);
    EXPECT_EQ(Data(obj)->MappedSize, 3 * kPage);
    // In the first case cluster 1 receives no keys, yet its old bytes still hold a count of two
    // from the stale records. Unless the split writes the zero, those records would come back.
    EXPECT_EQ(ClusterKeys(obj), c.after);
    EXPECT_EQ(EnumKeys(obj), c.keys);
    for (uint64_t k : stale) EXPECT_EQ(GetRecord(obj, Key(k).data(), nullptr), errRECORD_NOT_FOUND);
    EXPECT_EQ(Verify(obj), "");
    CloseMappedFile(obj);
  }
}

TEST_F(SplitTest, AnotherProcessFollowsTheGrowthAtItsNextCall) {
  hOBJECT a = Open(0);
  ASSERT_NE(a, nullptr);
  const std::string path(Data(a)->FileName);
  // Odd multiples of a large odd number: distinct keys spread over the key
  // space.
  std::vector<uint64_t> keys;
  // Multiplying by an odd number is reversible modulo 2^64, so the 600 products are distinct even
  // where they wrap.
  for (uint64_t i = 1; i <= 600; ++i) keys.push_back(i * 0x9E3779B97F4A7C15ull);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Put(a, keys[i]), errOK);
  const uint32_t mapped = Data(a)->MappedSize;

  // The child's exit code names the step that failed. Four clusters hold 4 * 127 = 508 records,
  // fewer than 600, so at least eight are needed.
  ASSERT_EQ(RunInChild([&] {
              hOBJECT b = MakeObject(path);
              if (b == nullptr || InitNew(b, 1, 8, kDataSize, 0) != errOK) return 1;
              if (Data(b)->pHeader->Clients != 2) return 2;
              for (size_t i = 10; i < keys.size(); ++i)
                if (Put(b, keys[i]) != errOK) return 3;
              if (Data(b)->pHeader->ClusterCount < 8) return 4;
              CloseMappedFile(b);
              return 0;
            }),
            0);
  // The first object has made no call since the child grew the image, so its view is still the old
  // size. The lookups that follow must remap it before they can reach the new clusters.
  EXPECT_EQ(Data(a)->MappedSize, mapped);
  EXPECT_TRUE(AllFound(a, keys));
  EXPECT_EQ(Data(a)->MappedSize, Data(a)->pHeader->DatabaseSize);
  EXPECT_GT(Data(a)->MappedSize, mapped);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(EnumKeys(a), keys);
  EXPECT_EQ(Verify(a), "");
}

// A client that allows more than the region's creator did cannot grow the
// region past its end: its growth fails in the remap, and that failure is
// the insertion's result, with nothing evicted and the image as it was.
TEST_F(SplitTest, AClientWithALargerLimitThanTheRegionFailsInTheRemap) {
  // The creator's limit of one page leaves the region no room for a second cluster, whatever a
  // later client allows.
  hOBJECT creator = Open(0, kPage);
  ASSERT_NE(creator, nullptr);
  hOBJECT wide = MakeObject(Data(creator)->FileName);
  ASSERT_NE(wide, nullptr);
  Data(wide)->MaxDatabaseSize = 0x100000;
  ASSERT_EQ(InitNew(wide, 1, 8, kDataSize, 0), errOK);
  std::vector<uint64_t> keys;
  for (uint32_t i = 0; i < kPerCluster; ++i) {
    keys.push_back(K(i << 24));
    ASSERT_EQ(Put(wide, keys.back()), errOK) << i;
  }
  int messages = 0;
  host().AddReceiver(tavrin::kEvictionMessageClass, tavrin::kEvictionMessageId,
                     [&](hOBJECT, tDWORD, tDWORD, void*, void*, tDWORD*) {
                       ++messages;
                       return errOK;
                     });
  const uint8_t* view = Data(wide)->pMappingView;
  const std::vector<uint8_t> before = Snapshot(wide);
  ClearLines();

  // The one cluster is full, and the wide client's own limit permits growth, so it tries the remap
  // instead of evicting.
  EXPECT_EQ(Put(wide, K(0x7F800000)), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tExpandDatabase: RemapViewOfFile failed with errGENERIC_FAILURE", 300),
            1);
  EXPECT_EQ(CountLines(" discarded"), 0);
  EXPECT_EQ(messages, 0);
  EXPECT_EQ(Data(wide)->pMappingView, view);
  EXPECT_EQ(Data(wide)->MappedSize, 2 * kPage);
  EXPECT_EQ(Snapshot(wide), before);
  EXPECT_EQ(Verify(wide), "");
  // Both clients go on with the image as it was.
  EXPECT_TRUE(AllFound(wide, keys));
  EXPECT_TRUE(AllFound(creator, keys));
  // The same insertion by the creator finds its own limit reached, which counts as a full
  // database, so ten records are evicted and the key is stored.
  EXPECT_EQ(Put(creator, K(0x7F800000)), errOK);
  EXPECT_EQ(CountLines(" discarded", 400), 10);
  CloseMappedFile(wide);
  CloseMappedFile(creator);
}

// A fault inside a growth is ExpandDatabase's own: it is traced under its
// name and becomes its result. A fault before the split leaves the image as
// it was; one inside it has the split finished from the journal, and the
// thread is inside no operation afterwards.
TEST_F(SplitTest, AFaultInsideTheGrowthIsHandledByExpandDatabase) {
  // Only the remap is replaced; the follow function is the real one, since the recovery after the
  // fault is given this same view control.
  static const ViewControl kFaultingRemap = {
      [](hOBJECT, uint32_t) -> tERROR { platform::RaiseFault(platform::kAccessViolation); },
      kFrameView.follow};
  struct Case {
    const char* what;
    const ViewControl* view;
    const char* fault_at;  // the kill point whose first pass faults; null: none
    uint32_t clusters_after;
  } cases[] = {
      {"in the remap", &kFaultingRemap, nullptr, 1},
      {"inside the split", &kFrameView, "split.step", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hOBJECT obj = Open(0);
    ASSERT_NE(obj, nullptr);
    const std::vector<uint64_t> keys = {K(0x10000000), K(0x90000000)};
    for (uint64_t k : keys) ASSERT_EQ(Put(obj, k), errOK);
    const std::vector<uint8_t> before = Snapshot(obj);
    ClearLines();
    if (c.fault_at != nullptr)
      platform::SetCrashPointHook(
          [](const char* name, void* context) {
            if (std::strcmp(name, static_cast<const char*>(context)) != 0) return;
            // The hook removes itself before raising the fault, so finishing the split from the
            // journal cannot fault again at the same point.
            platform::SetCrashPointHook(nullptr, nullptr);
            platform::RaiseFault(platform::kAccessViolation);
          },
          const_cast<char*>(c.fault_at));

    tERROR result = errOK;
    // The outer guard stands for the method's: it must not see the fault.
    const uint32_t outer = platform::Guarded([&] { result = ExpandDatabase(obj, *c.view); });
    // Clears the hook even if the named point was never reached, so it cannot fire in a later case
    // or test.
    platform::SetCrashPointHook(nullptr, nullptr);
    EXPECT_EQ(outer, platform::kNoFault);
    EXPECT_EQ(result, errGENERIC_FAILURE);
    EXPECT_EQ(CountLines("velk\tExpandDatabase: exception handled 0xC0000005", 300), 1);
    EXPECT_EQ(CountLines("velk\tLeave ExpandDatabase method"), 0);
    // Both traces of an open operation must be gone: the mark in the shared image, which other
    // clients would see, and this thread's own state, which would affect its next call.
    EXPECT_FALSE(JournalMarked(Data(obj)->pHeader));
    EXPECT_FALSE(JournalOpenOnThisThread());
    EXPECT_EQ(Data(obj)->pHeader->ClusterCount, c.clusters_after);
    if (c.fault_at == nullptr) {
      // Compared only for the fault in the remap, which comes before any write. After the finished
      // split the image has two clusters and is larger.
      EXPECT_EQ(Snapshot(obj), before);
    }
    EXPECT_EQ(Verify(obj), "");
    EXPECT_TRUE(AllFound(obj, keys));
    CloseMappedFile(obj);
  }
}

}  // namespace
}  // namespace velk
