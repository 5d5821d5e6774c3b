// The machine-wide mutex objects: across processes, after a holder's death,
// recursion, namespaces and refused segments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/host.h"
#include "tavrin/trace_levels.h"
#include "test_util.h"

namespace tavrin {
namespace {

using testing_util::HostTest;

// A child process that takes a lock and holds it until told to let go (or is
// killed). The parent learns that the lock is held from a pipe.
class Holder {
 public:
  // Takes the parent's lock.
  explicit Holder(Mutex& mutex) {
    Start([this, &mutex] { return mutex.Lock(TV_TIMEOUT_INFINITE) == errOK && Hold(mutex); });
  }
  // Opens the lock `name` itself, after `prepare`.
  Holder(Host& host, const std::string& name, const std::function<void()>& prepare) {
    Start([&] {
      prepare();
      Mutex mutex(host, name);
      return mutex.Lock(TV_TIMEOUT_INFINITE) == errOK && Hold(mutex);
    });
  }
  ~Holder() {
    close(held_fd_);
    close(go_fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // Lets the child release the lock and exit; its exit status.
  int Finish() {
    const char c = 'g';
    EXPECT_EQ(write(go_fd_, &c, 1), 1);
    return Wait();
  }
  pid_t pid() const { return pid_; }
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }

 private:
  // In the child: tells the parent, waits for the word, releases.
  bool Hold(Mutex& mutex) {
    const char ok = 'L';
    if (write(held_w_, &ok, 1) != 1) _exit(2);
    char c;
    if (read(go_r_, &c, 1) != 1) _exit(3);
    return mutex.Release() == errOK;
  }
  void Start(const std::function<bool()>& take_and_hold) {
    int held[2], go[2];
    EXPECT_EQ(pipe(held), 0);
    EXPECT_EQ(pipe(go), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(held[0]);
      close(go[1]);
      held_w_ = held[1];
      go_r_ = go[0];
      if (take_and_hold()) _exit(0);
      const char failed = 'F';
      if (write(held_w_, &failed, 1) != 1) _exit(2);
      _exit(4);
    }
    close(held[1]);
    close(go[0]);
    held_fd_ = held[0];
    go_fd_ = go[1];
    char c = 0;
    EXPECT_EQ(read(held_fd_, &c, 1), 1);
    EXPECT_EQ(c, 'L');
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  int held_fd_ = -1;
  int go_fd_ = -1;
  int held_w_ = -1;  // the child's ends
  int go_r_ = -1;
};

class MutexLock : public HostTest {};

TEST_F(MutexLock, ModulePathNamesAndCompletesTheLock) {
  hOBJECT m = nullptr;
  ASSERT_EQ(host_.CreateObject(host_.root(), TV_IID_MUTEX, &m), errOK);
  const auto* sync = static_cast<const tvMutexMethods*>(m->vtbl);
  EXPECT_EQ(sync->SyncLock(m, 0), errOBJECT_NOT_COMPLETE);
  EXPECT_EQ(host_.CompleteObject(m), errPARAMETER_INVALID) << "a lock needs a name";
  tDWORD out_size = 0;
  ASSERT_EQ(m->sys->SetStringProperty(m, &out_size, TV_PROP_OBJECT_NAME, "VELKv2", 7, -12), errOK);
  EXPECT_EQ(out_size, 7u);
  ASSERT_EQ(m->sys->CompleteChildObject(m), errOK);
  EXPECT_EQ(m->sys->SetStringProperty(m, nullptr, TV_PROP_OBJECT_NAME, "other", 6, -12),
            errPROPERTY_READ_ONLY);
  char name[16] = {};
  EXPECT_EQ(host_.GetProperty(m, TV_PROP_OBJECT_NAME, name, sizeof name, &out_size), errOK);
  EXPECT_STREQ(name, "VELKv2");
  EXPECT_EQ(host_.Method(m, 0), reinterpret_cast<tvMethod>(sync->SyncLock));

  EXPECT_EQ(sync->SyncLock(m, 100), errOK);
  EXPECT_EQ(sync->SyncRelease(m), errOK);
  EXPECT_EQ(sync->SyncRelease(m), errPARAMETER_INVALID) << "not held any more";

  // The segment bears the name of the namespace and the lock, owner-only.
  struct stat st;
  const std::string path = "/dev/shm" + Host::LockSegmentName(ns_, "VELKv2");
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(host_.CloseObject(m), errOK);
}

TEST_F(MutexLock, HeldByAnotherProcessTimesOut) {
  Mutex mutex(host_, "VELKv2");
  ASSERT_EQ(mutex.status(), errOK);
  Holder holder(mutex);
  // A waiter spins, then naps, then sleeps in the kernel: none of it may give
  // the lock up before its time.
  for (const tDWORD timeout_ms : {0u, 5u, 30u, 100u}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mutex.Lock(timeout_ms), errTIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout_ms))
        << timeout_ms;
  }
  EXPECT_EQ(holder.Finish(), 0);
  EXPECT_EQ(mutex.Lock(5000), errOK);
  EXPECT_EQ(mutex.Release(), errOK);
}

// A thread remembers the lock it found last; a handle that comes back for
// another object after a close must reach the new object's lock.
TEST_F(MutexLock, AHandleMadeAgainAfterACloseReachesItsNewLock) {
  Mutex held(host_, "held");
  ASSERT_EQ(held.status(), errOK);
  Holder holder(held);
  bool reused = false;
  for (int i = 0; i < 4; ++i) {
    hOBJECT first = nullptr;
    {
      Mutex free_lock(host_, "free");
      ASSERT_EQ(free_lock.Lock(0), errOK);
      ASSERT_EQ(free_lock.Release(), errOK);
      first = free_lock.handle();
    }
    Mutex again(host_, "held");
    reused = reused || again.handle() == first;
    EXPECT_EQ(again.Lock(0), errTIMEOUT) << "round " << i;
  }
  EXPECT_EQ(holder.Finish(), 0);
  if (!reused) GTEST_SKIP() << "the host never gave a closed handle out again";
}

TEST_F(MutexLock, HolderKilledGivesOwnerDiedThenWorks) {
  Mutex mutex(host_, "VELKv2");
  ASSERT_EQ(mutex.status(), errOK);
  {
    Holder holder(mutex);
    holder.Kill();
  }
  EXPECT_EQ(mutex.Lock(5000), warnMUTEX_OWNER_DIED);
  EXPECT_EQ(mutex.Release(), errOK);
  EXPECT_EQ(mutex.Lock(5000), errOK);
  EXPECT_EQ(mutex.Release(), errOK);
  Holder again(mutex);  // another process can take it too
  EXPECT_EQ(again.Finish(), 0);
}

TEST_F(MutexLock, HolderMayLockAgainOthersWaitForTheLastRelease) {
  Mutex mine(host_, "VELKv2");
  Mutex same_name(host_, "VELKv2");  // a second object of the same lock
  ASSERT_EQ(mine.status(), errOK);
  ASSERT_EQ(same_name.status(), errOK);
  ASSERT_EQ(mine.Lock(0), errOK);
  EXPECT_EQ(same_name.Lock(0), errOK) << "same thread: recursive";
  auto other_thread = [&](tDWORD timeout) {
    tERROR r = errOK;
    std::thread t([&] {
      r = same_name.Lock(timeout);
      if (r >= 0) same_name.Release();
    });
    t.join();
    return r;
  };
  EXPECT_EQ(other_thread(50), errTIMEOUT);
  EXPECT_EQ(mine.Release(), errOK);
  EXPECT_EQ(other_thread(50), errTIMEOUT) << "still held once";
  std::thread([&] { EXPECT_EQ(same_name.Release(), errPARAMETER_INVALID); }).join();
  EXPECT_EQ(same_name.Release(), errOK);
  EXPECT_EQ(other_thread(5000), errOK);
}

TEST_F(MutexLock, NamespacesAndNamesDoNotShare) {
  Mutex mutex(host_, "VELKv2");
  ASSERT_EQ(mutex.status(), errOK);
  Holder holder(mutex);
  {
    Mutex other_name(host_, "VELKv3");
    EXPECT_EQ(other_name.Lock(100), errOK);
    EXPECT_EQ(other_name.Release(), errOK);
    Host other(HostOptions{ns_ + ".other", 0});
    Mutex other_ns(other, "VELKv2");
    EXPECT_EQ(other_ns.Lock(100), errOK);
    EXPECT_EQ(other_ns.Release(), errOK);
  }
  Host::RemoveLockNamespace(ns_ + ".other");
  EXPECT_EQ(mutex.Lock(100), errTIMEOUT) << "the fixture's host is active again";
  EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(MutexLock, ExcludesAcrossProcesses) {
  // Unlocked read-modify-write of a shared counter by several processes.
  auto* counter = static_cast<volatile int*>(
      mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counter, MAP_FAILED);
  *counter = 0;
  constexpr int kProcesses = 4, kRounds = 300;
  pid_t pids[kProcesses];
  for (pid_t& pid : pids) {
    pid = fork();
    if (pid == 0) {
      Mutex mutex(host_, "counter");  // each opens the lock itself
      for (int i = 0; i < kRounds; ++i) {
        if (mutex.Lock(30000) != errOK) _exit(1);
        const int v = *counter;
        sched_yield();
        *counter = v + 1;
        mutex.Release();
      }
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(*counter, kProcesses * kRounds);
  munmap(const_cast<int*>(counter), sizeof(int));
}

// A holder that exits holding the lock `hold_us` after it took it, while
// the parent is already waiting: the waiter may be spinning, napping or
// blocked when the holder dies, and must get the lock with the warning
// whichever.
TEST_F(MutexLock, HolderDyingWhileOthersSpinOrWaitGivesOwnerDied) {
  Mutex mutex(host_, "VELKv2");
  ASSERT_EQ(mutex.status(), errOK);
  for (const int hold_us : {0, 1, 3, 10, 50, 2000, 30000}) {
    SCOPED_TRACE(hold_us);
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(held[0]);
      const char ok = mutex.Lock(TV_TIMEOUT_INFINITE) == errOK ? 'L' : 'F';
      if (write(held[1], &ok, 1) != 1) _exit(2);
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(hold_us);
      while (std::chrono::steady_clock::now() < until) {
      }
      _exit(0);  // still holding it
    }
    close(held[1]);
    char c = 0;
    EXPECT_EQ(read(held[0], &c, 1), 1);
    EXPECT_EQ(c, 'L');
    close(held[0]);
    EXPECT_EQ(mutex.Lock(5000), warnMUTEX_OWNER_DIED);
    EXPECT_EQ(mutex.Release(), errOK);
    waitpid(pid, nullptr, 0);
  }
}

// A process that ends with exit() while one of its threads holds the lock
// (the exiting one, or a worker still inside the lock), after closing the
// lock's object, leaves it owner-died for the next taker: its mapping of
// the lock stays to the end, so the kernel marks the mutex when the holder
// goes.
TEST_F(MutexLock, AProcessExitingWhileHoldingLeavesTheLockOwnerDied) {
  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "a worker thread holds it" : "the exiting thread holds it");
    // Opened in the child first: the parent's own mapping would keep it.
    const std::string name = worker ? "exit-worker" : "exit-main";
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(held[0]);
      auto mutex = std::make_unique<Mutex>(host_, name);
      std::atomic<char> taken{0};
      auto take = [&] {
        taken = mutex->Lock(TV_TIMEOUT_INFINITE) == errOK ? 'L' : 'F';
        taken.notify_all();
      };
      if (worker) {
        std::thread([&] {
          take();
          for (;;) pause();  // inside the lock until the process ends
        }).detach();
      } else {
        take();
      }
      taken.wait(0);
      mutex.reset();  // closing the object does not release the lock
      const char c = taken;
      if (write(held[1], &c, 1) != 1) _exit(2);
      std::exit(0);
    }
    close(held[1]);
    char c = 0;
    EXPECT_EQ(read(held[0], &c, 1), 1);
    EXPECT_EQ(c, 'L');
    close(held[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    Mutex mutex(host_, name);
    EXPECT_EQ(mutex.Lock(5000), warnMUTEX_OWNER_DIED);
    EXPECT_EQ(mutex.Release(), errOK);
  }
}

// The lock of a mutex object reached through a tvMutexRef, as a module gets
// it from the TV_FN_MUTEX_REF import.
class MutexRef : public HostTest {
 protected:
  tERROR Fill(hOBJECT mutex, tvMutexRef* ref) {
    void* fn = nullptr;
    const tERROR r = host_.root()->sys->ResolveImportFunction(host_.root(), &fn, TV_MODULE_KERNEL,
                                                              TV_FN_MUTEX_REF, 0);
    if (r < 0) return r;
    return reinterpret_cast<tvMutexRefFn>(fn)(mutex, ref);
  }
};

TEST_F(MutexRef, LocksTheObjectsLockAsSyncLockDoes) {
  Mutex mutex(host_, "VELKv2");
  ASSERT_EQ(mutex.status(), errOK);
  tvMutexRef ref{};
  ASSERT_EQ(Fill(mutex.handle(), &ref), errOK);
  ASSERT_NE(ref.Lock, nullptr);
  EXPECT_EQ(ref.Lock(&ref, 0), errOK);
  EXPECT_EQ(mutex.Lock(0), errOK) << "the same lock, recursive";
  std::thread([&] { EXPECT_EQ(ref.Lock(&ref, 20), errTIMEOUT) << "another thread"; }).join();
  EXPECT_EQ(mutex.Release(), errOK);
  EXPECT_EQ(ref.Release(&ref), errOK);
  EXPECT_EQ(ref.Release(&ref), errPARAMETER_INVALID) << "not held any more";
  {
    Holder holder(mutex);
    EXPECT_EQ(ref.Lock(&ref, 50), errTIMEOUT) << "another process";
    EXPECT_EQ(holder.Finish(), 0);
  }
  EXPECT_EQ(ref.Lock(&ref, 5000), errOK);
  EXPECT_EQ(ref.Release(&ref), errOK);
  {
    Holder holder(mutex);
    holder.Kill();
  }
  EXPECT_EQ(ref.Lock(&ref, 5000), warnMUTEX_OWNER_DIED);
  EXPECT_EQ(ref.Release(&ref), errOK);
}

TEST_F(MutexRef, FollowsTheObjectAndAnswersForOneThatIsGone) {
  tvMutexRef ref{};
  EXPECT_EQ(Fill(host_.root(), &ref), errPARAMETER_INVALID) << "not a mutex object";
  hOBJECT incomplete = nullptr;
  ASSERT_EQ(host_.CreateObject(host_.root(), TV_IID_MUTEX, &incomplete), errOK);
  EXPECT_EQ(Fill(incomplete, &ref), errOBJECT_NOT_COMPLETE);
  EXPECT_EQ(Fill(incomplete, nullptr), errPARAMETER_INVALID);
  EXPECT_EQ(host_.CloseObject(incomplete), errOK);

  auto mutex = std::make_unique<Mutex>(host_, "VELKv2");
  ASSERT_EQ(mutex->status(), errOK);
  ASSERT_EQ(Fill(mutex->handle(), &ref), errOK);
  { Mutex other(host_, "other"); }  // another object's close: the ref looks again
  EXPECT_EQ(ref.Lock(&ref, 0), errOK);
  EXPECT_EQ(ref.Release(&ref), errOK);
  {
    Host other(HostOptions{ns_ + ".other", 0});  // the active host knows no such object
    EXPECT_EQ(ref.Lock(&ref, 0), errPARAMETER_INVALID);
  }
  Host::RemoveLockNamespace(ns_ + ".other");
  EXPECT_EQ(ref.Lock(&ref, 0), errOK) << "the fixture's host is active again";
  mutex.reset();  // closed while the ref holds its lock
  EXPECT_EQ(ref.Release(&ref), errOK) << "what the ref took, it gives back";
  EXPECT_EQ(ref.Lock(&ref, 0), errPARAMETER_INVALID) << "the object is gone";
  Mutex again(host_, "VELKv2");
  EXPECT_EQ(again.Lock(0), errOK) << "the lock was left free";
  EXPECT_EQ(again.Release(), errOK);
}

struct Squat {
  const char* what;
  mode_t mode;
  uid_t owner;  // 0: ours
  tERROR result;
};

// A lock segment as stored: the magic, the layout's version, the mutex, a
// word earlier versions used, the holder's pid, thread id and depth; then,
// on the next cache line, the line of waiters: the next ticket and the turn.
constexpr uint32_t kSegmentMagic = 0x4B434C54;
constexpr size_t kMutexOffset = 8;
constexpr size_t kHolderPidOffset = kMutexOffset + sizeof(pthread_mutex_t) + 4;
constexpr size_t kNextTicketOffset = 64;
constexpr size_t kTurnOffset = 68;
constexpr size_t kSegmentSize = 192;

// A mapping of a lock segment of this test's namespace, as another process
// would have it.
class SegmentView {
 public:
  SegmentView(const std::string& shm, size_t size, int flags) : size_(size) {
    fd_ = shm_open(shm.c_str(), O_RDWR | flags, 0600);
    if (fd_ < 0) return;
    if ((flags & O_CREAT) != 0 && ftruncate(fd_, static_cast<off_t>(size)) != 0) return;
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (base != MAP_FAILED) base_ = static_cast<char*>(base);
  }
  ~SegmentView() {
    if (base_ != nullptr) munmap(base_, size_);
    if (fd_ >= 0) close(fd_);
  }
  SegmentView(const SegmentView&) = delete;
  SegmentView& operator=(const SegmentView&) = delete;
  bool ok() const { return base_ != nullptr; }
  std::atomic_ref<uint32_t> word(size_t offset) const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + offset));
  }
  pthread_mutex_t* mutex() const {
    return reinterpret_cast<pthread_mutex_t*>(base_ + kMutexOffset);
  }
  off_t file_size() const {
    struct stat st;
    return fstat(fd_, &st) == 0 ? st.st_size : -1;
  }

 private:
  int fd_ = -1;
  size_t size_;
  char* base_ = nullptr;
};

// A segment that earlier versions made, shorter, is extended when opened and
// its mutex kept: a lock taken through it stays taken.
TEST_F(MutexLock, ASegmentOfAnEarlierShorterLayoutKeepsItsMutex) {
  for (const size_t size : {kMutexOffset + sizeof(pthread_mutex_t),
                            kMutexOffset + sizeof(pthread_mutex_t) + sizeof(uint32_t)}) {
    SCOPED_TRACE(size);
    const std::string name = "short" + std::to_string(size);
    SegmentView old(Host::LockSegmentName(ns_, name), size, O_CREAT | O_EXCL);
    ASSERT_TRUE(old.ok());
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    ASSERT_EQ(pthread_mutex_init(old.mutex(), &attr), 0);
    pthread_mutexattr_destroy(&attr);
    old.word(4).store(1);
    old.word(0).store(kSegmentMagic, std::memory_order_release);
    ASSERT_EQ(pthread_mutex_lock(old.mutex()), 0);

    Mutex mutex(host_, name);
    ASSERT_EQ(mutex.status(), errOK);
    EXPECT_EQ(old.file_size(), static_cast<off_t>(kSegmentSize));
    tERROR other = errOK;
    std::thread([&] { other = mutex.Lock(0); }).join();
    EXPECT_EQ(other, errTIMEOUT) << "the mutex was made anew";
    ASSERT_EQ(pthread_mutex_unlock(old.mutex()), 0);
    std::thread([&] {
      other = mutex.Lock(0);
      if (other == errOK) mutex.Release();
    }).join();
    EXPECT_EQ(other, errOK);
  }
}

// The segment names the holding process, through every take of its thread,
// until the last release; a holder that died is named until the lock is
// taken again.
TEST_F(MutexLock, TheSegmentNamesTheHolder) {
  Mutex mutex(host_, "named");
  ASSERT_EQ(mutex.status(), errOK);
  EXPECT_EQ(mutex.HolderPid(), 0u);
  ASSERT_EQ(mutex.Lock(0), errOK);
  ASSERT_EQ(mutex.Lock(0), errOK);
  EXPECT_EQ(mutex.HolderPid(), static_cast<uint32_t>(getpid()));
  ASSERT_EQ(mutex.Release(), errOK);
  EXPECT_EQ(mutex.HolderPid(), static_cast<uint32_t>(getpid())) << "still held once";
  ASSERT_EQ(mutex.Release(), errOK);
  EXPECT_EQ(mutex.HolderPid(), 0u);
  std::thread([&] { EXPECT_EQ(mutex.Release(), errPARAMETER_INVALID); }).join();
  {
    Holder holder(mutex);
    const uint32_t child = mutex.HolderPid();
    EXPECT_NE(child, 0u);
    EXPECT_NE(child, static_cast<uint32_t>(getpid()));
    holder.Kill();
    EXPECT_EQ(mutex.HolderPid(), child);
  }
  EXPECT_EQ(mutex.Lock(5000), warnMUTEX_OWNER_DIED);
  EXPECT_EQ(mutex.HolderPid(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(mutex.Release(), errOK);
  EXPECT_EQ(mutex.HolderPid(), 0u);
}

// Waiters that died or gave up in line (tickets drawn, turns never taken)
// hold nobody up for good: their turns are skipped, and once the lock is let
// go with nobody waiting, the line is empty again.
TEST_F(MutexLock, TurnsNobodyTakesAreSkipped) {
  Mutex mutex(host_, "abandoned");
  ASSERT_EQ(mutex.status(), errOK);
  SegmentView view(Host::LockSegmentName(ns_, "abandoned"), kSegmentSize, 0);
  ASSERT_TRUE(view.ok());
  // Also with the holder's words left behind by a holder that died (or by
  // a process of an earlier version that took the lock over from it): the
  // lock looks held though it is free.
  struct Case {
    uint32_t abandoned;
    bool stale_holder;
  };
  for (const Case c : {Case{1, false}, Case{3, false}, Case{2, true}}) {
    SCOPED_TRACE(c.abandoned);
    const uint32_t turn = view.word(kTurnOffset).load();
    ASSERT_EQ(view.word(kNextTicketOffset).load(), turn) << "the line was left empty";
    view.word(kNextTicketOffset).store(turn + c.abandoned);
    if (c.stale_holder) {
      view.word(kHolderPidOffset).store(999999);
      view.word(kHolderPidOffset + 4).store(999999);
    }
    EXPECT_EQ(mutex.Lock(5000), errOK);
    EXPECT_EQ(mutex.HolderPid(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(mutex.Release(), errOK);
    EXPECT_EQ(view.word(kTurnOffset).load(), view.word(kNextTicketOffset).load());
  }
  // A waiter that gives up in its turn passes it on, whether it spun or
  // slept in the kernel until then.
  Holder holder(mutex);
  EXPECT_EQ(mutex.Lock(1), errTIMEOUT);
  EXPECT_EQ(view.word(kTurnOffset).load(), view.word(kNextTicketOffset).load());
  EXPECT_EQ(mutex.Lock(100), errTIMEOUT);
  EXPECT_EQ(holder.Finish(), 0);
  EXPECT_EQ(view.word(kTurnOffset).load(), view.word(kNextTicketOffset).load());
  EXPECT_EQ(view.word(kHolderPidOffset).load(), 0u);
}

// A waiter that gives up behind others keeps its place for its next try:
// a caller that retries after time-outs leaves no ticket behind each time.
TEST_F(MutexLock, AWaiterThatRetriesKeepsItsPlace) {
  Mutex mutex(host_, "retry");
  ASSERT_EQ(mutex.status(), errOK);
  SegmentView view(Host::LockSegmentName(ns_, "retry"), kSegmentSize, 0);
  ASSERT_TRUE(view.ok());
  Holder holder(mutex);
  tERROR first = errGENERIC_FAILURE;
  std::thread front([&] {
    first = mutex.Lock(10000);
    if (first == errOK) mutex.Release();
  });
  while (view.word(kNextTicketOffset).load() == view.word(kTurnOffset).load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread([&] {
    EXPECT_EQ(mutex.Lock(5), errTIMEOUT);
    const uint32_t tickets = view.word(kNextTicketOffset).load();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mutex.Lock(5), errTIMEOUT);
    EXPECT_EQ(view.word(kNextTicketOffset).load(), tickets) << "a ticket drawn per try";
  }).join();
  EXPECT_EQ(holder.Finish(), 0);
  front.join();
  EXPECT_EQ(first, errOK);
}

TEST_F(MutexLock, SegmentsOthersCouldPlantOrWriteAreRefused) {
  const Squat cases[] = {
      {"group-writable", 0660, 0, errACCESS_DENIED},
      {"world-readable", 0604, 0, errACCESS_DENIED},
      {"another user's", 0600, 12345, errACCESS_DENIED},
      {"ours, never initialised", 0600, 0, errOK},
  };
  std::vector<std::string> lines;
  host_.SetTraceLevel(kTraceError);
  host_.TraceToCallback([&](hOBJECT, tDWORD, const std::string& line) { lines.push_back(line); });
  int index = 0;
  for (const Squat& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != 0 && geteuid() != 0) continue;  // giving a segment away needs root
    const std::string name = "squat" + std::to_string(index++);
    const std::string shm = Host::LockSegmentName(ns_, name);
    const int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fchmod(fd, c.mode), 0);
    if (c.owner != 0) {
      EXPECT_EQ(fchown(fd, c.owner, -1), 0);
    }
    close(fd);
    lines.clear();
    Mutex mutex(host_, name);
    EXPECT_EQ(mutex.status(), c.result);
    EXPECT_EQ(mutex.handle() != nullptr, c.result == errOK);
    if (c.result == errOK) {
      EXPECT_EQ(mutex.Lock(0), errOK);
      EXPECT_EQ(mutex.Release(), errOK);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(mutex.Lock(0), c.result);
      // The refusal names the segment, its owner and its mode.
      char owner[64];
      std::snprintf(owner, sizeof owner, "belongs to uid %u with mode %04o",
                    static_cast<unsigned>(c.owner != 0 ? c.owner : geteuid()),
                    static_cast<unsigned>(c.mode));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(Host::LockSegmentPath(ns_, name)), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(owner), std::string::npos) << lines[0];
    }
  }
}

// Lock names depend on the namespace and the name alone: processes with
// XDG_RUNTIME_DIR set (to a directory of the user's own) and without find
// the one lock, in /dev/shm.
TEST_F(MutexLock, TheEnvironmentDoesNotChooseTheLock) {
  char dir_template[] = "/tmp/tavrin-runtime-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old != nullptr ? old : "";
  auto set_runtime = [&](bool set) {
    if (set)
      setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  };
  for (const bool holder_has_it : {true, false}) {
    SCOPED_TRACE(holder_has_it ? "the holder has XDG_RUNTIME_DIR" : "the waiter has it");
    // A name of its own each time: a child inherits the parent's mappings.
    const std::string name = holder_has_it ? "runtime-holder" : "runtime-waiter";
    Holder holder(host_, name, [&] { set_runtime(holder_has_it); });
    set_runtime(!holder_has_it);
    Mutex mutex(host_, name);
    ASSERT_EQ(mutex.status(), errOK);
    EXPECT_EQ(mutex.Lock(0), errTIMEOUT) << "two locks for one name";
    EXPECT_EQ(Host::LockSegmentPath(ns_, name), "/dev/shm" + Host::LockSegmentName(ns_, name));
    EXPECT_EQ(holder.Finish(), 0);
  }
  if (old != nullptr)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(rmdir(dir.c_str()), 0) << "nothing was made in the runtime directory";
}

// The host's listener hears of a wait that has lasted kLongLockWaitMs, with
// the holder's pid, and of its end, whether the lock was taken or not; a
// wait with a shorter time-out is never told and never cut in two.
TEST_F(MutexLock, ALongWaitIsToldToTheListenerWithItsHolder) {
  Mutex mutex(host_, "VELKv2");
  ASSERT_EQ(mutex.status(), errOK);
  std::atomic<int> told{0}, ended{0};
  std::atomic<uint32_t> named{0};
  host_.SetLockWaitListener({[&](uint32_t pid) {
                               named = pid;
                               ++told;
                             },
                             [&] { ++ended; }});
  using std::chrono::milliseconds;
  {
    Holder holder(mutex);
    EXPECT_EQ(mutex.Lock(kLongLockWaitMs / 2), errTIMEOUT);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(ended, 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mutex.Lock(kLongLockWaitMs + 300), errTIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(kLongLockWaitMs + 300))
        << "the whole time-out is waited";
    EXPECT_EQ(told, 1);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(named, static_cast<uint32_t>(holder.pid()));

    // Told, and then the lock comes free within the time-out.
    std::thread letgo([&] {
      std::this_thread::sleep_for(milliseconds(kLongLockWaitMs + 200));
      EXPECT_EQ(holder.Finish(), 0);
    });
    EXPECT_EQ(mutex.Lock(10 * kLongLockWaitMs), errOK);
    letgo.join();
    EXPECT_EQ(told, 2);
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(mutex.Release(), errOK);
  }
  host_.SetLockWaitListener({});
  Holder again(mutex);
  EXPECT_EQ(mutex.Lock(kLongLockWaitMs + 100), errTIMEOUT);
  EXPECT_EQ(told, 2) << "a listener taken away hears nothing";
  EXPECT_EQ(again.Finish(), 0);
}

// A wait that is told to the listener goes on in its place: the first in
// line keeps its turn while it is told, and no waiter behind it is handed
// the turn for the listener's sake.
TEST_F(MutexLock, AWaitToldToTheListenerKeepsItsTurn) {
  Mutex mutex(host_, "told");
  ASSERT_EQ(mutex.status(), errOK);
  SegmentView view(Host::LockSegmentName(ns_, "told"), kSegmentSize, 0);
  ASSERT_TRUE(view.ok());
  Holder holder(mutex);
  std::thread::id front_id;
  std::atomic<bool> front_told{false};
  std::atomic<uint32_t> turn_when_told{0};
  host_.SetLockWaitListener({[&](uint32_t) {
                               if (std::this_thread::get_id() != front_id) return;
                               turn_when_told = view.word(kTurnOffset).load();
                               front_told = true;
                             },
                             {}});
  const uint32_t turn = view.word(kTurnOffset).load();
  tERROR first = errGENERIC_FAILURE;
  std::thread front([&] {
    front_id = std::this_thread::get_id();
    first = mutex.Lock(10 * kLongLockWaitMs);
    if (first == errOK) mutex.Release();
  });
  while (view.word(kNextTicketOffset).load() - turn < 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  tERROR second = errGENERIC_FAILURE;
  std::thread behind([&] {
    second = mutex.Lock(10 * kLongLockWaitMs);
    if (second == errOK) mutex.Release();
  });
  while (view.word(kNextTicketOffset).load() - turn < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (tDWORD ms = 0; !front_told && ms < 5 * kLongLockWaitMs; ++ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(front_told);
  EXPECT_EQ(turn_when_told, turn) << "the first in line gave its turn away to be told";
  EXPECT_EQ(holder.Finish(), 0);
  front.join();
  behind.join();
  EXPECT_EQ(first, errOK);
  EXPECT_EQ(second, errOK);
  host_.SetLockWaitListener({});
}

TEST(MutexNaming, EveryNameMapsToItsOwnValidSegmentName) {
  const std::string a = Host::LockSegmentName("a+b", "c");
  const std::string b = Host::LockSegmentName("a", "b+c");
  EXPECT_NE(a, b);
  EXPECT_NE(Host::LockSegmentName("n", "x/y"), Host::LockSegmentName("n", "x%2Fy"));
  const std::string odd = Host::LockSegmentName("n", "Global\\VELK v2/..");
  EXPECT_EQ(odd.find('/', 1), std::string::npos) << odd;
  EXPECT_EQ(Host::LockSegmentName("u1000", "VELKv2"), "/tavrin-lock+u1000+VELKv2");
  EXPECT_EQ(Host::LockSegmentName("n", ""), "");
  EXPECT_EQ(Host::LockSegmentName("n", std::string(300, 'x')), "") << "too long";
}

}  // namespace
}  // namespace tavrin
