// Who is alive, as the kernel tells it: holders and makers of an image
// killed with SIGKILL, and a close that must wait for the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "format/header.h"
#include "module/object.h"
#include "module/registration.h"
#include "platform/section.h"
#include "region/mapping.h"
#include "region/naming.h"
#include "store/database.h"
#include "support/child.h"
#include "support/client.h"
#include "support/lock_holder.h"
#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/trace_levels.h"
#include "tavrin/velkledger.h"

namespace velk {
namespace {

using testing::Child;

constexpr uint32_t kDataSize = 16;
constexpr tDWORD kLimit = 0x10000;

// A shared lock on a region's name held by nobody in its holder table: what
// a holder killed a moment ago leaves until the kernel has finished its exit.
class LingeringLock {
 public:
  explicit LingeringLock(const std::string& object_name)
      : fd_(shm_open(object_name.c_str(), O_RDONLY | O_CLOEXEC, 0)) {
    if (fd_ >= 0 && flock(fd_, LOCK_SH) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LingeringLock() {
    if (fd_ >= 0) close(fd_);
  }
  LingeringLock(const LingeringLock&) = delete;
  LingeringLock& operator=(const LingeringLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

class LivenessTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(host().AttachModule(&ModuleEntry), errOK);
  }
  void TearDown() override {
    close_lock_wait_ms = saved_wait_;
    ModuleTest::TearDown();
  }
  std::unique_ptr<tavrin::VelkLedger> Open(const std::string& path, tDWORD flags,
                                           bool create = true) {
    return testing::OpenClient(host(), path, kLimit, flags, kDataSize, create);
  }
  static std::vector<uint8_t> Payload(uint64_t key) { return testing::KeyPayload(key, kDataSize); }
  static uint32_t Clients(tavrin::VelkLedger& db) { return Data(db.handle())->pHeader->Clients; }
  // The system-wide name of the region of a database file.
  std::string RegionOf(const std::string& path) {
    hOBJECT obj = MakeObject(path);
    char name[128] = "";
    if (obj == nullptr || GetMappedFileName(obj) < 0 ||
        !platform::SectionObjectName(Data(obj)->SectionName, name, sizeof name))
      ADD_FAILURE() << "no region name for " << path;
    return name;
  }
  static bool RegionExists(const std::string& object_name) {
    const int fd = shm_open(object_name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
  // A child that holds the database of `path` (InitNew) until it is killed.
  std::unique_ptr<Child> Holder(const std::string& path) {
    auto child = std::make_unique<Child>([this, path](const Child::Link& link) {
      auto mine = Open(path, 0);
      if (mine == nullptr) return 1;
      link.Signal();
      for (;;) pause();
    });
    EXPECT_EQ(child->link().Await(), 1);
    return child;
  }
  // Saves `count` records to the file `path`, the region then ending.
  void WriteFile(const std::string& path, uint64_t count) {
    auto db = Open(path, 0);
    ASSERT_NE(db, nullptr);
    for (uint64_t k = 1; k <= count; ++k)
      ASSERT_EQ(db->UpdateRecord(k << 32, Payload(k).data()), errOK);
    ASSERT_EQ(db->Save(path.c_str()), errOK);
  }

 private:
  tDWORD saved_wait_ = close_lock_wait_ms;
};

TEST_F(LivenessTest, TheLastLiveHolderSavesOnCloseHoweverManyWereKilled) {
  const std::string path = DbPath();
  auto a = Open(path, DBF_SAVE_ON_CLOSE);
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 2; ++i) Holder(path)->Kill();
  auto c = Open(path, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Clients(*c), 2u);  // A and C; the killed are not counted
  ASSERT_EQ(c->UpdateRecord(7, Payload(7).data()), errOK);
  c.reset();
  EXPECT_EQ(Clients(*a), 1u);
  a.reset();  // the last live holder: it saves

  auto check = Open(path, 0, false);
  ASSERT_NE(check, nullptr);
  ASSERT_EQ(check->Load(path.c_str()), errOK);
  std::vector<uint8_t> out(kDataSize);
  EXPECT_EQ(check->GetRecord(uint64_t{7}, out.data()), errOK);
  EXPECT_EQ(out, Payload(7));
}

TEST_F(LivenessTest, AKilledLockHolderIsCountedOutByTheNextLocker) {
  const std::string path = DbPath();
  auto a = Open(path, 0);
  ASSERT_NE(a, nullptr);
  Child b([&](const Child::Link& link) {
    auto mine = Open(path, 0);
    if (mine == nullptr) return 1;
    // Dies inside a record call, holding the lock.
    host().AddReceiver(tavrin::kEvictionMessageClass, tavrin::kEvictionMessageId,
                       [&](hOBJECT, tDWORD, tDWORD, void*, void*, tDWORD*) -> tERROR {
                         link.Signal();
                         raise(SIGKILL);
                         return errOK;
                       });
    for (uint64_t k = 0;; ++k)
      if (mine->UpdateRecord(k << 40, Payload(k << 40).data()) < 0) return 2;
  });
  ASSERT_EQ(b.link().Await(), 1);
  EXPECT_EQ(b.Wait(), -1);
  EXPECT_EQ(a->GetRecord(uint64_t{0}, nullptr), warnMUTEX_OWNER_DIED);
  EXPECT_EQ(Clients(*a), 1u);
  EXPECT_EQ(CountLines("velk\tReapDeadHolders: 1 dead holder(s) left, clients: 1"), 1);
}

// Killed after reading the file and before the image was whole: the image
// still carries its maker's load mark, and the dead maker's lock on the
// name may linger.
TEST_F(LivenessTest, AnImageWhoseMakerDiedInsideLoadIsNotJoined) {
  const std::string path = DbPath();
  WriteFile(path, 50);
  const std::string region = RegionOf(path);
  ASSERT_FALSE(RegionExists(region));
  Child maker([&](const Child::Link& link) {
    hOBJECT obj = MakeObject(path);
    DatabaseHeader header;
    std::ifstream file(path, std::ios::binary);
    if (obj == nullptr || !file.read(reinterpret_cast<char*>(&header), sizeof header)) return 1;
    if (CreateMappedFile(obj, &header, ImageMode::kToBeFilled) < 0) return 2;
    link.Signal();
    for (;;) pause();
  });
  ASSERT_EQ(maker.link().Await(), 1);
  LingeringLock lingering(region);
  ASSERT_TRUE(lingering.held());
  maker.Kill();

  auto db = Open(path, 0, false);
  ASSERT_NE(db, nullptr);
  ClearLines();
  ASSERT_EQ(db->Load(path.c_str()), errOK);
  EXPECT_EQ(CountLines("velk\tLoad: connected to existing MMF"), 0);  // read from the file
  EXPECT_EQ(Clients(*db), 1u);
  for (uint64_t k = 1; k <= 50; ++k) EXPECT_EQ(db->GetRecord(k << 32, nullptr), errOK) << k;
  // And what is saved over the file is the whole database.
  ASSERT_EQ(db->UpdateRecord(5, Payload(5).data()), errOK);
  ASSERT_EQ(db->Save(path.c_str()), errOK);
  db.reset();
  auto check = Open(path, 0, false);
  ASSERT_NE(check, nullptr);
  ASSERT_EQ(check->Load(path.c_str()), errOK);
  tDWORD count = 0;
  uint64_t key = 0;
  while (check->EnumRecords(count, &key, nullptr) >= 0) ++count;
  EXPECT_EQ(count, 51u);
}

TEST_F(LivenessTest, TheLastCloserRemovesTheRegionWhileAKilledHolderStillLocksIt) {
  const std::string path = DbPath();
  const std::string region = RegionOf(path);
  auto a = Open(path, 0);
  ASSERT_NE(a, nullptr);
  auto b = Holder(path);
  LingeringLock lingering(region);
  ASSERT_TRUE(lingering.held());
  b->Kill();
  a.reset();
  EXPECT_FALSE(RegionExists(region));
}

TEST_F(LivenessTest, RegionsWhoseHoldersAllDiedAreRemovedAtTheNextAttach) {
  const std::string dead = RegionOf(DbPath("dead"));
  const std::string locked = RegionOf(DbPath("locked"));
  const std::string live = RegionOf(DbPath("live"));
  auto live_holder = Holder(DbPath("live"));
  auto dead_holder = Holder(DbPath("dead"));
  auto locked_holder = Holder(DbPath("locked"));
  LingeringLock lingering(locked);
  ASSERT_TRUE(lingering.held());
  dead_holder->Kill();
  locked_holder->Kill();
  // The suite's other processes sweep too, so the dead regions may be gone
  // already; the live one must stay whoever sweeps.
  ClearLines();
  auto other = Open(DbPath("other"), 0);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(RegionExists(dead));
  EXPECT_FALSE(RegionExists(locked));
  EXPECT_TRUE(RegionExists(live));
  // Each removal is traced at level 400 (when another process of the suite
  // removed them first, this one traces nothing for them).
  EXPECT_LE(CountLines("velk\tMappedFile: removed region " + dead, tavrin::kTraceNotable), 1);
  EXPECT_EQ(CountLines("velk\tMappedFile: removed region ", tavrin::kTraceNotable),
            CountLines("velk\tMappedFile: removed region "));
  // A record call scans nothing.
  ClearLines();
  ASSERT_EQ(other->UpdateRecord(1, Payload(1).data()), errOK);
  EXPECT_EQ(CountLines("removed region"), 0);
}

TEST_F(LivenessTest, ACloseWaitsForTheLockHeldByAnotherProcessAndStillSaves) {
  close_lock_wait_ms = 50;
  const std::string path = DbPath();
  auto a = Open(path, DBF_SAVE_ON_CLOSE);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->UpdateRecord(9, Payload(9).data()), errOK);
  testing::LockHolder holder(host(), kVelkLedgerMutexName, 400);
  ASSERT_TRUE(holder.WaitUntilLocked());
  ClearLines();
  const auto start = std::chrono::steady_clock::now();
  a.reset();  // the last client, whose close must not skip its save
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_GE(CountLines("velk\tObjectClose: still waiting for the database mutex"), 2);
  EXPECT_EQ(holder.Wait(), 0);

  auto check = Open(path, 0, false);
  ASSERT_NE(check, nullptr);
  ASSERT_EQ(check->Load(path.c_str()), errOK);
  EXPECT_EQ(check->GetRecord(uint64_t{9}, nullptr), errOK);
}

}  // namespace
}  // namespace velk
