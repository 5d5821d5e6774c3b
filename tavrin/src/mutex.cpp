// Mutex objects (interface 14): one machine-wide lock per name.
//
// A lock is a process-shared, robust, recursive pthread mutex in a POSIX
// shared memory segment named after the host's lock namespace and the
// object's name. The segment is owner-only; one that another user could have
// planted or could write is refused, since its mutex could be a trap.
//
// A process maps each segment once and keeps the mapping for its lifetime:
// a robust mutex is on the robust list of its holder by its mapped address,
// which must stay valid while any thread may hold it. So a mapping is never
// undone, not even when its name is removed, and a lock is reached through a
// plain pointer to it. Segments are never removed by normal use: other
// processes may be using them.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "host_impl.h"
#include "tavrin/trace_levels.h"

namespace tavrin {
namespace {

constexpr char kSegmentPrefix[] = "tavrin-lock+";
constexpr char kShmDir[] = "/dev/shm";

// A segment's file ("/name" is shm_open's).
std::string SegmentPath(const std::string& shm_name) { return kShmDir + shm_name; }
constexpr uint32_t kMagic = 0x4B434C54;  // "TLCK"
constexpr uint32_t kLayoutVersion = 1;

// The segment's contents. `magic` is written last, under the segment's flock,
// once the mutex is initialised.
struct SegmentLayout {
  uint32_t magic;
  uint32_t version;
  pthread_mutex_t mutex;
  // A waiter's ask to have the lock next (see Insist), or 0. Until when the
  // ask stands, on a clock of microseconds that wraps (AskClockNow); only
  // atomic loads, stores and exchanges touch it, without the mutex. It
  // shares the mutex word's cache line. Segments made before it existed end
  // after `mutex`; they are extended when opened, which leaves it 0.
  uint32_t ask;
};
// The size of a segment made before `ask`: one at least this long holds an
// initialised mutex.
constexpr size_t kSegmentSizeBeforeAsk = offsetof(SegmentLayout, ask);

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class FlockGuard {
 public:
  explicit FlockGuard(int fd) : fd_(fd) {
    int rc;
    do {
      rc = flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    held_ = rc == 0;
  }
  ~FlockGuard() {
    if (held_) flock(fd_, LOCK_UN);
  }
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Characters outside [A-Za-z0-9._-] become %XX, so that '%' and '+' never
// appear unescaped and every (namespace, name) pair has its own segment name.
std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string NamespacePrefix(const std::string& lock_namespace) {
  return kSegmentPrefix + Escape(lock_namespace) + "+";
}

tERROR InitMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return errSYSTEM_FAILURE;
  int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? errOK : errSYSTEM_FAILURE;
}

}  // namespace

// One mapping of one lock segment.
class LockSegment {
 public:
  explicit LockSegment(void* base) : base_(base) {}
  ~LockSegment() { munmap(base_, sizeof(SegmentLayout)); }
  LockSegment(const LockSegment&) = delete;
  LockSegment& operator=(const LockSegment&) = delete;
  SegmentLayout* layout() const { return static_cast<SegmentLayout*>(base_); }
  pthread_mutex_t* mutex() const { return &layout()->mutex; }

  // Opens (creating it when missing) the segment `shm_name`. A segment that
  // is not a regular file of this user closed to others is refused with
  // errACCESS_DENIED and `why` says whose it is.
  static tERROR Open(const std::string& shm_name, std::shared_ptr<LockSegment>* out,
                     std::string* why);

 private:
  void* base_;
};

tERROR LockSegment::Open(const std::string& shm_name, std::shared_ptr<LockSegment>* out,
                         std::string* why) {
  UniqueFd fd(shm_open(shm_name.c_str(), O_RDWR | O_CREAT, 0600));
  if (fd.get() < 0) {
    const int error = errno;
    *why = SegmentPath(shm_name) + ": shm_open failed: " + strerrorname_np(error);
    return ErrorFromErrno(error);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errSYSTEM_FAILURE;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    // Another user made it first, or it was opened to others: its mutex
    // could be a trap. Never another name instead: every process of the
    // user must find the one lock.
    char text[160];
    std::snprintf(text, sizeof text,
                  ": the lock segment belongs to uid %u with mode %04o, not to uid %u alone: "
                  "refused",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<unsigned>(geteuid()));
    *why = SegmentPath(shm_name) + text;
    return errACCESS_DENIED;
  }

  // Two first openers must not both initialise the mutex.
  FlockGuard exclusive(fd.get());
  if (!exclusive.held()) return errSYSTEM_FAILURE;
  if (fstat(fd.get(), &st) != 0) return errSYSTEM_FAILURE;
  const bool fresh = st.st_size < static_cast<off_t>(kSegmentSizeBeforeAsk);
  if (st.st_size < static_cast<off_t>(sizeof(SegmentLayout)) &&
      ftruncate(fd.get(), sizeof(SegmentLayout)) != 0)
    return ErrorFromErrno(errno);
  void* base =
      mmap(nullptr, sizeof(SegmentLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return ErrorFromErrno(errno);
  auto segment = std::make_shared<LockSegment>(base);
  SegmentLayout* layout = segment->layout();
  std::atomic_ref<uint32_t> magic(layout->magic);
  if (fresh || magic.load(std::memory_order_acquire) != kMagic) {
    // Also a segment whose creator died before it was initialised.
    const tERROR result = InitMutex(&layout->mutex);
    if (result < 0) return result;
    layout->version = kLayoutVersion;
    magic.store(kMagic, std::memory_order_release);
  } else if (layout->version != kLayoutVersion) {
    return errNOT_SUPPORTED;
  }
  *out = std::move(segment);
  return errOK;
}

namespace {

// The segments this process has mapped, by shared memory name, and those
// whose name was removed since: their mappings stay for the process's life.
struct SegmentRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<LockSegment>> segments;
  std::vector<std::shared_ptr<LockSegment>> retired;
};

// Never destroyed: at exit a thread may still hold a lock, and the kernel
// marks a dead holder's robust mutex owner-died only through its mapping.
SegmentRegistry& Registry() {
  static SegmentRegistry* const registry = new SegmentRegistry;
  return *registry;
}

tERROR AcquireSegment(const std::string& shm_name, std::shared_ptr<LockSegment>* out,
                      std::string* why) {
  SegmentRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  auto it = registry.segments.find(shm_name);
  if (it != registry.segments.end()) {
    *out = it->second;
    return errOK;
  }
  std::shared_ptr<LockSegment> segment;
  const tERROR result = LockSegment::Open(shm_name, &segment, why);
  if (result < 0) return result;
  registry.segments.emplace(shm_name, segment);
  *out = std::move(segment);
  return errOK;
}

// The last lock each thread found. While its host has closed no object since,
// the object is still there, complete, and names the same lock: a client
// that locks and releases one object over and over finds it once.
struct FoundLock {
  uint64_t host_serial = 0;  // 0: empty
  uint64_t closes = 0;
  hOBJECT obj = nullptr;
  pthread_mutex_t* mutex = nullptr;
};
thread_local FoundLock t_found;

// The lock of a complete mutex object. Its mapping outlives the object.
tERROR FindLock(Host::Impl* host, hOBJECT obj, pthread_mutex_t** out) {
  if (host == nullptr) return errPARAMETER_INVALID;
  FoundLock& found = t_found;
  if (found.obj == obj && found.host_serial == host->serial &&
      found.closes == host->closes.load(std::memory_order_acquire)) {
    *out = found.mutex;
    return errOK;
  }
  std::lock_guard lock(host->mu);
  ObjectRecord* rec = host->Find(obj);
  if (rec == nullptr || !rec->mutex) return errPARAMETER_INVALID;
  if (!rec->complete) return errOBJECT_NOT_COMPLETE;
  *out = rec->mutex->segment->mutex();
  found = {host->serial, host->closes.load(std::memory_order_relaxed), obj, *out};
  return errOK;
}

}  // namespace

std::string Host::LockSegmentName(const std::string& lock_namespace, const std::string& name) {
  if (name.empty()) return {};
  std::string shm_name = "/";
  shm_name += NamespacePrefix(lock_namespace);
  shm_name += Escape(name);
  if (shm_name.size() - 1 > NAME_MAX) return {};
  return shm_name;
}

std::string Host::LockSegmentPath(const std::string& lock_namespace, const std::string& name) {
  const std::string shm_name = LockSegmentName(lock_namespace, name);
  return shm_name.empty() ? std::string() : SegmentPath(shm_name);
}

int Host::RemoveLockNamespace(const std::string& lock_namespace) {
  const std::string prefix = NamespacePrefix(lock_namespace);
  DIR* dir = opendir(kShmDir);
  if (dir == nullptr) return ErrorFromErrno(errno);
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
      names.push_back(std::string("/") + entry->d_name);
    }
  }
  closedir(dir);
  int removed = 0;
  SegmentRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  for (const std::string& name : names) {
    if (shm_unlink(name.c_str()) == 0) ++removed;
    auto it = registry.segments.find(name);
    if (it == registry.segments.end()) continue;
    registry.retired.push_back(std::move(it->second));
    registry.segments.erase(it);
  }
  return removed;
}

// ---- the mutex object ----------------------------------------------------------

tERROR Host::Impl::CompleteMutex(hOBJECT obj) {
  std::string name;
  {
    std::lock_guard lock(mu);
    name = Find(obj)->mutex->name;
  }
  const std::string shm_name = Host::LockSegmentName(lock_namespace, name);
  if (shm_name.empty()) return errPARAMETER_INVALID;  // no name, or too long
  std::shared_ptr<LockSegment> segment;
  std::string why;
  const tERROR result = AcquireSegment(shm_name, &segment, &why);
  if (result < 0) {
    if (!why.empty() && kTraceError <= trace_level.load(std::memory_order_relaxed)) {
      lines_formatted.fetch_add(1, std::memory_order_relaxed);
      EmitLine(obj, kTraceError, "tavrin\tmutex " + name + ": " + why);
    }
    return result;
  }
  std::lock_guard lock(mu);
  if (ObjectRecord* rec = Find(obj)) rec->mutex->segment = std::move(segment);
  return errOK;
}

tERROR Host::Impl::GetMutexProperty(ObjectRecord* rec, tDWORD prop_id, void* buffer, tDWORD size,
                                    tDWORD* out_size) {
  if (prop_id != TV_PROP_OBJECT_NAME) return errPROPERTY_NOT_FOUND;
  const std::string& name = rec->mutex->name;
  *out_size = static_cast<tDWORD>(name.size() + 1);
  if (buffer == nullptr) return errOK;
  if (size < name.size() + 1) return errBUFFER_TOO_SMALL;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return errOK;
}

tERROR Host::Impl::SetMutexProperty(ObjectRecord* rec, tDWORD prop_id, const void* buffer,
                                    tDWORD size, tDWORD* out_size) {
  if (prop_id != TV_PROP_OBJECT_NAME) return errPROPERTY_NOT_FOUND;
  if (rec->complete) return errPROPERTY_READ_ONLY;  // its lock is open by that name
  if (buffer == nullptr || size == 0) return errPARAMETER_INVALID;
  const char* text = static_cast<const char*>(buffer);
  rec->mutex->name.assign(text, strnlen(text, size));
  *out_size = static_cast<tDWORD>(rec->mutex->name.size() + 1);
  return errOK;
}

namespace {

// ---- a lock another thread holds ----
//
// The locks guard short critical sections (a record call holds its lock for
// a search and a copy, 0.1 to 0.5 us), taken over and over by the same
// processes. Two things make such a lock collapse under many processes:
//  - a sleeper in the kernel: while one waits there, every release is a
//    futex wake (glibc marks the word for as long as anyone sleeps on it),
//    so the holder pays a system call per call;
//  - hand-overs: the image's cache lines follow the lock, and a process that
//    takes it from another first fetches every line the other wrote.
// So a waiter first spins for a bounded time, mostly waiting: it looks at
// the lock word only now and then, with the waits between looks doubling
// (CPU pause instructions), and tries the lock only when the word looks
// free. Then it naps (a timed sleep, invisible to the holder), with naps
// doubling up to a cap, and after each nap watches the word for a moment:
// the holder lets it go between calls for tens of nanoseconds. The holder
// keeps the lock, and the image's lines, for runs of calls: a process that
// takes over first fetches the lines the others wrote, so the longer the
// runs, the less of the time goes to that. Naps double, so a waiter never
// oversleeps by more than it has already waited. A thread that has just
// held the lock for a run starts its naps at the run's length (FirstNap):
// the others, napping longer by then, get their turn instead of the lock
// passing back and forth between the two most recent holders. A waiter
// that has napped long asks to be next, and the others let it (see "asks"
// below). Past the naps' budget the waiter sleeps in the kernel as before.
// A time-out counts from the end of the spin, so a lock is never given up
// earlier than it was.
//
// Tuned with bench/contention_bench.cpp (Get/Update on one 1 MiB database;
// throughput of N processes over that of 1, pairs of runs) on a shared
// 15-CPU AMD EPYC VM, where a pause takes about 25 ns:
//   blocking at once:                     2: 0.16    4: 0.17-0.21  8: 0.17
//   looks every 2-64 pauses, 4 us:        2: 0.35    4: 0.32-0.38  8: 0.23
//   first wait 6 us, doubling, 50 us:     2: 0.47-0.8 4: 0.30-0.44 8: 0.28-0.34
//   the same with a 200 us budget:        2: 0.46-0.9 4: 0.39-0.42 8: 0.31-0.33
//   yielding the CPU for 1-5 ms after it: no better
//   then naps 20 us doubling to 400 us, one look after each:
//                                         4: 0.56-1.0  8: 0.46-0.80, fairness
//                                         (most calls of one process over the
//                                         fewest) up to 10 at 8 processes
//   naps to 1 ms:                         4: 0.80     8: 0.66, fairness 2.5-3.9
//   naps to 400 us, 2 us of looks after each:
//                                         4: 0.69-0.71 8: 0.61-0.66, fairness
//                                         1.6-3.2
// and on another VM of the same kind (15 CPUs; one process alone moves
// between 5.5 and 9.8 M calls/s from run to run, so absolute rates are the
// steadier figure; 4 and 8 processes, M calls/s, fairness):
//   naps 20 us doubling to 400 us:        4: 3.4-3.6  8: 2.7-2.8
//   naps from 100 us to 2 ms:             4: 3.5-4.1  8: 3.0-3.4, up to 4.5
//   spin of 10 or 200 us instead of 50:   no different
//   naps to 10 ms (budget 200 ms):        4: 4.5-5.6  8: 4.2-4.8, up to 30
//   and the first nap as long as the run just held (kept):
//                                         4: 4.4-5.5  8: 4.1-5.2, 1.3-5.4
// and on 2 of its CPUs (taskset), where a waiter may spin while its holder
// is not running, 2, 4 and 8 processes reached 2.6-2.9 M calls/s with the
// 50 us spin against 0.8-1.1 M/s blocking at once: a spin of tens of
// microseconds costs a preempted holder less than a sleep and a wake. A
// single CPU neither spins nor naps.
constexpr int64_t kSpinBudgetNs = 50000;
constexpr int64_t kFirstWaitNs = 6000;  // before the first look
constexpr int64_t kFirstNapNs = 100000;
constexpr int64_t kLongestNapNs = 10000000;
constexpr int64_t kNapBudgetNs = 200000000;
constexpr int64_t kWatchNs = 2000;  // looking at the lock after each nap
constexpr uint32_t kPausesPerWatch = 4;
// What a run of takes without waiting is taken to have lasted at most, per
// take: a record call holds the lock well under this.
constexpr int64_t kRunNsPerTake = 1000;
constexpr int64_t kRunWindowNs = 20 * kLongestNapNs;

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Whether no thread holds the lock, from its word alone. glibc keeps the
// holder's thread id in the low 30 bits of a robust mutex's word (the
// kernel's FUTEX_TID_MASK); a holder's death leaves them zero, so that the
// next try returns EOWNERDEAD. Elsewhere every look is a try.
inline bool LooksFree(pthread_mutex_t* mutex) {
#if defined(__GLIBC__)
  return (__atomic_load_n(&mutex->__data.__lock, __ATOMIC_RELAXED) & 0x3FFFFFFF) == 0;
#else
  (void)mutex;
  return true;
#endif
}

// The CPUs this process may run on.
int UsableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

// The spin in pauses, measured once: a pause costs from a few to over a
// hundred cycles depending on the CPU.
struct SpinPlan {
  uint32_t budget = 0;  // 0: never spin
  uint32_t first = 1;
  uint32_t watch = 0;  // after a nap
};

SpinPlan MakeSpinPlan() {
  SpinPlan plan;
  if (UsableCpus() < 2) return plan;
  constexpr int64_t kSample = 2000;
  timespec start;
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int64_t i = 0; i < kSample; ++i) CpuPause();
  clock_gettime(CLOCK_MONOTONIC, &end);
  const int64_t ns = std::max<int64_t>(
      1, (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec));
  plan.budget =
      static_cast<uint32_t>(std::clamp<int64_t>(kSpinBudgetNs * kSample / ns, 1, 1 << 24));
  plan.first =
      static_cast<uint32_t>(std::clamp<int64_t>(kFirstWaitNs * kSample / ns, 1, plan.budget));
  plan.watch = static_cast<uint32_t>(std::clamp<int64_t>(kWatchNs * kSample / ns, 0, 1 << 20));
  return plan;
}

const SpinPlan& Plan() {
  static const SpinPlan plan = MakeSpinPlan();
  return plan;
}

// A single CPU neither spins nor naps: its holder runs only while the
// waiter sleeps in the kernel.
bool NapsAllowed() { return Plan().budget > 0; }

// The clock of a lock's time-out: the monotonic clock keeps it right when
// the wall clock jumps. ThreadSanitizer knows only the real-time form of the
// timed lock.
#if defined(__SANITIZE_THREAD__)
constexpr clockid_t kTimeoutClock = CLOCK_REALTIME;
#else
constexpr clockid_t kTimeoutClock = CLOCK_MONOTONIC;
#endif

int64_t Now(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

timespec AsTimespec(int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

// ---- asks --------------------------------------------------------------------
//
// Naps make the lock unfair over short spans: a waiter that naps finds the
// lock free only in the moments it watches, while those spinning beside the
// holder take it at its next release; at 8 processes one of them sometimes
// made a fiftieth of the calls of another in 0.4 s. So a waiter whose naps
// have added up to kAskAfterNs asks for the lock after each further nap
// (Insist): it posts an ask in the segment and watches the lock without
// napping for up to kInsistNs. While an ask stands, every other taker that
// finds the lock free lets it be (StandAside, and the looks of the spin and
// of the naps), so the asker takes it at the next release. An ask stands for
// kAskUs unless renewed: an asker that died or stalls holds nobody up for
// longer, and nobody stands aside for one ask longer than kStandAsideNs.
// Each ask costs a hand-over, so asking sooner buys fairness with throughput.
// 12 to 15 runs each of 8 processes on the VM above, M calls/s, and the most
// calls of one process over the fewest (median of the runs, worst run):
//   no asks:             4.24-5.00 M/s  fairness 3.3-4.9, worst 7.4-14.8
//                                       (51 once)
//   asks after 4 ms:     2.64 M/s       fairness 1.7, worst 2.7
//   after 10 ms:         3.22 M/s       fairness 1.9, worst 2.7
//   after 25 ms:         3.81-4.10 M/s  fairness 2.3-2.4, worst 3.7
//   after 40 ms (kept):  4.25-4.50 M/s  fairness 2.5, worst 4.0-4.5
//   after 50 ms:         4.18 M/s       fairness 2.7, worst 6.8
// At 4 processes, 5.46 M/s after 40 ms, as without asks.
constexpr int64_t kAskAfterNs = 40000000;
constexpr int64_t kInsistNs = 200000;
constexpr uint32_t kAskUs = 50;
constexpr uint32_t kPollsPerRenewal = 64;
constexpr int64_t kStandAsideNs = 100000;

// The ask word of the segment holding `mutex` (every lock lives in one).
std::atomic_ref<uint32_t> AskOf(pthread_mutex_t* mutex) {
  auto* layout = reinterpret_cast<SegmentLayout*>(reinterpret_cast<char*>(mutex) -
                                                  offsetof(SegmentLayout, mutex));
  return std::atomic_ref<uint32_t>(layout->ask);
}

// Microseconds of the monotonic clock, wrapping: asks last microseconds, so
// 32 bits compare safely as a difference.
uint32_t AskClock(int64_t monotonic_ns) { return static_cast<uint32_t>(monotonic_ns / 1000); }
bool Stands(uint32_t until, uint32_t now) {
  return until != 0 && static_cast<int32_t>(until - now) > 0;
}

// Whether an ask stands now (a waiter's own ask is never looked at by it).
bool AnAskStands(pthread_mutex_t* mutex) {
  const uint32_t until = AskOf(mutex).load(std::memory_order_relaxed);
  return until != 0 && Stands(until, AskClock(Now(CLOCK_MONOTONIC)));
}

// Lets an asker take the lock first: waits while the lock looks free and an
// ask stands, at most kStandAsideNs. A holder taking the lock again (it is
// recursive) finds it held and does not wait.
[[gnu::noinline]] void StandAside(pthread_mutex_t* mutex) {
  const std::atomic_ref<uint32_t> ask = AskOf(mutex);
  const int64_t start = Now(CLOCK_MONOTONIC);
  for (int64_t now = start; now - start < kStandAsideNs; now = Now(CLOCK_MONOTONIC)) {
    if (!LooksFree(mutex) || !Stands(ask.load(std::memory_order_relaxed), AskClock(now))) return;
    for (uint32_t i = 0; i < kPausesPerWatch; ++i) CpuPause();
  }
}

// Watches the lock with an ask posted for up to kInsistNs, trying it
// whenever it looks free; the ask is withdrawn after. 0 or EOWNERDEAD when
// the lock was taken, EBUSY when the time ran out.
int Insist(pthread_mutex_t* mutex) {
  const std::atomic_ref<uint32_t> ask = AskOf(mutex);
  const int64_t start = Now(CLOCK_MONOTONIC);
  uint32_t posted = 0;
  int rc = EBUSY;
  for (int64_t now = start; rc == EBUSY && now - start < kInsistNs; now = Now(CLOCK_MONOTONIC)) {
    posted = AskClock(now) + kAskUs;
    if (posted == 0) posted = 1;
    ask.store(posted, std::memory_order_relaxed);
    for (uint32_t i = 0; i < kPollsPerRenewal && rc == EBUSY; ++i) {
      if (LooksFree(mutex)) rc = pthread_mutex_trylock(mutex);
      if (rc == EBUSY) CpuPause();
    }
  }
  // Another asker's newer ask is left standing.
  uint32_t mine = posted;
  ask.compare_exchange_strong(mine, 0, std::memory_order_relaxed);
  return rc;
}

// 0 or EOWNERDEAD when the lock was taken while spinning, EBUSY when the
// budget ran out.
int SpinForLock(pthread_mutex_t* mutex) {
  const SpinPlan& plan = Plan();
  uint32_t step = plan.first;
  for (uint32_t spent = 0; spent < plan.budget; spent += step, step *= 2) {
    const uint32_t pauses = std::min(step, plan.budget - spent);
    for (uint32_t i = 0; i < pauses; ++i) CpuPause();
    if (!LooksFree(mutex) || AnAskStands(mutex)) continue;
    const int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) return rc;
  }
  return EBUSY;
}

// This thread's run: when it last got a lock it had to wait for, and how
// many it took at once since. Per thread rather than per lock: a thread
// that contends for several locks at once is rare.
constinit thread_local int64_t t_waited_for_at = 0;  // on CLOCK_MONOTONIC
constinit thread_local uint64_t t_taken_at_once = 0;

// The first nap of a thread that held the lock for a run: as long as the
// run, the time since it last had to wait, if it took the lock at once all
// along (the count of those takes bounds it, and a wait that long ago does
// not count: a thread that calls now and then is not taken for a runner).
// Others take their turn in the meantime.
int64_t FirstNap(int64_t now_ns) {
  const int64_t since = now_ns - t_waited_for_at;
  if (since > kRunWindowNs) return kFirstNapNs;
  const auto run = static_cast<int64_t>(
      std::min<uint64_t>(t_taken_at_once, kLongestNapNs / kRunNsPerTake) * kRunNsPerTake);
  return std::clamp<int64_t>(std::min(since, run), kFirstNapNs, kLongestNapNs);
}

// 0 or EOWNERDEAD when the lock was taken between naps, EBUSY when the
// budget or the time-out (`deadline_ns` on kTimeoutClock, or -1) ran out.
int NapForLock(pthread_mutex_t* mutex, int64_t deadline_ns) {
  const SpinPlan& plan = Plan();
  int64_t nap = FirstNap(Now(CLOCK_MONOTONIC));
  for (int64_t spent = 0; spent < kNapBudgetNs;
       spent += nap, nap = std::min(2 * nap, kLongestNapNs)) {
    if (deadline_ns >= 0 && Now(kTimeoutClock) + nap >= deadline_ns) break;
    const timespec t = AsTimespec(nap);
    clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
    // Waited long: ask for the lock, if the time-out leaves the time to.
    if (spent + nap >= kAskAfterNs &&
        (deadline_ns < 0 || Now(kTimeoutClock) + kInsistNs < deadline_ns)) {
      const int rc = Insist(mutex);
      if (rc != EBUSY) return rc;
      continue;
    }
    // The holder lets the lock go between its calls for a few tens of
    // nanoseconds; one look would rarely see it free.
    for (uint32_t watched = 0; watched <= plan.watch; watched += kPausesPerWatch) {
      if (watched > 0) {
        for (uint32_t i = 0; i < kPausesPerWatch; ++i) CpuPause();
      }
      if (!LooksFree(mutex) || AnAskStands(mutex)) continue;
      const int rc = pthread_mutex_trylock(mutex);
      if (rc != EBUSY) return rc;
    }
  }
  return EBUSY;
}

// Waits for a lock another thread holds: for ever (deadline -1), or until
// the deadline on kTimeoutClock.
int WaitForLock(pthread_mutex_t* mutex, int64_t deadline_ns) {
  if (deadline_ns < 0) return pthread_mutex_lock(mutex);
  const timespec deadline = AsTimespec(deadline_ns);
#if defined(__SANITIZE_THREAD__)
  return pthread_mutex_timedlock(mutex, &deadline);
#else
  return pthread_mutex_clocklock(mutex, kTimeoutClock, &deadline);
#endif
}

// Takes a lock: at once when it is free (without reading a clock), else
// after spinning, else between naps, else by blocking until the time-out.
tERROR Take(pthread_mutex_t* mutex, tDWORD timeout_ms) {
  if (AskOf(mutex).load(std::memory_order_relaxed) != 0) [[unlikely]]
    StandAside(mutex);
  int rc = pthread_mutex_trylock(mutex);
  if (rc == 0) [[likely]] {
    ++t_taken_at_once;
    return errOK;
  }
  if (rc == EBUSY) rc = SpinForLock(mutex);
  if (rc == EBUSY) {
    // The time-out counts from the end of the spin.
    const int64_t deadline =
        timeout_ms == TV_TIMEOUT_INFINITE
            ? -1
            : Now(kTimeoutClock) + static_cast<int64_t>(timeout_ms) * 1000000LL;
    if (NapsAllowed()) rc = NapForLock(mutex, deadline);
    if (rc == EBUSY) rc = WaitForLock(mutex, deadline);
  }
  if (rc == 0 || rc == EOWNERDEAD) {
    t_waited_for_at = Now(CLOCK_MONOTONIC);
    t_taken_at_once = 0;
  }
  switch (rc) {
    case 0:
      return errOK;
    case ETIMEDOUT:
      return errTIMEOUT;
    case EOWNERDEAD:
      // The holder died inside its critical section; the lock is ours now.
      if (pthread_mutex_consistent(mutex) == 0) return warnMUTEX_OWNER_DIED;
      pthread_mutex_unlock(mutex);
      return errSYSTEM_FAILURE;
    default:
      return errSYSTEM_FAILURE;
  }
}

}  // namespace

// Every release ends here, out of line and by this name: a lock another
// process took is released here without ThreadSanitizer having seen it
// taken, and tests/tsan.supp names this function for that.
[[gnu::noinline]] tERROR ReleaseMutexLock(pthread_mutex_t* mutex) {
  switch (pthread_mutex_unlock(mutex)) {
    case 0:
      return errOK;
    case EPERM:
      return errPARAMETER_INVALID;  // the calling thread does not hold it
    default:
      return errSYSTEM_FAILURE;
  }
}

namespace {

// Bumped whenever a ref may name a lock its object no longer has: a mutex
// object was closed, or another host became the active one.
std::atomic<uint64_t> g_ref_epoch{1};

// Looks the ref's object up on the active host and keeps what it found.
tERROR RefreshRef(tvMutexRef* ref, pthread_mutex_t** out) {
  // Read before the lookup: a close while it runs makes the next call look
  // again.
  const uint64_t epoch = g_ref_epoch.load(std::memory_order_acquire);
  const tERROR found = Guarded([&] { return FindLock(Host::Impl::ActiveImpl(), ref->mutex, out); });
  if (found < 0) return found;
  std::atomic_ref<void*>(ref->lock).store(*out, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(ref->epoch).store(epoch, std::memory_order_release);
  return errOK;
}

tERROR RefLock(tvMutexRef* ref, tDWORD timeout_ms) {
  if (ref == nullptr) return errPARAMETER_INVALID;
  auto* mutex = static_cast<pthread_mutex_t*>(
      std::atomic_ref<void*>(ref->lock).load(std::memory_order_relaxed));
  if (std::atomic_ref<uint64_t>(ref->epoch).load(std::memory_order_acquire) !=
          g_ref_epoch.load(std::memory_order_acquire) ||
      mutex == nullptr) [[unlikely]] {
    const tERROR found = RefreshRef(ref, &mutex);
    if (found < 0) return found;
  }
  return Take(mutex, timeout_ms);
}

tERROR RefRelease(tvMutexRef* ref) {
  if (ref == nullptr) return errPARAMETER_INVALID;
  // The lock's mapping outlives its object: a lock taken through the ref is
  // released through it even when its object was closed meanwhile.
  auto* mutex = static_cast<pthread_mutex_t*>(
      std::atomic_ref<void*>(ref->lock).load(std::memory_order_relaxed));
  return mutex == nullptr ? errPARAMETER_INVALID : ReleaseMutexLock(mutex);
}

}  // namespace

void InvalidateMutexRefs() { g_ref_epoch.fetch_add(1, std::memory_order_acq_rel); }

tERROR ImportMutexRef(hOBJECT obj, tvMutexRef* out) {
  if (out == nullptr) return errPARAMETER_INVALID;
  *out = tvMutexRef{RefLock, RefRelease, obj, nullptr, 0};
  pthread_mutex_t* mutex = nullptr;
  return RefreshRef(out, &mutex);
}

tERROR LockMutex(Host::Impl* host, hOBJECT obj, tDWORD timeout_ms) {
  pthread_mutex_t* mutex = nullptr;
  const tERROR found = Guarded([&] { return FindLock(host, obj, &mutex); });
  if (found < 0) return found;
  return Take(mutex, timeout_ms);
}

tERROR ReleaseMutex(Host::Impl* host, hOBJECT obj) {
  pthread_mutex_t* mutex = nullptr;
  const tERROR found = Guarded([&] { return FindLock(host, obj, &mutex); });
  if (found < 0) return found;
  return ReleaseMutexLock(mutex);
}

tERROR MutexSyncLock(hOBJECT obj, tDWORD timeout_ms) {
  return LockMutex(Host::Impl::ActiveImpl(), obj, timeout_ms);
}

tERROR MutexSyncRelease(hOBJECT obj) { return ReleaseMutex(Host::Impl::ActiveImpl(), obj); }

const tvMutexMethods Host::Impl::kMutexMethods = {MutexSyncLock, MutexSyncRelease};

// ---- the C++ helper -------------------------------------------------------------

Mutex::Mutex(Host& host, const std::string& name) : host_(host) {
  hOBJECT obj = nullptr;
  status_ = host_.CreateObject(host_.root(), TV_IID_MUTEX, &obj);
  if (status_ < 0) return;
  status_ = host_.SetProperty(obj, TV_PROP_OBJECT_NAME, name.c_str(),
                              static_cast<tDWORD>(name.size() + 1), nullptr);
  if (status_ >= 0) status_ = host_.CompleteObject(obj);
  if (status_ < 0) {
    host_.CloseObject(obj);
    return;
  }
  obj_ = obj;
}

Mutex::~Mutex() {
  if (obj_ != nullptr) host_.CloseObject(obj_);
}

tERROR Mutex::Lock(tDWORD timeout_ms) {
  return obj_ ? LockMutex(host_.impl_.get(), obj_, timeout_ms) : status_;
}

tERROR Mutex::Release() { return obj_ ? ReleaseMutex(host_.impl_.get(), obj_) : status_; }

}  // namespace tavrin
