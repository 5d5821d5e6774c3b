// Who is alive, as the kernel tells it: holders and makers of an image
// killed with SIGKILL, and a close that must wait for the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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

// A shared lock on a region's name held by nobody in its holder table: a
// descriptor the table does not count (one that shares a holder's open file
// description, or an earlier module's). The lock says that somebody holds
// the region, whatever the table says.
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
        platform::SectionObjectName(Data(obj)->SectionName, name, sizeof name, nullptr) < 0)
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
  // The keys of the records the file `path` holds, loaded afresh.
  std::vector<uint64_t> KeysInFile(const std::string& path, tDWORD limit = kLimit) {
    auto check = testing::OpenClient(host(), path, limit, 0, kDataSize, false);
    std::vector<uint64_t> keys;
    if (check == nullptr || check->Load(path.c_str()) != errOK) {
      ADD_FAILURE() << "cannot load " << path;
      return keys;
    }
    uint64_t key = 0;
    for (tDWORD i = 0; check->EnumRecords(i, &key, nullptr) >= 0; ++i) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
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

TEST_F(LivenessTest, TheLastCloserRemovesTheRegionUnlessALockStillHoldsIt) {
  const std::string path = DbPath();
  const std::string region = RegionOf(path);
  auto a = Open(path, 0);
  ASSERT_NE(a, nullptr);
  Holder(path)->Kill();
  a.reset();
  EXPECT_FALSE(RegionExists(region));

  a = Open(path, 0);
  ASSERT_NE(a, nullptr);
  auto lingering = std::make_unique<LingeringLock>(region);
  ASSERT_TRUE(lingering->held());
  a.reset();
  EXPECT_TRUE(RegionExists(region));  // somebody holds it: not for this close to remove
  lingering.reset();
  auto other = Open(DbPath("other"), 0);  // an attach sweeps what nobody holds
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(RegionExists(region));
}

TEST_F(LivenessTest, RegionsWhoseHoldersAllDiedAreRemovedAtTheNextAttach) {
  const std::string dead = RegionOf(DbPath("dead"));
  const std::string locked = RegionOf(DbPath("locked"));
  const std::string live = RegionOf(DbPath("live"));
  auto live_holder = Holder(DbPath("live"));
  auto dead_holder = Holder(DbPath("dead"));
  auto locked_holder = Holder(DbPath("locked"));
  auto lingering = std::make_unique<LingeringLock>(locked);
  ASSERT_TRUE(lingering->held());
  dead_holder->Kill();
  locked_holder->Kill();
  // The suite's other processes sweep too, so the dead regions may be gone
  // already; the live one, and the one a lock still holds, stay whoever
  // sweeps.
  ClearLines();
  auto other = Open(DbPath("other"), 0);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(RegionExists(dead));
  EXPECT_TRUE(RegionExists(locked));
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
  lingering.reset();
  auto next = Open(DbPath("next"), 0);
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(RegionExists(locked));
  EXPECT_TRUE(RegionExists(live));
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

// The exit status of a child that may not make a pid namespace.
constexpr int kNoNamespace = 77;

// A holder whose pid means nothing here (it is 1 in its own pid namespace)
// is alive all the same: an attach to another database sweeps nothing of
// its region, the next opener joins its image, and its Save keeps the
// opener's write.
TEST_F(LivenessTest, AHolderInAnotherPidNamespaceKeepsItsImageAndEveryonesWrites) {
  const std::string path = DbPath();
  Child container([&](const Child::Link& link) {
    if (unshare(CLONE_NEWPID) != 0) return kNoNamespace;
    const pid_t holder = fork();
    if (holder < 0) return 1;
    if (holder == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      auto mine = Open(path, 0);
      if (mine == nullptr || getpid() != 1) _exit(2);
      if (mine->UpdateRecord(1, Payload(1).data()) != errOK) _exit(3);
      link.Signal();
      if (link.Await() != 2) _exit(4);
      _exit(mine->Save(path.c_str()) == errOK ? 0 : 5);
    }
    int status = 0;
    if (waitpid(holder, &status, 0) != holder) return 6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 7;
  });
  if (container.link().Await() != 1) {
    const int status = container.Wait();
    if (status == kNoNamespace) GTEST_SKIP() << "no right to make a pid namespace";
    FAIL() << "the holder in its own pid namespace ended with " << status;
  }
  auto other = Open(DbPath("other"), 0);  // sweeps the user's dead regions
  ASSERT_NE(other, nullptr);
  auto mine = Open(path, 0, false);
  ASSERT_NE(mine, nullptr);
  ClearLines();
  ASSERT_EQ(mine->Load(path.c_str()), errOK);
  EXPECT_EQ(CountLines("velk\tLoad: connected to existing MMF"), 1);
  EXPECT_EQ(Clients(*mine), 2u);
  ASSERT_EQ(mine->UpdateRecord(2, Payload(2).data()), errOK);
  container.link().Signal(2);
  EXPECT_EQ(container.Wait(), 0);
  mine.reset();
  EXPECT_EQ(KeysInFile(path), (std::vector<uint64_t>{1, 2}));
}

// A child made by fork() holds no share of the objects it inherited: they
// refuse it, whatever the parent does, until it attaches them anew; then it
// is a holder of its own, and the image lives while it holds it.
TEST_F(LivenessTest, AForkedChildIsRefusedTheInheritedObjectUntilItAttachesItsOwn) {
  const std::string path = DbPath();
  auto a = Open(path, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->UpdateRecord(1, Payload(1).data()), errOK);
  ASSERT_EQ(a->Save(path.c_str()), errOK);
  Child child([&](const Child::Link& link) {
    ClearLines();
    std::vector<uint8_t> out(kDataSize);
    if (a->UpdateRecord(5, Payload(5).data()) != errNOT_INITIALIZED) return 1;
    if (a->GetRecord(uint64_t{1}, out.data()) != errNOT_INITIALIZED) return 2;
    if (a->Save(path.c_str()) != errNOT_INITIALIZED) return 3;
    if (CountLines("velk\tUpdateRecord: the object was attached by the parent of this forked "
                   "process") != 1)
      return 4;
    // A Load attaches the same object anew, as this process's own.
    if (a->Load(path.c_str()) != errOK || CountLines("connected to existing MMF") != 1) return 5;
    if (a->UpdateRecord(6, Payload(6).data()) != errOK) return 6;
    link.Signal();
    if (link.Await() != 2) return 7;  // the parent has closed its object
    return a->Save(path.c_str()) == errOK ? 0 : 8;
  });
  ASSERT_EQ(child.link().Await(), 1);
  EXPECT_EQ(Clients(*a), 2u);
  ASSERT_EQ(a->UpdateRecord(7, Payload(7).data()), errOK);
  a.reset();
  // The child's share keeps the image: the next opener joins it.
  auto b = Open(path, 0, false);
  ASSERT_NE(b, nullptr);
  ClearLines();
  ASSERT_EQ(b->Load(path.c_str()), errOK);
  EXPECT_EQ(CountLines("velk\tLoad: connected to existing MMF"), 1);
  EXPECT_EQ(Clients(*b), 2u);
  ASSERT_EQ(b->UpdateRecord(8, Payload(8).data()), errOK);
  child.link().Signal(2);
  EXPECT_EQ(child.Wait(), 0);
  b.reset();
  EXPECT_EQ(KeysInFile(path), (std::vector<uint64_t>{1, 6, 7, 8}));
}

// Holder processes that each attached one object, wrote their key and wait
// to be let go; those not let go are killed.
class HolderCrowd {
 public:
  ~HolderCrowd() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
    for (const int fd : {ready_[0], ready_[1], go_[0], go_[1]})
      if (fd >= 0) close(fd);
  }
  // Starts `count` holders; true once each has attached and written.
  bool Start(uint32_t count, const std::function<bool(uint32_t)>& attach_and_write) {
    if (pipe(ready_) != 0 || pipe(go_) != 0) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid < 0) return false;
      if (pid == 0) {
        close(go_[1]);
        char c = attach_and_write(i) ? 1 : 0;
        if (write(ready_[1], &c, 1) != 1 || c == 0) _exit(1);
        (void)!read(go_[0], &c, 1);  // let go when the parent closes its end
        _exit(0);
      }
      pids_.push_back(pid);
    }
    for (uint32_t i = 0; i < count; ++i) {
      char c = 0;
      if (read(ready_[0], &c, 1) != 1 || c != 1) return false;
    }
    return true;
  }
  void Kill(uint32_t i) {
    kill(pids_[i], SIGKILL);
    waitpid(pids_[i], nullptr, 0);
    pids_[i] = -1;
  }
  // Lets the rest go and waits for them.
  void Release() {
    close(go_[1]);
    go_[1] = -1;
    for (pid_t& pid : pids_)
      if (pid > 0) waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
};

// Clients counts exactly the live holders, however many they are, and
// reaps exactly the killed ones; the last close removes the name; nothing a
// killed holder wrote is lost.
TEST_F(LivenessTest, ClientsCountsEveryLiveHolderOfACrowdAndReapsExactlyTheKilled) {
  struct Case {
    uint32_t holders;
    uint32_t kill_every;
  };
  for (const Case c : {Case{70, 10}, Case{1024, 8}}) {
    SCOPED_TRACE(c.holders);
    const std::string path = DbPath("crowd" + std::to_string(c.holders));
    const std::string region = RegionOf(path);
    // Room for every holder's record: none is evicted.
    const auto open = [&] {
      return testing::OpenClient(host(), path, 1 << 20, 0, kDataSize, true);
    };
    const auto key_of = [](uint32_t i) { return (uint64_t{i} << 53) | 1; };
    auto a = open();
    ASSERT_NE(a, nullptr);
    HolderCrowd crowd;
    ASSERT_TRUE(crowd.Start(c.holders, [&](uint32_t i) {
      static std::unique_ptr<tavrin::VelkLedger> mine;  // lives until the process ends
      mine = open();
      if (mine == nullptr) return false;
      // A thousand processes attaching at once may keep a record call waiting
      // past its time: refused, and tried again.
      tERROR put;
      while ((put = mine->UpdateRecord(key_of(i), Payload(key_of(i)).data())) == errTIMEOUT) {
      }
      return put == errOK;
    }));
    EXPECT_EQ(Clients(*a), c.holders + 1);
    uint32_t killed = 0;
    for (uint32_t i = 0; i < c.holders; i += c.kill_every, ++killed) crowd.Kill(i);
    auto b = open();  // an attach reaps
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Clients(*b), c.holders - killed + 2);
    b.reset();
    EXPECT_EQ(Clients(*a), c.holders - killed + 1);
    crowd.Release();
    ASSERT_EQ(a->Save(path.c_str()), errOK);
    a.reset();
    EXPECT_FALSE(RegionExists(region));  // the last close, not the next attach
    const std::vector<uint64_t> keys = KeysInFile(path, 1 << 20);
    ASSERT_EQ(keys.size(), c.holders);
    for (uint32_t i = 0; i < c.holders; ++i) EXPECT_EQ(keys[i], key_of(i)) << i;
  }
}

}  // namespace
}  // namespace velk
