#include "store/eviction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "format/checker.h"
#include "module/methods.h"
#include "region/init_new.h"
#include "region/mapping.h"
#include "store/database.h"
#include "store/journal.h"
#include "store/records.h"
#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/host.h"

namespace velk {
namespace {

using testing::Key;
using testing::MemoryImage;

constexpr uint32_t kDataSize = 16;  // 32-byte records: 127 to a cluster of 4096 bytes
constexpr uint32_t kToday = 20000;

// The high word decides the cluster, since clusters are chosen by the top bits: with two clusters,
// K(0x80000000) belongs to cluster 1.
constexpr uint64_t K(uint32_t high, uint32_t low = 0) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

// Record j of cluster c of a 256-cluster image: the top byte is the cluster.
constexpr uint64_t KeyIn(uint32_t c, uint32_t j) { return (static_cast<uint64_t>(c) << 56) | j; }

std::string Hex(uint64_t key) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(key));
  return text;
}

// Fills the data with the key's low byte and returns UpdateRecord's result, which tells a new
// record from an updated one.
tERROR Put(hOBJECT obj, uint64_t key) {
  std::vector<uint8_t> data(Data(obj)->pHeader->RecordDataSize, static_cast<uint8_t>(key));
  return UpdateRecord(obj, Key(key).data(), data.data());
}

// Stops at the first index that fails. The keys come cluster by cluster and therefore in ascending
// order, which is why tests sort their expected keys.
std::vector<uint64_t> EnumKeys(hOBJECT obj) {
  std::vector<uint64_t> keys;
  uint8_t id[8];
  for (tDWORD i = 0; EnumRecords(obj, i, id, nullptr) >= 0; ++i) keys.push_back(KeyOf(id));
  return keys;
}

// The bytes are copied because the sender frees its block as soon as the message has been
// delivered.
struct Message {
  hOBJECT sender;
  void* context;
  std::vector<uint8_t> bytes;
};

// An object on a 256-cluster image in memory at the default limit of 1 MiB:
// the image cannot grow, so a full cluster is evicted from.
class EvictionTest : public testing::ModuleTest {
 protected:
  // The receiver records each message before it runs on_message_, so a test can change the
  // database while the eviction is still waiting for the message to return.
  void SetUp() override {
    ModuleTest::SetUp();
    host().SetClockDay(kToday);
    obj_ = NewObject();
    Attach(obj_, kDataSize);
    host().AddReceiver(
        tavrin::kEvictionMessageClass, tavrin::kEvictionMessageId,
        [this](hOBJECT sender, tDWORD, tDWORD, void* context, void* buffer, tDWORD* size) {
          const auto* b = static_cast<const uint8_t*>(buffer);
          messages_.push_back({sender, context, std::vector<uint8_t>(b, b + *size)});
          if (on_message_) on_message_();
          return errOK;
        });
  }
  void TearDown() override {
    MemoryImage::Detach(obj_);
    ModuleTest::TearDown();
  }

  // The assignment destroys the previous image, so no object may still be attached to it. Only obj
  // itself is detached here; a test that moves to another object must detach the old one first.
  void Attach(hOBJECT obj, uint32_t data_size) {
    MemoryImage::Detach(obj);
    image_ = std::make_unique<MemoryImage>(4096, 1, data_size, 0x100000);
    ASSERT_EQ(image_->AttachTo(obj), 1);
  }
  DatabaseHeader* h() { return image_->header(); }
  uint8_t* Cluster(uint32_t c) { return ClusterAt(h(), c); }

  // Writes records KeyIn(c, 0...) with these days into cluster c.
  void Fill(uint32_t c, const std::vector<uint32_t>& days) {
    // Data bytes and hit counts differ from record to record, so a byte comparison shows which
    // ones survived and that they moved whole. The keys ascend with j, as the order within a
    // cluster requires. The count is stored unchecked: days must not hold more than
    // RecordsPerCluster entries.
    uint8_t* cluster = Cluster(c);
    for (uint32_t j = 0; j < days.size(); ++j) {
      uint8_t* r = RecordAt(h(), cluster, j);
      StoreKey(r, KeyIn(c, j));
      std::memset(RecordData(h(), r), static_cast<int>(j + 1), h()->RecordDataSize);
      SetLastAccessDay(h(), r, days[j]);
      SetHitCount(h(), r, j);
    }
    RecordsInCluster(cluster) = static_cast<uint32_t>(days.size());
  }
  // The same with ages in days before today (negative: after today).
  void FillAges(uint32_t c, const std::vector<int64_t>& ages) {
    // An age of -1 becomes day 20001, one day in the future.
    std::vector<uint32_t> days;
    for (int64_t age : ages) days.push_back(static_cast<uint32_t>(kToday - age));
    Fill(c, days);
  }
  // The record bytes of cluster c, and of some of its records.
  std::vector<uint8_t> Records(uint32_t c) {
    const uint8_t* first = FirstRecord(Cluster(c));
    return std::vector<uint8_t>(first, first + RecordsInCluster(Cluster(c)) * h()->RecordSize);
  }
  // Builds the expected contents of a cluster from an earlier copy and the indexes that should
  // remain, in the order given.
  std::vector<uint8_t> Pick(const std::vector<uint8_t>& records,
                            const std::vector<uint32_t>& indexes) {
    std::vector<uint8_t> out;
    for (uint32_t j : indexes)
      out.insert(out.end(), records.begin() + j * h()->RecordSize,
                 records.begin() + (j + 1) * h()->RecordSize);
    return out;
  }
  // Covers the image's full capacity, so a stray write outside the records is noticed as well.
  std::vector<uint8_t> Snapshot() {
    return std::vector<uint8_t>(image_->bytes(), image_->bytes() + image_->capacity());
  }

  hOBJECT obj_ = nullptr;
  std::unique_ptr<MemoryImage> image_;
  std::vector<Message> messages_;
  std::function<void()> on_message_;
};

// Each case gives the days of a cluster and the indexes expected to go. For days 5, 1, 3, 2 and
// then 100, the slots become 5, then 1 and 5; neither 3 nor 2 is below 1, so only records 0 and 1
// match a slot. When 50 first appears at index 60, the slots hold 50 and 100, and the ten records
// allowed are used up by indexes 0 to 9. With 400 data bytes a cluster holds nine records, fewer
// than the limit, and can be emptied.
TEST_F(EvictionTest, AFullClusterLosesTheRecordsOfTheDaysInItsSlots) {
  struct Case {
    const char* what;
    uint32_t data_size;
    uint32_t count;                                   // 0: the cluster's capacity
    uint32_t day;                                     // of every record not named in `days`
    std::vector<std::pair<uint32_t, uint32_t>> days;  // record index, day
    std::vector<uint32_t> discarded;                  // record indexes
  } cases[] = {
      {"9, 7, 7 first", kDataSize, 0, 100, {{0, 9}, {1, 7}, {2, 7}}, {0, 1, 2}},
      {"7, 7, 9 first", kDataSize, 0, 100, {{0, 7}, {1, 7}, {2, 9}}, {0, 1}},
      {"every day equal", kDataSize, 0, 100, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"5, 1, 3, 2: the minima in scan order, not the three smallest",
       kDataSize,
       0,
       100,
       {{0, 5}, {1, 1}, {2, 3}, {3, 2}},
       {0, 1}},
      {"more than ten of the slots' days",
       kDataSize,
       0,
       100,
       {{0, 9}, {1, 7}, {2, 7}, {3, 7}, {4, 7}, {5, 7}, {6, 7}, {7, 7}, {8, 7}, {9, 7}, {10, 7}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"the oldest days last", kDataSize, 0, 100, {{124, 3}, {125, 2}, {126, 1}}, {124, 125, 126}},
      {"one oldest record first", kDataSize, 0, 100, {{0, 50}}, {0}},
      {"an older day later keeps the first in a slot",
       kDataSize,
       0,
       100,
       {{60, 50}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"unfilled slots match the largest day",
       kDataSize,
       0,
       0xFFFFFFFFu,
       {{3, 5}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"a full cluster of nine", 400, 0, 100, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"a cluster with room", kDataSize, 126, 100, {{0, 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Attach(obj_, c.data_size);
    // Read after Attach, because the capacity depends on the case's data size.
    const uint32_t count = c.count != 0 ? c.count : h()->RecordsPerCluster;
    std::vector<uint32_t> days(count, c.day);
    for (const auto& [j, day] : c.days) days[j] = day;
    Fill(7, days);
    const std::vector<uint8_t> before = Records(7);
    messages_.clear();
    ClearLines();
    // The host's counters run on from case to case, so only differences are compared.
    const tavrin::HostStats start = host().stats();

    EXPECT_EQ(DeleteOldestRecordsInCluster(obj_, Cluster(7)), errOK);
    const bool full = count == h()->RecordsPerCluster;
    ASSERT_EQ(messages_.size(), full ? 1u : 0u);
    if (full) {
      EXPECT_EQ(messages_[0].sender, obj_);
      EXPECT_EQ(messages_[0].context, nullptr);
      // The offer is made before anything is chosen, so it holds the discarded records too.
      EXPECT_EQ(messages_[0].bytes, before);
    }
    std::vector<uint32_t> kept;
    for (uint32_t j = 0; j < count; ++j)
      if (std::find(c.discarded.begin(), c.discarded.end(), j) == c.discarded.end())
        kept.push_back(j);
    EXPECT_EQ(Records(7), Pick(before, kept));
    for (uint32_t j : c.discarded)
      EXPECT_EQ(CountLines("velk\tRecord " + Hex(KeyIn(7, j)) + " discarded", 400), 1) << j;
    EXPECT_EQ(CountLines(" discarded"), static_cast<int>(c.discarded.size()));
    const tavrin::HostStats end = host().stats();
    EXPECT_EQ(end.allocations - start.allocations, full ? 1u : 0u);
    // The block made for the message must be freed again.
    EXPECT_EQ(end.frees - start.frees, end.allocations - start.allocations);
  }
}

// All days are equal, so the ten lowest keys go: 127 records become 117, and the new one makes
// 118. Its key is above the others in the cluster and lands last.
TEST_F(EvictionTest, UpdateRecordAtTheLimitEvictsAndInserts) {
  Fill(7, std::vector<uint32_t>(h()->RecordsPerCluster, 100));
  const std::vector<uint8_t> before = Records(7);
  EXPECT_EQ(Put(obj_, KeyIn(7, 1000)), errOK);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].bytes, before);
  EXPECT_EQ(CountLines(" discarded", 400), 10);
  EXPECT_EQ(CountLines("velk\tExpandDatabase returned"), 0);
  std::vector<uint64_t> keys;
  for (uint32_t j = 10; j < h()->RecordsPerCluster; ++j) keys.push_back(KeyIn(7, j));
  keys.push_back(KeyIn(7, 1000));
  EXPECT_EQ(EnumKeys(obj_), keys);
  uint8_t* added = RecordAt(h(), Cluster(7), RecordsInCluster(Cluster(7)) - 1);
  EXPECT_EQ(GetHitCount(h(), added), 1u);
  EXPECT_EQ(GetLastAccessDay(h(), added), kToday);
}

// The deletion leaves 126 records. DeleteOldestRecordsInCluster counts again after the message,
// finds room and returns without choosing any. The message still shows 127 records, since its copy
// was made earlier.
TEST_F(EvictionTest, AReceiverThatDeletesARecordLeavesRoomAndNothingIsDiscarded) {
  Fill(7, std::vector<uint32_t>(h()->RecordsPerCluster, 100));
  const std::vector<uint8_t> before = Records(7);
  // The receiver runs on the caller's thread, which holds the lock.
  on_message_ = [&] { EXPECT_EQ(DeleteRecord(obj_, Key(KeyIn(7, 5)).data()), errOK); };
  EXPECT_EQ(Put(obj_, KeyIn(7, 1000)), errOK);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].bytes, before);
  EXPECT_EQ(CountLines(" discarded"), 0);
  std::vector<uint64_t> keys;
  for (uint32_t j = 0; j < h()->RecordsPerCluster; ++j)
    if (j != 5) keys.push_back(KeyIn(7, j));
  keys.push_back(KeyIn(7, 1000));
  EXPECT_EQ(EnumKeys(obj_), keys);
}

TEST_F(EvictionTest, AReceiverThatGrowsTheImageThroughAnotherObject) {
  // b made the region and may grow it; a joined with a limit the image has
  // reached. Both have two clusters.
  hOBJECT b = MakeObject(DbPath());
  hOBJECT a = MakeObject(DbPath());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(InitNew(b, 1, 8, kDataSize, 0x2000), errOK);
  Data(a)->MaxDatabaseSize = 0x2000;
  ASSERT_EQ(InitNew(a, 1, 8, kDataSize, 0x2000), errOK);
  // Cluster 0 is full of keys whose next bit is 1, cluster 1 of keys of
  // both values of it; a split thus leaves cluster 1 full of the records of
  // cluster 0.
  std::vector<uint64_t> keys;
  for (uint32_t i = 0; i < 127; ++i) {
    keys.push_back(K(0x40000000u | i));
    keys.push_back(K(0x80000000u | (i & 1) << 30 | i));
  }
  for (uint64_t k : keys) ASSERT_EQ(Put(a, k), errOK);
  on_message_ = [&] { EXPECT_EQ(Put(b, K(0x80001000u)), errOK); };
  ClearLines();

  EXPECT_EQ(Put(a, K(0xC0001000u)), errOK);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(Data(a)->pHeader->ClusterCount, 4u);
  EXPECT_EQ(CountLines(" discarded"), 0);
  keys.push_back(K(0x80001000u));
  keys.push_back(K(0xC0001000u));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(EnumKeys(a), keys);
  EXPECT_EQ(testing::ImageProblem(Data(a)->pHeader, Data(a)->MappedSize), "");
}

TEST_F(EvictionTest, AReceiverThatGrowsTheImageYetLeavesTheClusterFullGetsTheRecordStored) {
  // As above, but cluster 1 is full of keys whose next bit is 1: after the
  // receiver's split the key's cluster, 3, is as full as cluster 1 was, and
  // nothing was evicted. The insertion starts again and evicts from it.
  hOBJECT b = MakeObject(DbPath());
  hOBJECT a = MakeObject(DbPath());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(InitNew(b, 1, 8, kDataSize, 0x2000), errOK);
  Data(a)->MaxDatabaseSize = 0x2000;
  ASSERT_EQ(InitNew(a, 1, 8, kDataSize, 0x2000), errOK);
  std::vector<uint64_t> keys;
  for (uint32_t i = 0; i < 127; ++i) keys.push_back(K(0xC0000000u | i));
  for (uint64_t k : keys) ASSERT_EQ(Put(a, k), errOK);
  bool grown = false;
  on_message_ = [&] {
    if (!grown) {
      EXPECT_EQ(Put(b, K(0x80001000u)), errOK);
    }
    grown = true;
  };
  ClearLines();

  EXPECT_EQ(Put(a, K(0xC0001000u)), errOK);
  EXPECT_EQ(Data(a)->pHeader->ClusterCount, 4u);
  EXPECT_EQ(messages_.size(), 2u);
  EXPECT_EQ(CountLines(" discarded", 400), 10);
  // Every record has today's day: the ten lowest keys go.
  keys.erase(keys.begin(), keys.begin() + 10);
  keys.push_back(K(0x80001000u));
  keys.push_back(K(0xC0001000u));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(EnumKeys(a), keys);
  EXPECT_EQ(testing::ImageProblem(Data(a)->pHeader, Data(a)->MappedSize), "");
}

// The offer is optional: when no block can be had, OfferToHost returns before sending, and the
// choice of records goes on as usual.
TEST_F(EvictionTest, WithoutMemoryTheClusterIsEvictedWithoutAMessage) {
  Fill(7, std::vector<uint32_t>(h()->RecordsPerCluster, 100));
  const uint64_t sent = host().stats().messages_sent;
  host().FailAllocations(0);
  ClearLines();
  EXPECT_EQ(DeleteOldestRecordsInCluster(obj_, Cluster(7)), errOK);
  host().FailAllocations(0, 0);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(host().stats().messages_sent, sent);
  EXPECT_EQ(RecordsInCluster(Cluster(7)), h()->RecordsPerCluster - 10);
  EXPECT_EQ(CountLines(" discarded", 400), 10);
  EXPECT_EQ(lines().size(), 10u);  // nothing else is traced
}

// A copy of 227 records of 32 bytes would take 7264 bytes from a cluster of 4096. The count must
// therefore be refused before the offer, not only before the removal.
TEST_F(EvictionTest, AClusterThatClaimsTooManyRecordsIsNeitherOfferedNorTouched) {
  // The last cluster: its records would be read past the end of the image.
  Fill(255, std::vector<uint32_t>(h()->RecordsPerCluster, 100));
  RecordsInCluster(Cluster(255)) = h()->RecordsPerCluster + 100;
  const std::vector<uint8_t> before = Snapshot();
  EXPECT_EQ(DeleteOldestRecordsInCluster(obj_, Cluster(255)), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tDeleteOldestRecordsInCluster: Cluster contain 227 records? "
                       "(RecordsPerCluster=127)",
                       300),
            1);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(Snapshot(), before);
}

class CompactTest : public EvictionTest {};

// Only an age above 180 is removed, so 180 itself stays. Ages are unsigned: a record dated
// tomorrow gives 20000 - 20001, which wraps to 4294967295 and counts as very old. Cluster 0 thus
// keeps its records 2 and 4, and cluster 255 loses all three.
TEST_F(CompactTest, RecordsOlderThanMaxAgeDaysAreRemoved) {
  FillAges(0, {181, 181, 0, 1000, 180, -1});
  FillAges(5, {180, 179});
  FillAges(255, {-1, 181, 181});
  const std::vector<uint8_t> c0 = Records(0);
  const std::vector<uint8_t> c5 = Records(5);
  const DatabaseHeader header = *h();
  ASSERT_EQ(Data(obj_)->MaxAgeDays, 180u);

  EXPECT_EQ(CompactDatabase(obj_), errOK);
  EXPECT_EQ(Records(0), Pick(c0, {2, 4}));
  EXPECT_EQ(Records(5), c5);
  EXPECT_EQ(RecordsInCluster(Cluster(255)), 0u);
  EXPECT_EQ(std::memcmp(h(), &header, sizeof header), 0);  // clusters are never merged
}

// A limit of 0 turns compaction off, whatever the ages. The snapshots show that a run with nothing
// to remove writes nothing to the image.
TEST_F(CompactTest, NothingRemovedIsNothingToDo) {
  struct Case {
    const char* what;
    uint32_t max_age;
    std::vector<int64_t> ages;
  } cases[] = {
      {"no record old", 180, {0, 180, 17}},
      {"MaxAgeDays 0", 0, {181, 100000, -1}},
      {"no records", 180, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Attach(obj_, kDataSize);
    FillAges(3, c.ages);
    Data(obj_)->MaxAgeDays = c.max_age;
    const std::vector<uint8_t> before = Snapshot();
    EXPECT_EQ(CompactDatabase(obj_), errNOTHING_TO_DO);
    EXPECT_EQ(Snapshot(), before);
  }
}

// Clusters are handled in order and nothing is rolled back: cluster 0 has already lost its old
// record when cluster 3 is found to claim 128, and cluster 9 is not reached.
TEST_F(CompactTest, ADamagedClusterStopsTheWalk) {
  FillAges(0, {181, 0});
  FillAges(3, std::vector<int64_t>(h()->RecordsPerCluster, 0));
  RecordsInCluster(Cluster(3)) = h()->RecordsPerCluster + 1;
  FillAges(9, {181});
  const std::vector<uint8_t> c0 = Records(0);
  EXPECT_EQ(CompactDatabase(obj_), errGENERIC_FAILURE);
  EXPECT_EQ(
      CountLines("velk\tCompactDatabase: Cluster 3 contain 128 records? (RecordsPerCluster=127)",
                 300),
      1);
  EXPECT_EQ(Records(0), Pick(c0, {1}));  // compacted before the damage was found
  EXPECT_EQ(RecordsInCluster(Cluster(3)), h()->RecordsPerCluster + 1);
  EXPECT_EQ(RecordsInCluster(Cluster(9)), 1u);
}

TEST_F(CompactTest, NoAgeIsJudgedWithoutADay) {
  struct Case {
    const char* what;
    std::function<void(tavrin::Host&)> fail;
    const char* trace;
  } cases[] = {
      {"Now fails", [](tavrin::Host& host) { host.FailNow(errSYSTEM_FAILURE, 1); },
       "velk\tNow() failed with errSYSTEM_FAILURE (0x800000CD)"},
      {"DTIntervalGet fails",
       [](tavrin::Host& host) { host.FailDTIntervalGet(errSYSTEM_FAILURE, 1); },
       "velk\tDTIntervalGet() failed with errSYSTEM_FAILURE (0x800000CD)"},
  };
  // The first Attach in the loop destroys the image that obj_ is using.
  MemoryImage::Detach(obj_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case, since a day cached by an earlier success would be used for
    // judging ages.
    hOBJECT obj = NewObject();  // its clock has never given a day
    Attach(obj, kDataSize);
    FillAges(0, {1000, -5, 0});
    const std::vector<uint8_t> before = Snapshot();
    ClearLines();

    c.fail(host());
    // The failure is passed on before any cluster is looked at. It also advances the counter, so
    // the next call reads the cached day, 0, and leaves the records alone.
    EXPECT_EQ(CompactDatabase(obj), errSYSTEM_FAILURE);
    EXPECT_EQ(CountLines(c.trace, 300), 1);
    EXPECT_EQ(Snapshot(), before);
    // The next calls succeed with the day cached before, which is none.
    EXPECT_EQ(CompactDatabase(obj), errNOTHING_TO_DO);
    EXPECT_EQ(Snapshot(), before);
    // Once the clock is read again, the same records are judged.
    Data(obj)->DayCounter = 256;
    EXPECT_EQ(CompactDatabase(obj), errOK);
    // A counter of 256 forces a refresh. The ages 1000 and -5 are then over the limit, the latter
    // by wrapping, and the record of today remains.
    EXPECT_EQ(RecordsInCluster(Cluster(0)), 1u);
    MemoryImage::Detach(obj);
  }
}

// A seeded random mix of the record methods on a small database at its
// limit, against a model. Records leave the model only when deleted, cleared,
// or offered in an eviction message and then no longer found.
class RandomizedStoreTest : public testing::ModuleTest {
 protected:
  // Random operations on a database of `kData`-byte records that may grow to
  // eight clusters, each checked against a model of what it holds.
  void AgreeWithAModel(uint32_t kData, bool journaled);
};

TEST_F(RandomizedStoreTest, TheImageAgreesWithAModelThroughGrowthAndEviction) {
  // 216-byte records: 18 to a cluster, 144 records at most.
  AgreeWithAModel(200, true);
}

// 213-byte records, whose keys do not lie a multiple of 8 bytes apart: a
// deletion moves them a record at a time.
TEST_F(RandomizedStoreTest, RecordsOfAnOddSizeAgreeWithTheModelToo) { AgreeWithAModel(197, true); }

// Records too large for the journal's stage: every change goes through the
// same routines with journaling off.
TEST_F(RandomizedStoreTest, WithoutRoomForTheJournalTheImageAgreesWithTheModelToo) {
  // 2016-byte records: 2 to a cluster, 16 records at most.
  AgreeWithAModel(2000, false);
}

void RandomizedStoreTest::AgreeWithAModel(uint32_t kData, bool journaled) {
  constexpr int kOperations = 2500;
  hOBJECT obj = MakeObject(DbPath());
  ASSERT_NE(obj, nullptr);
  Data(obj)->MaxDatabaseSize = 8 * 4096;
  ASSERT_EQ(InitNew(obj, 1, 8, kData, 0), errOK);
  ASSERT_EQ(JournalOf(Data(obj)->pHeader) != nullptr, journaled);
  host().SetTraceLevel(400);

  std::mt19937_64 rng(0x5EED);
  std::vector<uint64_t> pool;
  for (int i = 0; i < 300; ++i) pool.push_back(rng());
  // Keys that share their top byte crowd one cluster and need several
  // doublings at once.
  for (int i = 0; i < 100; ++i) pool.push_back(0x5A00000000000000ull | rng() >> 8);

  using Model = std::map<uint64_t, std::vector<uint8_t>>;
  Model model;
  std::vector<uint64_t> offered;  // by the messages of the current call
  int messages = 0;
  bool receiver_deletes = false;
  uint64_t deleted_by_receiver = 0;
  host().AddReceiver(
      tavrin::kEvictionMessageClass, tavrin::kEvictionMessageId,
      [&](hOBJECT, tDWORD, tDWORD, void*, void* buffer, tDWORD* size) {
        ++messages;
        const DatabaseHeader* h = Data(obj)->pHeader;
        EXPECT_EQ(*size, h->RecordsPerCluster * h->RecordSize);
        for (tDWORD at = 0; at + h->RecordSize <= *size; at += h->RecordSize) {
          const uint8_t* r = static_cast<const uint8_t*>(buffer) + at;
          const uint64_t k = KeyOf(r);
          offered.push_back(k);
          auto it = model.find(k);
          if (it == model.end() || !std::equal(it->second.begin(), it->second.end(), r + 8))
            ADD_FAILURE() << "offered record " << Hex(k) << " is not the model's";
        }
        if (receiver_deletes && !offered.empty()) {
          deleted_by_receiver = offered[rng() % offered.size()];
          EXPECT_EQ(DeleteRecord(obj, Key(deleted_by_receiver).data()), errOK);
          model.erase(deleted_by_receiver);
        }
        return errOK;
      });

  int splits = 0, evictions = 0, saves = 0, clears = 0;
  std::vector<uint8_t> data(kData);
  for (int op = 0; op < kOperations; ++op) {
    SCOPED_TRACE("operation " + std::to_string(op));
    host().SetClockDay(1000 + op / 50);  // read by the object every 256th stamp
    offered.clear();
    messages = 0;
    receiver_deletes = rng() % 4 == 0;
    deleted_by_receiver = 0;
    ClearLines();
    const uint64_t key = pool[rng() % pool.size()];
    const auto found = model.find(key);
    const int kind = static_cast<int>(rng() % 1000);
    if (kind < 600) {
      for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
      ASSERT_EQ(UpdateRecord(obj, Key(key).data(), data.data()),
                found != model.end() ? warnRECORD_UPDATED : errOK);
      model[key] = data;
    } else if (kind < 780) {
      std::vector<uint8_t> out(kData);
      if (found == model.end()) {
        ASSERT_EQ(GetRecord(obj, Key(key).data(), out.data()), errRECORD_NOT_FOUND);
      } else {
        ASSERT_EQ(GetRecord(obj, Key(key).data(), out.data()), errOK);
        ASSERT_EQ(out, found->second);
      }
    } else if (kind < 900) {
      ASSERT_EQ(DeleteRecord(obj, Key(key).data()),
                found != model.end() ? errOK : errRECORD_NOT_FOUND);
      model.erase(key);
    } else if (kind < 996) {
      const auto index = static_cast<tDWORD>(rng() % (model.size() + 1));
      uint8_t id[8];
      std::vector<uint8_t> out(kData);
      if (index == model.size()) {
        ASSERT_EQ(EnumRecords(obj, index, id, out.data()), errRECORD_NOT_FOUND);
      } else {
        ASSERT_EQ(EnumRecords(obj, index, id, out.data()), errOK);
        const auto nth = std::next(model.begin(), index);
        ASSERT_EQ(KeyOf(id), nth->first);
        ASSERT_EQ(out, nth->second);
      }
    } else {
      ASSERT_EQ(ClearDatabase(obj), errOK);
      model.clear();
      ++clears;
    }

    // The whole image, in EnumRecords order.
    Model image;
    std::vector<uint64_t> order;
    uint8_t id[8];
    std::vector<uint8_t> out(kData);
    for (tDWORD i = 0; EnumRecords(obj, i, id, out.data()) == errOK; ++i) {
      order.push_back(KeyOf(id));
      image[KeyOf(id)] = out;
    }
    ASSERT_TRUE(std::is_sorted(order.begin(), order.end()));
    ASSERT_EQ(order.size(), image.size());
    // Offered records that are gone were discarded.
    ASSERT_LE(messages, 1);
    int discarded = 0;
    for (uint64_t k : offered) {
      if (k != deleted_by_receiver && image.count(k) == 0) {
        ASSERT_EQ(model.erase(k), 1u);
        ++discarded;
      }
    }
    if (messages == 1) {
      ++evictions;
      if (deleted_by_receiver != 0) {
        ++saves;
        ASSERT_EQ(discarded, 0);
      } else {
        ASSERT_GE(discarded, 1);
        ASSERT_LE(discarded, 10);
      }
    }
    ASSERT_EQ(CountLines(" discarded", 400), discarded);
    splits += CountLines("velk\tExpandDatabase returned", 100);
    ASSERT_EQ(image, model);
    ASSERT_EQ(testing::ImageProblem(Data(obj)->pHeader, Data(obj)->MappedSize), "");
  }
  // The mix did reach what it is meant to test.
  EXPECT_GT(splits, 10);
  EXPECT_GT(evictions, 20);
  EXPECT_GT(saves, 3);
  EXPECT_GT(clears, 3);
}

}  // namespace
}  // namespace velk
