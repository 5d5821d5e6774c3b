// Calls a careless or hostile client can make through the interface: each
// returns its documented result, leaves the lock free and the image as it
// was, and the process goes on.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "module/registration.h"
#include "store/database.h"
#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger.h"

namespace velk {
namespace {

// Drives the database interface with bad pointers, indexes past the end, extreme property values
// and an object that has no image, and compares each result with a fixed code. The fixture
// supplies a database of twenty records and a page that faults on access. The pointer test
// snapshots the mapped bytes through Image and compares them after each call, while LockIsFree
// tries the lock from a second thread. The other two tests build objects of their own beside the
// fixture's.
constexpr uint32_t kDataSize = 16;

class HostileCallsTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(host().AttachModule(&ModuleEntry), errOK);
    db_ = std::make_unique<tavrin::VelkLedger>(host());
    ASSERT_EQ(db_->Complete(), errOK);
    ASSERT_EQ(db_->SetFileName(DbPath()), errOK);
    ASSERT_EQ(db_->InitNew(1, 8, kDataSize, 0x10000), errOK);
    // The key number sits in the top six bits, so 1 to 20 fit without loss: k = 3 gives
    // 0x0C00000000000000. Each record's data is its k repeated, which lets a later read be checked
    // without a table.
    for (uint64_t k = 1; k <= 20; ++k) {
      std::vector<uint8_t> data(kDataSize, static_cast<uint8_t>(k));
      ASSERT_EQ(db_->UpdateRecord(k << 58, data.data()), errOK);
    }
    // A page nobody may touch.
    guard_page_ = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard_page_, MAP_FAILED);
  }
  void TearDown() override {
    // The object was built on the host, so it goes before the base fixture is torn down.
    db_.reset();
    munmap(guard_page_, 4096);
    ModuleTest::TearDown();
  }

  // Copies the entire mapping, header included, so a single changed byte anywhere shows up in a
  // comparison.
  std::vector<uint8_t> Image() {
    const DatabaseData* d = Data(db_->handle());
    return std::vector<uint8_t>(d->pMappingView, d->pMappingView + d->MappedSize);
  }
  // Tries the lock from another thread, because a hold left behind would belong to the calling
  // thread, and an owner may be let in again. The join comes before the result is read, so the
  // flag is settled by then.
  bool LockIsFree() {
    bool free = false;
    std::thread t([&] {
      tavrin::Mutex m(host(), "VELKv2");
      free = m.Lock(0) >= 0;
      if (free) m.Release();
    });
    t.join();
    return free;
  }

  std::unique_ptr<tavrin::VelkLedger> db_;
  void* guard_page_ = nullptr;
};

TEST_F(HostileCallsTest, BadPointersAndIndexes) {
  void* unmapped = guard_page_;
  // Not null, so a plain null test would let it through.
  void* low = reinterpret_cast<void*>(uintptr_t{16});
  uint8_t id[8];
  tavrin::StoreRecordKey(id, 3ull << 58);
  uint8_t fresh_id[8];
  // 999 is not a multiple of 2^58, so no stored record has it. The update cases thus cover both an
  // insertion and the change of an existing record.
  tavrin::StoreRecordKey(fresh_id, 999);
  uint8_t buf[kDataSize];
  tDWORD info = 0;
  // The calls are kept as lambdas so that none runs while the table is built; each runs in the
  // loop, after the snapshot. Twenty records have indexes 0 to 19, so 20 is the first one past the
  // end.
  struct Case {
    const char* what;
    std::function<tERROR()> call;
    tERROR expected;
  } cases[] = {
      {"GetRecord null key", [&] { return db_->GetRecord(nullptr, buf); }, errGENERIC_FAILURE},
      {"GetRecord unmapped key", [&] { return db_->GetRecord(unmapped, buf); }, errGENERIC_FAILURE},
      {"GetRecord unmapped buffer", [&] { return db_->GetRecord(id, unmapped); },
       errGENERIC_FAILURE},
      {"GetRecord low buffer", [&] { return db_->GetRecord(id, low); }, errGENERIC_FAILURE},
      {"UpdateRecord null key", [&] { return db_->UpdateRecord(nullptr, buf); },
       errGENERIC_FAILURE},
      {"UpdateRecord null data, new key", [&] { return db_->UpdateRecord(fresh_id, nullptr); },
       errGENERIC_FAILURE},
      {"UpdateRecord unmapped data, old key", [&] { return db_->UpdateRecord(id, unmapped); },
       errGENERIC_FAILURE},
      {"DeleteRecord null key", [&] { return db_->DeleteRecord(nullptr); }, errGENERIC_FAILURE},
      {"DeleteRecord low key", [&] { return db_->DeleteRecord(low); }, errGENERIC_FAILURE},
      {"GetDBInfo unmapped out",
       [&] { return db_->GetDBInfo(static_cast<tDWORD*>(unmapped), &info, &info); },
       errGENERIC_FAILURE},
      {"EnumRecords past the end", [&] { return db_->EnumRecords(20, id, buf); },
       errRECORD_NOT_FOUND},
      {"EnumRecords last index", [&] { return db_->EnumRecords(0xFFFFFFFFu, id, buf); },
       errRECORD_NOT_FOUND},
      {"EnumRecords unmapped key buffer", [&] { return db_->EnumRecords(0, unmapped, nullptr); },
       errGENERIC_FAILURE},
      {"Save null path", [&] { return db_->Save(nullptr); }, errGENERIC_FAILURE},
      {"Save unmapped path", [&] { return db_->Save(static_cast<const char*>(unmapped)); },
       errGENERIC_FAILURE},
      {"Save into a missing directory",
       [&] { return db_->Save((tmpdir() + "missing/db").c_str()); }, errGENERIC_FAILURE},
      {"Load null path", [&] { return db_->Load(nullptr); }, errGENERIC_FAILURE},
  };
  // Taken once for all cases: the image must equal this state after every call, not just after the
  // last.
  const std::vector<uint8_t> before = Image();
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_TRUE(LockIsFree()) << c.what;
    // Stops the test if a call, such as a failed Load, has dropped the image, since Image reads
    // through the mapping next.
    ASSERT_NE(Data(db_->handle())->pHeader, nullptr) << c.what;
    EXPECT_EQ(Image(), before) << c.what;
  }
  std::vector<uint8_t> out(kDataSize);
  EXPECT_EQ(db_->GetRecord(3ull << 58, out.data()), errOK);
  EXPECT_EQ(out, std::vector<uint8_t>(kDataSize, 3));
}

TEST_F(HostileCallsTest, AnObjectWithoutADatabase) {
  tavrin::VelkLedger empty(host());
  ASSERT_EQ(empty.Complete(), errOK);
  // Valid buffers, so that a failure comes from the missing database and not from a bad pointer.
  uint8_t buf[kDataSize] = {};
  tDWORD v = 0;
  const tERROR results[] = {
      empty.GetRecord(1, buf),
      empty.UpdateRecord(1, buf),
      empty.DeleteRecord(1),
      empty.GetDBInfo(&v, &v, &v),
      empty.ClearDatabase(),
      empty.EnumRecords(0, static_cast<void*>(nullptr), nullptr),
      empty.Save(DbPath("never").c_str()),
  };
  for (tERROR r : results) EXPECT_EQ(r, errNOT_INITIALIZED);
  EXPECT_TRUE(LockIsFree());
}

TEST_F(HostileCallsTest, PropertiesWithOutOfRangeValues) {
  // A limit below one cluster cannot hold an image.
  tavrin::VelkLedger tiny(host());
  ASSERT_EQ(tiny.Complete(), errOK);
  // The setter accepts 0; it is InitNew that turns the limit down.
  ASSERT_EQ(tiny.SetMaxDatabaseSize(0), errOK);
  ASSERT_EQ(tiny.SetFileName(DbPath("tiny")), errOK);
  EXPECT_EQ(tiny.InitNew(1, 8, kDataSize, 0x10000), errGENERIC_FAILURE);

  // The largest limit reserves, but does not fill, a region of 4 GiB.
  tavrin::VelkLedger huge(host());
  ASSERT_EQ(huge.Complete(), errOK);
  ASSERT_EQ(huge.SetMaxDatabaseSize(0xFFFFFFFFu), errOK);
  ASSERT_EQ(huge.SetMaxAgeDays(0xFFFFFFFFu), errOK);
  // Sets every bit but two, so the calls below run with all those flags on at once.
  ASSERT_EQ(huge.SetFlags(0xFFFFFFFFu & ~(DBF_LOAD_ON_NAME | DBF_SAVE_ON_CLOSE)), errOK);
  ASSERT_EQ(huge.SetFileName(DbPath("huge")), errOK);
  ASSERT_EQ(huge.InitNew(1, 8, kDataSize, 0x10000), errOK);
  std::vector<uint8_t> data(kDataSize, 9);
  EXPECT_EQ(huge.UpdateRecord(5, data.data()), errOK);
  EXPECT_EQ(huge.Save(DbPath("huge").c_str()), errOK);
  // Loads into an object that already holds an image; record 5 must be found afterwards.
  EXPECT_EQ(huge.Load(DbPath("huge").c_str()), errOK);
  EXPECT_EQ(huge.GetRecord(5, nullptr), errOK);

  // Record parameters no image can serve.
  tavrin::VelkLedger odd(host());
  ASSERT_EQ(odd.Complete(), errOK);
  ASSERT_EQ(odd.SetFileName(DbPath("odd")), errOK);
  // A record with 16 bytes of data takes 32 bytes, 8 of them key and 8 more besides. Here 8 + 8 +
  // 0xFFFFFFF8 is 0x100000008, which 32 bits cut to 8, so a size check made after the sum would
  // see a small record.
  EXPECT_EQ(odd.InitNew(1, 8, 0xFFFFFFF8u, 0x10000), errGENERIC_FAILURE);  // wraps to 8
  // Uses the same object again: a refused InitNew must leave it able to judge the next one.
  EXPECT_EQ(odd.InitNew(1, 0, 0, 0x10000), errGENERIC_FAILURE);            // RecordID of 0
  EXPECT_TRUE(LockIsFree());
}

}  // namespace
}  // namespace velk
