/*
 * Runs the record methods through their public entry points on an image held in the test's own
 * memory, then reads that image directly to see what each call changed. The fixture attaches one
 * object to a fresh image per test; Put stores data derived from the key, Find and EnumKeys look
 * the records up again, and Snapshot shows whether a refused call left the bytes alone. Tests that
 * need another image detach the fixture's first and attach it again at the end. The later tests
 * add a second object, a foreign lock holder, damaged headers and unreadable caller memory.
 */
#include "store/records.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "module/methods.h"
#include "store/database.h"
#include "support/lock_holder.h"
#include "support/module_test.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using testing::Key;
using testing::MemoryImage;

constexpr uint32_t kDataSize = 16;

// A database of 16-byte records in the test's memory: 256 clusters of 127.
class RecordsTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    obj_ = NewObject();
    // 0x100000 / 4096 is 256 clusters, hence 8 cluster bits: the top byte of a key is its cluster
    // number. The tests choose their keys by this.
    image_ = std::make_unique<MemoryImage>(4096, 5, kDataSize, 0x100000);
    ASSERT_EQ(image_->AttachTo(obj_), 1);
    // Set before a test makes its first record call, because an object keeps the day it has read
    // and does not ask the clock on each call.
    host().SetClockDay(20000);
  }
  void TearDown() override {
    // The object must let go of the image while image_ still exists. A test that has already
    // detached it comes through here a second time.
    MemoryImage::Detach(obj_);
    ModuleTest::TearDown();
  }

  // Byte i is the low byte of key * 31 + i: key 7 gives 217, 218 and so on up to 232. Keys with
  // the same low byte therefore share their data.
  static std::vector<uint8_t> DataFor(uint64_t key) {
    std::vector<uint8_t> d(kDataSize);
    for (uint32_t i = 0; i < kDataSize; ++i) d[i] = static_cast<uint8_t>(key * 31 + i);
    return d;
  }
  // Both temporaries live until the call returns, so the pointers passed to UpdateRecord stay
  // valid throughout it.
  tERROR Put(uint64_t key) { return UpdateRecord(obj_, Key(key).data(), DataFor(key).data()); }

  // The stored record of a key, or null.
  uint8_t* Find(uint64_t key) {
    // Reads the image without GetRecord, so looking counts no hit and stamps no day. The pointer
    // returned goes stale once an insertion or deletion shifts the records of its cluster.
    DatabaseHeader* h = image_->header();
    for (uint32_t c = 0; c < h->ClusterCount; ++c) {
      uint8_t* cluster = ClusterAt(h, c);
      for (uint32_t j = 0; j < RecordsInCluster(cluster); ++j)
        if (KeyOf(RecordAt(h, cluster, j)) == key) return RecordAt(h, cluster, j);
    }
    return nullptr;
  }
  std::vector<uint64_t> EnumKeys() {
    std::vector<uint64_t> keys;
    uint8_t id[8];
    // Any negative result ends the list, a failure as well as the end of the records, so a refused
    // enumeration shows up as missing keys.
    for (tDWORD i = 0; EnumRecords(obj_, i, id, nullptr) >= 0; ++i) keys.push_back(KeyOf(id));
    return keys;
  }
  // Copies the full capacity, header and unused slots included, so equal snapshots mean that no
  // byte of the image differs.
  std::vector<uint8_t> Snapshot() {
    return std::vector<uint8_t>(image_->bytes(), image_->bytes() + image_->capacity());
  }

  hOBJECT obj_ = nullptr;
  std::unique_ptr<MemoryImage> image_;
};

TEST_F(RecordsTest, HitCountAndDayFollowReadsAndWrites) {
  EXPECT_EQ(Put(7), errOK);
  uint8_t* rec = Find(7);
  ASSERT_NE(rec, nullptr);
  // An insertion counts as the first hit: the record starts at 1, not at 0.
  EXPECT_EQ(GetHitCount(image_->header(), rec), 1u);
  EXPECT_EQ(GetLastAccessDay(image_->header(), rec), 20000u);

  // An update writes the record where it lies, so rec still points at it for the checks that
  // follow.
  EXPECT_EQ(Put(7), warnRECORD_UPDATED);
  EXPECT_EQ(GetHitCount(image_->header(), rec), 2u);

  std::vector<uint8_t> out(kDataSize);
  EXPECT_EQ(GetRecord(obj_, Key(7).data(), out.data()), errOK);
  EXPECT_EQ(out, DataFor(7));
  EXPECT_EQ(GetHitCount(image_->header(), rec), 3u);

  // A read without a buffer still counts and stamps.
  SetLastAccessDay(image_->header(), rec, 1);
  EXPECT_EQ(GetRecord(obj_, Key(7).data(), nullptr), errOK);
  EXPECT_EQ(GetHitCount(image_->header(), rec), 4u);
  EXPECT_EQ(GetLastAccessDay(image_->header(), rec), 20000u);

  EXPECT_EQ(CountLines("velk\tUpdateRecord 0000000000000007 - added", 600), 1);
  EXPECT_EQ(CountLines("velk\tUpdateRecord 0000000000000007 - updated", 600), 1);
  EXPECT_EQ(CountLines("velk\tUpdateRecord 0000000000000007", 500), 2);
}

TEST_F(RecordsTest, UpdateReplacesTheDataInPlace) {
  ASSERT_EQ(Put(9), errOK);
  // DataFor(9) begins with 23 (279 modulo 256), so a byte left over from the first write would
  // differ from 0xAB.
  std::vector<uint8_t> other(kDataSize, 0xAB);
  EXPECT_EQ(UpdateRecord(obj_, Key(9).data(), other.data()), warnRECORD_UPDATED);
  std::vector<uint8_t> out(kDataSize);
  EXPECT_EQ(GetRecord(obj_, Key(9).data(), out.data()), errOK);
  EXPECT_EQ(out, other);
  // A second record under the same key would make this 2.
  EXPECT_EQ(EnumKeys().size(), 1u);
}

TEST_F(RecordsTest, MissingRecords) {
  ASSERT_EQ(Put(1), errOK);
  // Key 2 falls in cluster 0 beside key 1, so the search has a record to compare with and does not
  // end on an empty cluster.
  EXPECT_EQ(GetRecord(obj_, Key(2).data(), nullptr), errRECORD_NOT_FOUND);
  EXPECT_EQ(CountLines("velk\tGetRecord: record not found", 600), 1);
  EXPECT_EQ(DeleteRecord(obj_, Key(2).data()), errRECORD_NOT_FOUND);
  EXPECT_EQ(CountLines("velk\tDeleteRecord 0000000000000002 - not found", 400), 1);
  // With one record stored, index 1 is the first past the end. Both output pointers may be null.
  EXPECT_EQ(EnumRecords(obj_, 1, nullptr, nullptr), errRECORD_NOT_FOUND);
  EXPECT_EQ(CountLines("velk\tEnumRecords: record not found", 600), 1);
}

TEST_F(RecordsTest, EnumListsEveryRecordInAscendingOrderAcrossClusters) {
  // The fixed seed gives the same keys on each run.
  std::mt19937_64 rng(1234);
  std::vector<uint64_t> keys;
  while (keys.size() < 600) {
    const uint64_t k = rng();
    // Stay below the capacity of the key's cluster.
    if (RecordsInCluster(ClusterAt(image_->header(), static_cast<uint32_t>(k >> 56))) >= 100)
      continue;
    // A repeated key would return warnRECORD_UPDATED instead of errOK, and would stand twice in
    // the expected list.
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
    ASSERT_EQ(Put(k), errOK);
    keys.push_back(k);
  }
  // Keys whose high words tie, and the ends of the key space.
  for (uint64_t k : {0x0000000100000000ull, 0x00000000FFFFFFFFull, 0ull, ~0ull}) {
    // The first three fall in cluster 0 and the last in cluster 255. Ordering by the low word
    // first would put 0x0000000100000000 before 0x00000000FFFFFFFF.
    ASSERT_EQ(Put(k), errOK);
    keys.push_back(k);
  }
  // Plain numeric order is the expected one: clusters follow the top bits of the key and records
  // are sorted within each, so walking the clusters in turn yields ascending keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(EnumKeys(), keys);

  // Every data block comes back with its key, and enumerating touches nothing.
  uint8_t id[8];
  std::vector<uint8_t> data(kDataSize);
  ASSERT_EQ(EnumRecords(obj_, 17, id, data.data()), errOK);
  EXPECT_EQ(data, DataFor(KeyOf(id)));
  // The 1 comes from the insertion alone; a hit counted by EnumRecords would make it at least 2.
  EXPECT_EQ(GetHitCount(image_->header(), Find(KeyOf(id))), 1u);
  // There are 604 keys, so 604 is the first index without a record.
  EXPECT_EQ(EnumRecords(obj_, static_cast<tDWORD>(keys.size()), id, nullptr), errRECORD_NOT_FOUND);
}

TEST_F(RecordsTest, DeleteKeepsTheRestInOrder) {
  // All in cluster 0, so the moves are visible.
  for (uint64_t k : {5, 1, 4, 2, 3}) ASSERT_EQ(Put(k), errOK);
  // The cluster holds 1 to 5 in order, and 3 lies in the middle: 4 and 5 each move down one slot.
  EXPECT_EQ(DeleteRecord(obj_, Key(3).data()), errOK);
  EXPECT_EQ(CountLines("velk\tDeleteRecord 0000000000000003 - deleted", 500), 1);
  EXPECT_EQ(EnumKeys(), (std::vector<uint64_t>{1, 2, 4, 5}));
  // Key 5 is the last record, so nothing has to move. Key 1, deleted next, is the first, and both
  // remaining records move.
  EXPECT_EQ(DeleteRecord(obj_, Key(5).data()), errOK);
  EXPECT_EQ(DeleteRecord(obj_, Key(1).data()), errOK);
  EXPECT_EQ(EnumKeys(), (std::vector<uint64_t>{2, 4}));
  // Key 4 has been moved twice by now; its data must have travelled with it.
  std::vector<uint8_t> out(kDataSize);
  EXPECT_EQ(GetRecord(obj_, Key(4).data(), out.data()), errOK);
  EXPECT_EQ(out, DataFor(4));
  EXPECT_EQ(DeleteRecord(obj_, Key(2).data()), errOK);
  EXPECT_EQ(DeleteRecord(obj_, Key(4).data()), errOK);
  EXPECT_EQ(RecordsInCluster(ClusterAt(image_->header(), 0)), 0u);
}

TEST_F(RecordsTest, GetDBInfoReportsToTheGivenPointers) {
  tDWORD type = 0, id_size = 0, data_size = 0;
  EXPECT_EQ(GetDBInfo(obj_, &type, &id_size, &data_size), errOK);
  EXPECT_EQ(type, 5u);
  EXPECT_EQ(id_size, 8u);
  EXPECT_EQ(data_size, kDataSize);
  // Reset, so that the value left by the first call cannot satisfy the next check.
  data_size = 0;
  EXPECT_EQ(GetDBInfo(obj_, nullptr, nullptr, &data_size), errOK);
  EXPECT_EQ(data_size, kDataSize);
  EXPECT_EQ(GetDBInfo(obj_, nullptr, nullptr, nullptr), errOK);
}

TEST_F(RecordsTest, ClearDatabaseEmptiesItAndKeepsTheSize) {
  // One key each in clusters 0, 128 and 255, so emptying the first cluster alone would not hide
  // the others unless the cluster count dropped too.
  for (uint64_t k : {1ull, 0x8000000000000000ull, 0xFF00000000000000ull}) ASSERT_EQ(Put(k), errOK);
  const uint32_t size = image_->header()->DatabaseSize;
  EXPECT_EQ(ClearDatabase(obj_), errOK);
  EXPECT_EQ(image_->header()->ClusterCount, 1u);
  EXPECT_EQ(image_->header()->ClusterBits, 0u);
  EXPECT_EQ(image_->header()->ClusterMask, 0u);
  EXPECT_EQ(image_->header()->DatabaseSize, size);
  EXPECT_EQ(EnumRecords(obj_, 0, nullptr, nullptr), errRECORD_NOT_FOUND);
  // With no cluster bits left this key is looked up in cluster 0, not in cluster 128 where it was
  // stored.
  EXPECT_EQ(GetRecord(obj_, Key(0x8000000000000000ull).data(), nullptr), errRECORD_NOT_FOUND);
  tDWORD data_size = 0;
  EXPECT_EQ(GetDBInfo(obj_, nullptr, nullptr, &data_size), errOK);
  EXPECT_EQ(data_size, kDataSize);
  // The one cluster left takes records again; every key now lies in it.
  EXPECT_EQ(Put(0xFF00000000000000ull), errOK);
  EXPECT_EQ(Put(2), errOK);
  EXPECT_EQ(EnumKeys(), (std::vector<uint64_t>{2, 0xFF00000000000000ull}));
}

TEST_F(RecordsTest, EveryMethodNeedsAnImage) {
  MemoryImage::Detach(obj_);
  uint8_t buf[kDataSize] = {};
  struct Case {
    const char* message;
    std::function<tERROR()> call;
  } cases[] = {
      {"velk\tGetRecord: database not initialized",
       [&] { return GetRecord(obj_, Key(1).data(), buf); }},
      {"velk\tUpdateRecord: database not initialized",
       [&] { return UpdateRecord(obj_, Key(1).data(), buf); }},
      {"velk\tDeleteRecord: database not initialized",
       [&] { return DeleteRecord(obj_, Key(1).data()); }},
      {"velk\tGetDBInfo: database not initialized",
       [&] { return GetDBInfo(obj_, nullptr, nullptr, nullptr); }},
      {"velk\tClearDatabase: database not initialized", [&] { return ClearDatabase(obj_); }},
      {"velk\tEnumRecords: database not initialized",
       [&] { return EnumRecords(obj_, 0, nullptr, nullptr); }},
  };
  // The lines are not cleared between the calls; a count of 1 still holds because each message
  // names its own method.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), errNOT_INITIALIZED) << c.message;
    EXPECT_EQ(CountLines(c.message, 300), 1) << c.message;
  }
}

TEST_F(RecordsTest, ARecordThatFitsNoClusterIsRefused) {
  MemoryImage::Detach(obj_);
  // Data and RecordID alone take 4098 bytes, more than the 4096 of a cluster, so the header's
  // RecordsPerCluster comes out as 0.
  MemoryImage big(4096, 5, 4090, 4096);
  ASSERT_EQ(big.AttachTo(obj_), 1);
  ASSERT_EQ(big.header()->RecordsPerCluster, 0u);
  std::vector<uint8_t> data(4090, 1);
  // Copied by hand, since Snapshot reads the fixture's image and not this one.
  const std::vector<uint8_t> before(big.bytes(), big.bytes() + big.capacity());
  EXPECT_EQ(UpdateRecord(obj_, Key(1).data(), data.data()), errGENERIC_FAILURE);
  EXPECT_EQ(std::vector<uint8_t>(big.bytes(), big.bytes() + big.capacity()), before);
  // An empty cluster is sound even with a capacity of 0, so the walk reaches the end and reports
  // no record instead of a failure.
  EXPECT_EQ(EnumRecords(obj_, 0, nullptr, nullptr), errRECORD_NOT_FOUND);
  // big is destroyed when the test returns, so the object must leave it before then.
  MemoryImage::Detach(obj_);
  ASSERT_EQ(image_->AttachTo(obj_), 1);
}

TEST_F(RecordsTest, ADamagedClusterIsNeitherSearchedNorWritten) {
  ASSERT_EQ(Put(1), errOK);
  DatabaseHeader* h = image_->header();
  // One more than fits: 128 where the capacity is 127. The snapshot is taken after this write, so
  // that it compares the calls' effects alone.
  RecordsInCluster(ClusterAt(h, 0)) = h->RecordsPerCluster + 1;
  const std::vector<uint8_t> before = Snapshot();
  EXPECT_EQ(GetRecord(obj_, Key(1).data(), nullptr), errGENERIC_FAILURE);
  EXPECT_EQ(UpdateRecord(obj_, Key(2).data(), DataFor(2).data()), errGENERIC_FAILURE);
  EXPECT_EQ(DeleteRecord(obj_, Key(1).data()), errGENERIC_FAILURE);
  EXPECT_EQ(EnumRecords(obj_, 0, nullptr, nullptr), errGENERIC_FAILURE);
  EXPECT_EQ(Snapshot(), before);
  // The text leaves out the method name and so matches the line of each of the four refused calls.
  EXPECT_EQ(CountLines("Cluster 0 contain 128 records? (RecordsPerCluster=127)", 300), 4);
  // Other clusters are still served.
  EXPECT_EQ(Put(0x8000000000000000ull), errOK);
}

TEST_F(RecordsTest, AHeaderThatPointsOutsideTheViewIsRefused) {
  image_->header()->ClusterCount = 512;  // claims more clusters than are mapped
  image_->header()->ClusterBits = 9;
  image_->header()->ClusterMask = 0xFF800000u;
  // The mask keeps the top 9 bits of the high word, and for this key they are all set: the index
  // is 511.
  EXPECT_EQ(Put(0xFFFFFFFFFFFFFFFFull), errGENERIC_FAILURE);
  // The walk starts at cluster 0 and passes the 256 mapped clusters, all empty, before it meets
  // the first one outside.
  EXPECT_EQ(EnumRecords(obj_, 0, nullptr, nullptr), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tUpdateRecord: cluster 511 lies outside the image", 300), 1);
  EXPECT_EQ(CountLines("velk\tEnumRecords: cluster 256 lies outside the image", 300), 1);
}

// True when another thread can take the database lock at once, that is when
// no call left it held.
bool LockIsFree(tavrin::Host& host) {
  bool free = false;
  // The attempt needs a thread of its own: the thread that holds the mutex can take it again, so
  // asking from the test's thread would not show a lock left behind. Lock(0) does not wait.
  std::thread t([&] {
    tavrin::Mutex m(host, "VELKv2");
    free = m.Lock(0) >= 0;
    if (free) m.Release();
  });
  // Joined before free is read, as the other thread writes it.
  t.join();
  return free;
}

TEST_F(RecordsTest, FaultsOnCallerPointersAreCaughtAndReleaseTheLock) {
  ASSERT_EQ(Put(1), errOK);
  // A small address that is not null, so it passes the null checks and faults when it is first
  // used.
  auto* bad = reinterpret_cast<uint8_t*>(uintptr_t{16});
  struct Case {
    const char* message;
    std::function<tERROR()> call;
  } cases[] = {
      {"velk\tGetRecord: exception handled 0xC0000005",
       [&] { return GetRecord(obj_, Key(1).data(), bad); }},
      {"velk\tGetRecord: exception handled 0xC0000005",
       [&] { return GetRecord(obj_, bad, nullptr); }},
      {"velk\tUpdateRecord: exception handled 0xC0000005",
       [&] { return UpdateRecord(obj_, Key(2).data(), nullptr); }},
      {"velk\tUpdateRecord: exception handled 0xC0000005",
       [&] { return UpdateRecord(obj_, Key(1).data(), bad); }},
      {"velk\tDeleteRecord: exception handled 0xC0000005", [&] { return DeleteRecord(obj_, bad); }},
      {"velk\tGetDBInfo: exception handled 0xC0000005",
       [&] { return GetDBInfo(obj_, reinterpret_cast<tDWORD*>(bad), nullptr, nullptr); }},
      {"velk\tEnumRecords: exception handled 0xC0000005",
       [&] { return EnumRecords(obj_, 0, bad, nullptr); }},
  };
  const std::vector<uint8_t> before = Snapshot();
  for (const Case& c : cases) {
    // Several cases expect the same message, so the count of 1 needs a clean start for each.
    ClearLines();
    EXPECT_EQ(c.call(), errGENERIC_FAILURE) << c.message;
    EXPECT_EQ(CountLines(c.message, 300), 1) << c.message;
    EXPECT_TRUE(LockIsFree(host())) << c.message;
  }
  // No failed call changed the image: no half-made record of key 2, no hit
  // counted for a read that did not deliver.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(GetRecord(obj_, Key(1).data(), nullptr), errOK);
}

TEST_F(RecordsTest, TheHolderOfTheLockMayCallIn) {
  tavrin::Mutex held(host(), "VELKv2");
  // Taken on the test's own thread, so the lock that each method takes inside is a nested one and
  // succeeds at once.
  ASSERT_GE(held.Lock(0), 0);
  EXPECT_EQ(Put(3), errOK);
  EXPECT_EQ(GetRecord(obj_, Key(3).data(), nullptr), errOK);
  EXPECT_FALSE(LockIsFree(host()));  // still ours
  held.Release();
  EXPECT_TRUE(LockIsFree(host()));
}

TEST_F(RecordsTest, ALockHeldElsewhereTimesOutWithoutTouchingTheImage) {
  ASSERT_EQ(Put(1), errOK);
  testing::LockHolder holder(host(), "VELKv2", -1);
  // Without this wait the calls below could run before the other side has the lock, and succeed.
  ASSERT_TRUE(holder.WaitUntilLocked());
  const std::vector<uint8_t> before = Snapshot();
  uint8_t buf[kDataSize] = {};
  // The elements of a braced list are evaluated in order, so the six calls run one after another.
  // GetDBInfo, which writes nothing, needs the lock as well.
  const tERROR results[] = {
      GetRecord(obj_, Key(1).data(), buf),
      UpdateRecord(obj_, Key(2).data(), buf),
      DeleteRecord(obj_, Key(1).data()),
      GetDBInfo(obj_, nullptr, nullptr, nullptr),
      ClearDatabase(obj_),
      EnumRecords(obj_, 0, nullptr, nullptr),
  };
  for (tERROR r : results) EXPECT_LT(r, 0);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(CountLines("velk\tSyncronisation failed with ", 300), 6);
  holder.Kill();
}

TEST_F(RecordsTest, ALockAbandonedByAKilledProcessIsTakenWithAWarning) {
  ASSERT_EQ(Put(1), errOK);
  {
    testing::LockHolder holder(host(), "VELKv2", -1);
    ASSERT_TRUE(holder.WaitUntilLocked());
    // Killed while it still holds the lock, which leaves the mutex without a living owner.
    holder.Kill();
  }
  std::vector<uint8_t> out(kDataSize);
  // The lock's result enters the body as start and comes back on success, so the caller sees the
  // warning together with the data.
  const tERROR first = GetRecord(obj_, Key(1).data(), out.data());
  EXPECT_GT(first, 0);  // success, with the host's warning passed on
  EXPECT_EQ(first, warnMUTEX_OWNER_DIED);
  EXPECT_EQ(out, DataFor(1));
  // The first call released the mutex normally, so the warning does not come again.
  EXPECT_EQ(GetRecord(obj_, Key(1).data(), nullptr), errOK);
  EXPECT_TRUE(LockIsFree(host()));
}

TEST_F(RecordsTest, StampsTheCachedDayWhenTheClockFails) {
  // Replaces the fixture's day in time, since no call of this object has read the clock yet.
  host().SetClockDay(300);
  ASSERT_EQ(Put(1), errOK);  // first call of the object: refreshes to 300
  host().SetClockDay(400);
  // Calls 2 to 256 use the cached day; then the 257th refresh fails.
  for (int i = 0; i < 255; ++i) ASSERT_EQ(GetRecord(obj_, Key(1).data(), nullptr), errOK);
  // Put(1) and the 255 reads make 256 calls, so the next one is the first to ask the clock again.
  host().FailNow(errGENERIC_FAILURE, 1);
  ASSERT_EQ(Put(2), errOK);
  EXPECT_EQ(CountLines("velk\tNow() failed with errGENERIC_FAILURE (0x80000040)", 300), 1);
  // 300 is the day cached before the failure. The clock's 400 was never read, and a day of 0 would
  // mean that the fallback was missed.
  EXPECT_EQ(GetLastAccessDay(image_->header(), Find(2)), 300u);
}

TEST_F(RecordsTest, Level600LinesAreNotFormattedBelowTheThreshold) {
  ASSERT_EQ(Put(1), errOK);
  host().SetTraceLevel(300);
  // Read after the threshold drops, so the lines of the Put above are not part of the comparison.
  const uint64_t before = host().stats().lines_formatted;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(GetRecord(obj_, Key(1).data(), nullptr), errOK);
  EXPECT_EQ(host().stats().lines_formatted, before);
}

// EnumRecords finds an index from where the object's last call found its
// record while nothing has moved; whatever another object does between the
// calls, every answer is that of the plain walk from the first cluster.
TEST_F(RecordsTest, EnumFromItsCursorAnswersAsTheWalkFromTheFirstCluster) {
  // Two objects on one path: the walker keeps a cursor of its own, while the changer alters the
  // records without touching that cursor.
  hOBJECT walker = MakeObject(DbPath());
  hOBJECT changer = MakeObject(DbPath());
  ASSERT_NE(walker, nullptr);
  ASSERT_NE(changer, nullptr);
  ASSERT_EQ(InitNew(walker, 5, 8, kDataSize, 0x10000), errOK);
  ASSERT_EQ(InitNew(changer, 5, 8, kDataSize, 0x10000), errOK);
  DatabaseHeader* shared = Data(walker)->pHeader;

  // The walk from the first cluster, read from the image itself.
  auto plain = [&](uint32_t index, uint64_t* key) {
    // Fetched on each call, in case the walker's view has moved since the last one.
    DatabaseHeader* h = Data(walker)->pHeader;
    for (uint32_t c = 0; c < h->ClusterCount; ++c) {
      uint8_t* cluster = ClusterAt(h, c);
      if (index < RecordsInCluster(cluster)) {
        *key = KeyOf(RecordAt(h, cluster, index));
        return true;
      }
      index -= RecordsInCluster(cluster);
    }
    return false;
  };
  std::mt19937_64 rng(77);
  // Keys likely to be stored, used to pick victims. It may hold a key twice or one that is gone,
  // which does no harm: the expected answers are read from the image, and the results of the
  // deletions are ignored.
  std::vector<uint64_t> live;
  uint32_t index = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t what = rng() % 100;
    if (what < 8) {
      // The shift by 0 to 7 bits favours small keys, so the low clusters fill faster than the high
      // ones and the counts the walk adds up are uneven.
      const uint64_t k = rng() >> (rng() % 8);
      if (UpdateRecord(changer, Key(k).data(), DataFor(k).data()) >= 0) live.push_back(k);
    } else if (what < 11 && !live.empty()) {
      const size_t at = rng() % live.size();
      DeleteRecord(changer, Key(live[at]).data());
      live.erase(live.begin() + static_cast<ptrdiff_t>(at));
    } else if (what < 12) {
      // Normally rewrites a record that exists, a change that shifts no other record. With no live
      // key it stores key 1.
      UpdateRecord(changer, Key(live.empty() ? 1 : live[0]).data(), DataFor(3).data());
    }
    // Mostly the next index, now and then back, ahead or the same again.
    const uint32_t move = rng() % 100;
    if (move < 80)
      ++index;
    else if (move < 88)
      index = index > 0 ? static_cast<uint32_t>(rng() % index) : 0;
    else if (move < 96)
      index += static_cast<uint32_t>(rng() % 40);
    uint64_t want = 0;
    // Worked out after the changer's step and before the walker's call, so both look at the same
    // state.
    const bool exists = plain(index, &want);
    uint8_t id[8];
    std::vector<uint8_t> data(kDataSize);
    const tERROR got = EnumRecords(walker, index, id, data.data());
    if (!exists) {
      ASSERT_EQ(got, errRECORD_NOT_FOUND) << "step " << step << " index " << index;
      // Starts over, or the index would drift ever further past the end and the remaining steps
      // would compare little.
      index = 0;
      continue;
    }
    ASSERT_EQ(got, errOK) << "step " << step << " index " << index;
    ASSERT_EQ(KeyOf(id), want) << "step " << step << " index " << index;
    if (rng() % 500 == 0) {
      // Leaves a single cluster, so a cursor taken in a later one must no longer be followed.
      ASSERT_EQ(ClearDatabase(changer), errOK);
      live.clear();
    }
  }
  // A cursor counts only for the header address it was taken at. A moved view would have sent the
  // walker back to the first cluster.
  EXPECT_EQ(Data(walker)->pHeader, shared);
}

// A damaged cluster behind the cursor is still found by a walk that passes it.
TEST_F(RecordsTest, EnumFromItsCursorStillChecksTheClustersItPasses) {
  // One record in each of clusters 0 to 3, so index n lies in cluster n.
  for (uint64_t c = 0; c < 4; ++c) ASSERT_EQ(Put((c << 56) | 1), errOK);
  uint8_t id[8];
  ASSERT_EQ(EnumRecords(obj_, 0, id, nullptr), errOK);
  // Written straight into the image after the cursor was taken in cluster 0, so it is the walk
  // itself that has to notice it.
  RecordsInCluster(ClusterAt(image_->header(), 2)) = image_->header()->RecordsPerCluster + 1;
  EXPECT_EQ(EnumRecords(obj_, 1, id, nullptr), errOK);
  // Index 2 cannot be reached without reading the count of cluster 2, whereas index 1 was found in
  // the cluster before it.
  EXPECT_EQ(EnumRecords(obj_, 2, id, nullptr), errGENERIC_FAILURE);
}

// Another client that rewrites the record geometry of a shared image (a
// faulty one: the module never does) gets every method of this object
// refused, before a byte is copied by sizes the callers' buffers lack.
TEST_F(RecordsTest, AGeometryChangedUnderTheObjectIsRefused) {
  // Shifted by 40 bits, the keys up to 20 keep a top byte of 0, so all of them lie in cluster 0.
  for (uint64_t k = 1; k <= 20; ++k) ASSERT_EQ(Put(k << 40), errOK);
  struct Case {
    const char* field;
    uint32_t DatabaseHeader::*member;
    uint32_t delta;
  } cases[] = {
      {"RecordDataSize", &DatabaseHeader::RecordDataSize, 64},
      {"RecordSize", &DatabaseHeader::RecordSize, 64},
      {"RecordIDSize", &DatabaseHeader::RecordIDSize, 8},
      {"RecordsPerCluster", &DatabaseHeader::RecordsPerCluster, 1},
      {"ClusterSize", &DatabaseHeader::ClusterSize, 4096},
      {"ClustersOffset", &DatabaseHeader::ClustersOffset, 4096},
  };
  for (const Case& c : cases) {
    DatabaseHeader* h = image_->header();
    // For RecordDataSize this claims 80 bytes of data where the callers' buffers have 16; a copy
    // by that size would run 64 bytes past their end.
    h->*c.member += c.delta;
    const std::vector<uint8_t> before = Snapshot();
    ClearLines();
    std::vector<uint8_t> data(kDataSize);
    EXPECT_EQ(GetRecord(obj_, Key(uint64_t{3} << 40).data(), data.data()), errGENERIC_FAILURE)
        << c.field;
    EXPECT_EQ(UpdateRecord(obj_, Key(77).data(), DataFor(77).data()), errGENERIC_FAILURE)
        << c.field;
    EXPECT_EQ(DeleteRecord(obj_, Key(uint64_t{3} << 40).data()), errGENERIC_FAILURE) << c.field;
    EXPECT_EQ(EnumRecords(obj_, 0, nullptr, data.data()), errGENERIC_FAILURE) << c.field;
    EXPECT_EQ(Save(obj_, DbPath("copy").c_str()), errGENERIC_FAILURE) << c.field;
    EXPECT_EQ(Snapshot(), before) << c.field;
    // One line for each of the five calls, Save included.
    EXPECT_EQ(CountLines("the image's record geometry changed under this object", 300), 5)
        << c.field;
    h->*c.member -= c.delta;
  }
  std::vector<uint8_t> data(kDataSize);
  // With the fields restored the object works again: the refusal depends on the header as it
  // stands at the call.
  EXPECT_EQ(GetRecord(obj_, Key(uint64_t{3} << 40).data(), data.data()), errOK);
  EXPECT_EQ(data, DataFor(uint64_t{3} << 40));
}

// Save writes no cluster the view does not hold, whatever the header claims.
TEST_F(RecordsTest, SaveRefusesClustersBeyondTheView) {
  ASSERT_EQ(Put(1), errOK);
  // The three cluster fields agree with one another (512 is 2 to the 9th) and the record sizes are
  // untouched, so the size of the view is what contradicts them.
  image_->header()->ClusterCount = 512;
  image_->header()->ClusterBits = 9;
  image_->header()->ClusterMask = 0xFF800000u;
  const std::vector<uint8_t> before = Snapshot();
  EXPECT_EQ(Save(obj_, DbPath("copy").c_str()), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tSave: 512 clusters claimed, 256 in the view", 300), 1);
  EXPECT_EQ(Snapshot(), before);
  // A refused Save leaves no file at the target path.
  EXPECT_NE(access(DbPath("copy").c_str(), F_OK), 0);
}

// A data block whose first and last bytes can be read but not a page in
// between (clusters larger than a page hold such blocks) fails the call
// before the image changes: no record with zeros where the block could not
// be read.
TEST_F(RecordsTest, ABlockWithAnUnreadablePageInsideLeavesNoHalfMadeRecord) {
  MemoryImage::Detach(obj_);
  constexpr uint32_t kBig = 6000;
  // With clusters of 16384 bytes a record of 6000 data bytes fits, so the call is not refused for
  // its size.
  MemoryImage big(16384, 5, kBig, 4 * 16384);
  ASSERT_EQ(big.AttachTo(obj_), 1);
  const long page = sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<uint8_t*>(
      mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  std::memset(pages, 7, 4 * page);
  // Protection applies to whole pages, which is why the block lies in mapped pages and not in a
  // vector.
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  uint8_t* block = pages + page - 100;  // its first bytes before, its last after the hole
  ASSERT_LT(block + kBig, pages + 4 * page);
  // With 4096-byte pages the block has 100 bytes before the hole, 4096 in it and 1804 after it. On
  // pages so large that it would end inside the hole, the test stops here.
  ASSERT_GT(block + kBig, pages + 2 * page);
  const std::vector<uint8_t> before(big.bytes(), big.bytes() + big.capacity());
  // Reading the first and last bytes would succeed; the call fails because UpdateRecord reads a
  // byte from each page the block spans.
  EXPECT_EQ(UpdateRecord(obj_, Key(42).data(), block), errGENERIC_FAILURE);
  EXPECT_EQ(std::vector<uint8_t>(big.bytes(), big.bytes() + big.capacity()), before);
  EXPECT_EQ(GetRecord(obj_, Key(42).data(), nullptr), errRECORD_NOT_FOUND);
  munmap(pages, 4 * page);
  MemoryImage::Detach(obj_);
  ASSERT_EQ(image_->AttachTo(obj_), 1);
}

}  // namespace
}  // namespace velk
