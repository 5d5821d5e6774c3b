// Threads of one process, each with objects of its own on one database.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "format/checker.h"
#include "module/registration.h"
#include "store/database.h"
#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger.h"

namespace velk {
namespace {

constexpr uint32_t kDataSize = 12;

class ThreadsTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    host().SetTraceLevel(0);
    ASSERT_EQ(host().AttachModule(&ModuleEntry), errOK);
  }
  std::unique_ptr<tavrin::VelkLedger> Open(const std::string& path) {
    auto db = std::make_unique<tavrin::VelkLedger>(host());
    if (db->SetMaxDatabaseSize(0x8000) < 0 || db->Complete() < 0 || db->SetFileName(path) < 0 ||
        db->InitNew(2, 8, kDataSize, 0x8000) < 0)
      return nullptr;
    return db;
  }
};

TEST_F(ThreadsTest, ObjectsOnOneDatabaseFromManyThreads) {
  const std::string path = DbPath();
  auto keeper = Open(path);
  ASSERT_NE(keeper, nullptr);
  constexpr int kThreads = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<tavrin::VelkLedger>> dbs;
      for (int i = 0; i < 2; ++i) dbs.push_back(Open(path));
      for (auto& db : dbs)
        if (db == nullptr) {
          ++failures;
          return;
        }
      std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
      uint8_t data[kDataSize];
      for (int n = 0; n < 3000; ++n) {
        tavrin::VelkLedger& db = *dbs[rng() % dbs.size()];
        // Keys of this thread: its number in the low byte, so data can be
        // checked against the key it came with.
        const uint64_t key = ((rng() % 500) << 40) | static_cast<uint64_t>(t);
        std::memcpy(data, &key, 8);
        std::memset(data + 8, t, 4);
        tERROR r = 0;
        switch (rng() % 6) {
          case 0:
          case 1:
            r = db.UpdateRecord(key, data);
            break;
          case 2:
            r = db.GetRecord(key, data);
            if (r >= 0 && std::memcmp(data, &key, 8) != 0) ++failures;
            break;
          case 3:
            r = db.DeleteRecord(key);
            break;
          case 4: {
            uint64_t id = 0;
            r = db.EnumRecords(static_cast<tDWORD>(rng() % 1000), &id, data);
            if (r >= 0 && std::memcmp(data, &id, 8) != 0) ++failures;
            break;
          }
          default:
            if (n % 500 == 0) r = db.Save(path.c_str());
        }
        if (r < 0 && r != errRECORD_NOT_FOUND) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(keeper->GetRecord(uint64_t{1} << 63, nullptr), errRECORD_NOT_FOUND);
  const DatabaseData* d = Data(keeper->handle());
  EXPECT_EQ(testing::ImageProblem(d->pMappingView, d->MappedSize), "");
  EXPECT_EQ(d->pHeader->Clients, 1u);
}

// A property set on one thread while a method of the same object runs on
// another: the method sees the old value or the new one (ThreadSanitizer
// watches the words), and every Save writes a file that loads.
TEST_F(ThreadsTest, PropertiesSetWhileTheSameObjectSaves) {
  auto db = Open(DbPath());
  ASSERT_NE(db, nullptr);
  for (uint64_t k = 1; k <= 50; ++k) {
    const std::vector<uint8_t> data(kDataSize, static_cast<uint8_t>(k));
    ASSERT_GE(db->UpdateRecord(k, data.data()), 0);
  }
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (tDWORD i = 0; !done.load(); ++i) {
      db->SetFlags((i & 1) != 0 ? tavrin::DBF_CHECKSUM | tavrin::DBF_SCRAMBLE : 0);
      db->SetMaxAgeDays(i % 400);
      db->SetMaxDatabaseSize(0x8000 + (i % 2) * 0x8000);
    }
  });
  const std::string file = DbPath("saved");
  for (int i = 0; i < 200; ++i) ASSERT_GE(db->Save(file.c_str()), 0);
  done = true;
  setter.join();
  tavrin::VelkLedger back(host());
  ASSERT_GE(back.Complete(), 0);
  EXPECT_GE(back.Load(file.c_str()), 0);
  tDWORD n = 0;
  while (back.EnumRecords(n, static_cast<uint64_t*>(nullptr), nullptr) >= 0) ++n;
  EXPECT_EQ(n, 50u);
}

}  // namespace
}  // namespace velk
