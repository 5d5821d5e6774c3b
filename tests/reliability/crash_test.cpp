// Processes killed at the worst moments: holding the database lock inside
// UpdateRecord and inside Save, and every holder of a database at once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "format/checker.h"
#include "module/registration.h"
#include "store/database.h"
#include "store/eviction.h"
#include "support/child.h"
#include "support/client.h"
#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger.h"

namespace velk {
namespace {

using testing::Child;

// The save test writes an 8-byte version at offset 8 of a payload, so 16 is the smallest size that
// holds it.
constexpr uint32_t kDataSize = 16;

class CrashTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(host().AttachModule(&ModuleEntry), errOK);
  }
  std::unique_ptr<tavrin::VelkLedger> Open(const std::string& path, tDWORD limit, tDWORD flags,
                                           bool create = true) {
    return testing::OpenClient(host(), path, limit, flags, kDataSize, create);
  }
  static std::vector<uint8_t> Payload(uint64_t key) { return testing::KeyPayload(key, kDataSize); }
  static bool Sound(tavrin::VelkLedger& db) {
    // The key need not exist; the result is ignored. Data is read after this call, because the
    // call can change the view and its size. The checker gets just a pointer and a length, so the
    // tests end their children before they call this.
    db.GetRecord(~0ull, nullptr);  // follow any growth first
    const DatabaseData* d = Data(db.handle());
    const std::string problem = testing::ImageProblem(d->pMappingView, d->MappedSize);
    EXPECT_EQ(problem, "");
    return problem.empty();
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    DIR* d = opendir(tmpdir().c_str());
    // A directory that could not be opened ends the loop at once and gives an empty list.
    while (const dirent* e = d != nullptr ? readdir(d) : nullptr)
      if (std::strstr(e->d_name, ".velktmp") != nullptr) names.push_back(e->d_name);
    if (d != nullptr) closedir(d);
    return names;
  }
};

TEST_F(CrashTest, KilledInsideUpdateRecordWhileHoldingTheLock) {
  const std::string path = DbPath();
  // Opened before the child starts, so the image still has a live holder when the child dies.
  auto db = Open(path, 0x4000, 0);
  ASSERT_NE(db, nullptr);
  // The child fills the database; when the first eviction offers it a
  // cluster, it dies inside UpdateRecord, with the database lock held.
  Child child([&](const Child::Link& link) {
    auto mine = Open(path, 0x4000, 0);
    if (mine == nullptr) return 1;
    // The signal goes out before the kill, so the parent's Await returns 1 once an eviction has
    // begun.
    host().AddReceiver(tavrin::kEvictionMessageClass, tavrin::kEvictionMessageId,
                       [&](hOBJECT, tDWORD, tDWORD, void*, void*, tDWORD*) -> tERROR {
                         link.Signal();
                         raise(SIGKILL);
                         return errOK;
                       });
    // The loop ends by the kill or by a failed update. Keys k << 40 stay distinct up to k = 2^24,
    // while 0x4000 bytes hold fewer than 1024 records of 16 data bytes, so eviction comes long
    // before a key repeats.
    for (uint64_t k = 0;; ++k)
      if (mine->UpdateRecord(k << 40, Payload(k << 40).data()) < 0) return 2;
  });
  ASSERT_EQ(child.link().Await(), 1);
  EXPECT_EQ(child.Wait(), -1);

  // The next locker is told, and the database works on.
  std::vector<uint8_t> out(kDataSize);
  // This must be the first call on db after the death: Sound also makes a record call and would
  // use up the warning. Despite the warning the record is delivered.
  EXPECT_EQ(db->GetRecord(uint64_t{0}, out.data()), warnMUTEX_OWNER_DIED);
  EXPECT_EQ(out, Payload(0));
  EXPECT_TRUE(Sound(*db));
  EXPECT_EQ(db->UpdateRecord(1, Payload(1).data()), errOK);
  uint64_t key = 0;
  // Each payload is derived from its key, so a record left half moved by the kill would not match.
  for (tDWORD i = 0; db->EnumRecords(i, &key, out.data()) >= 0; ++i)
    EXPECT_EQ(out, Payload(key)) << i;
}

TEST_F(CrashTest, KilledInsideSaveLeavesAWholeFile) {
  const std::string path = DbPath();
  const tDWORD limit = 0x400000;  // large enough that a Save takes a while
  auto db = Open(path, limit, DBF_CHECKSUM | DBF_SCRAMBLE);
  ASSERT_NE(db, nullptr);
  uint64_t version = 1;
  // The multiplier is odd, so the 20000 keys are distinct modulo 2^64. k = 0 gives key 0, whose
  // bytes 8 to 15 are read back below to tell which version a file holds.
  auto fill = [&](uint64_t v) {
    for (uint64_t k = 0; k < 20000; ++k) {
      std::vector<uint8_t> d = Payload(k * 0x9E3779B97F4A7C15ull);
      std::memcpy(d.data() + 8, &v, 8);
      ASSERT_GE(db->UpdateRecord(k * 0x9E3779B97F4A7C15ull, d.data()), 0);
    }
  };
  fill(version);
  ASSERT_EQ(db->Save(path.c_str()), errOK);

  std::mt19937 rng(42);
  int died_holding = 0;
  uint64_t file_version = version;  // what the file held before the attempt
  int attempts = 0;
  for (int attempt = 0; attempt < 30 && died_holding < 3; ++attempt) {
    ++attempts;
    // The image gets its new version before the saver starts, so whichever Save the kill
    // interrupts was writing this version.
    fill(++version);
    Child saver([&](const Child::Link& link) {
      auto mine = Open(path, limit, DBF_CHECKSUM | DBF_SCRAMBLE);
      if (mine == nullptr) return 1;
      link.Signal();
      for (;;)
        if (mine->Save(path.c_str()) < 0) return 2;
    });
    ASSERT_EQ(saver.link().Await(), 1);
    // A delay of 0 to 39999 microseconds spreads the kills over the saver's loop: before a Save,
    // inside one or between two.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    saver.Kill();
    // The first lock taken after the kill tells whether the saver died holding it, so nothing that
    // locks may come before this.
    const tERROR lock = db->GetRecord(uint64_t{0}, nullptr);
    ASSERT_GE(lock, 0);
    if (lock == warnMUTEX_OWNER_DIED) ++died_holding;

    // The file is one whole version: a copy of it loads and verifies.
    const std::string copy = DbPath("copy" + std::to_string(attempt));
    {
      std::ifstream in(path, std::ios::binary);
      std::ofstream out(copy, std::ios::binary);
      out << in.rdbuf();
    }
    // The flags are 0 although the file was saved with checksum and scramble; Load must cope with
    // that by itself.
    auto check = Open(copy, limit, 0, false);
    ASSERT_NE(check, nullptr);
    ASSERT_EQ(check->Load(copy.c_str()), errOK) << "attempt " << attempt;
    EXPECT_TRUE(Sound(*check));
    std::vector<uint8_t> out(kDataSize);
    ASSERT_EQ(check->GetRecord(uint64_t{0}, out.data()), errOK);
    uint64_t saved_version = 0;
    std::memcpy(&saved_version, out.data() + 8, 8);
    // The previous file, or the whole new one; nothing in between.
    EXPECT_TRUE(saved_version == version || saved_version == file_version)
        << saved_version << " of " << version << ", was " << file_version;
    // Versions can be skipped: if the file stays at 1 while version goes to 2, the next attempt
    // may find 1 or 3, but not 2.
    file_version = saved_version;
  }
  // Without a kill under the lock the checks above would pass without having tested an interrupted
  // Save.
  EXPECT_GT(died_holding, 0) << "no kill landed inside a Save";
  std::printf("crash: %d savers killed, %d of them holding the lock; every file whole\n", attempts,
              died_holding);
  // The next Save clears what the killed ones left.
  ASSERT_EQ(db->Save(path.c_str()), errOK);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(CrashTest, WhenEveryHolderIsKilledTheNextOpenerStartsFromTheFile) {
  const std::string path = DbPath();
  {
    // The inner scope closes this client, so the holders below are the image's only ones.
    auto db = Open(path, 0x10000, DBF_CHECKSUM);
    ASSERT_NE(db, nullptr);
    for (uint64_t k = 1; k <= 50; ++k) ASSERT_EQ(db->UpdateRecord(k << 32, Payload(k).data()), 0);
    ASSERT_EQ(db->Save(path.c_str()), errOK);
  }
  // Holders that change the image and die without saving.
  std::vector<std::unique_ptr<Child>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Child>([&](const Child::Link& link) {
      auto mine = Open(path, 0x10000, 0, false);
      if (mine == nullptr || mine->Load(path.c_str()) < 0) return 1;
      // The saved keys are k << 32 with k from 1, so at least 4294967296; 12345 can come only from
      // a holder's unsaved image.
      if (mine->UpdateRecord(12345, Payload(12345).data()) < 0) return 2;
      link.Signal();
      for (;;) pause();
    }));
    ASSERT_EQ(holders.back()->link().Await(), 1);
  }
  // The kills wait until all three have written and signalled, so the image loses its holders with
  // the change still in it.
  for (auto& h : holders) h->Kill();

  auto fresh = Open(path, 0x10000, 0, false);
  ASSERT_NE(fresh, nullptr);
  ClearLines();
  ASSERT_EQ(fresh->Load(path.c_str()), errOK);
  EXPECT_EQ(CountLines("velk\tLoad: connected to existing MMF"), 0);  // read from the file
  // The three killed holders must not be counted.
  EXPECT_EQ(Data(fresh->handle())->pHeader->Clients, 1u);
  EXPECT_EQ(fresh->GetRecord(12345, nullptr), errRECORD_NOT_FOUND);
  for (uint64_t k = 1; k <= 50; ++k) EXPECT_EQ(fresh->GetRecord(k << 32, nullptr), errOK) << k;
  EXPECT_TRUE(Sound(*fresh));
}

}  // namespace
}  // namespace velk
