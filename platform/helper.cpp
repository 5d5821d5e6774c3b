// Helper threads (declared in system.h). A thread is kept after its work for
// the next: starting one takes 60-100 us on the machines measured, about as
// much as a Save or Load of 1 MiB does beside its hashing.
//
// A helper belongs to one party at a time: the caller that started it (until
// JoinHelper or ReleaseHelper), itself (released, until its work is done),
// or the idle list. An idle helper ends after kIdleLife without work; an
// ended one is joined by whoever next takes it from the list.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/system.h"

namespace velk::platform {

struct Helper {
  pthread_t thread{};
  pid_t process = 0;  // a child of this process has none of its threads
  // Guards what follows; `wake` tells the thread of work or of `quit`,
  // `finished` tells the caller of `done`.
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable finished;
  void (*work)(void*) = nullptr;  // set while there is work to run
  void* argument = nullptr;
  bool done = false;      // the work has run and the caller has not joined it
  bool released = false;  // the caller let go: the helper parks itself when done
  bool quit = false;      // end without waiting for more work
};

namespace {

constexpr int kIdleHelpers = 4;
constexpr auto kIdleLife = std::chrono::seconds(1);
// The times JoinHelper looks whether the work is done before it sleeps.
constexpr int kJoinSpins = 64;

// Swapped atomically rather than under a lock, which a fork could leave held
// in the child.
std::atomic<Helper*> idle[kIdleHelpers];
std::atomic<Helper*> retired{nullptr};  // told to end for want of room in `idle`
std::atomic<int> alive{0};              // made and not yet joined, in this process
std::atomic<int> on_their_own{0};       // released with their work still to finish

// Ends and frees a helper that no one else has. One of the parent's, in a
// child, is only forgotten: its thread is not there.
void Collect(Helper* h) {
  if (h == nullptr || h->process != getpid()) return;
  {
    const std::lock_guard<std::mutex> held(h->lock);
    h->quit = true;
  }
  h->wake.notify_one();
  pthread_join(h->thread, nullptr);
  delete h;
  alive.fetch_sub(1);
}

// Puts a helper with no work into the idle list, or ends it.
void Park(Helper* h) {
  for (auto& slot : idle) {
    Helper* empty = nullptr;
    if (slot.compare_exchange_strong(empty, h)) return;
  }
  {
    const std::lock_guard<std::mutex> held(h->lock);
    h->quit = true;
  }
  h->wake.notify_one();
  Collect(retired.exchange(h));
}

void* RunHelper(void* argument) {
  auto* h = static_cast<Helper*>(argument);
  std::unique_lock<std::mutex> held(h->lock);
  for (;;) {
    while (h->work == nullptr && !h->quit) {
      if (h->wake.wait_for(held, kIdleLife) == std::cv_status::timeout && h->work == nullptr)
        h->quit = true;
    }
    if (h->work == nullptr) return nullptr;
    void (*work)(void*) = h->work;
    void* work_argument = h->argument;
    held.unlock();
    work(work_argument);
    held.lock();
    h->work = nullptr;
    if (h->released) {
      h->released = false;
      held.unlock();
      Park(h);
      on_their_own.fetch_sub(1);
      held.lock();
    } else {
      h->done = true;
      h->finished.notify_all();
    }
  }
}

// Before a fork: released work is waited for (what it holds would stay
// held in the child) and every idle helper ends, so that the process forks
// with no thread of the module's (a child is left none of its parent's to
// join, and may start threads of its own under any tool).
void CollectAll() {
  while (on_their_own.load() > 0) sched_yield();
  Collect(retired.exchange(nullptr));
  for (auto& slot : idle) Collect(slot.exchange(nullptr));
}

// In the child: none of the parent's helpers is there.
void ForgetHelpers() {
  for (auto& slot : idle) slot.store(nullptr);
  retired.store(nullptr);
  alive.store(0);
  on_their_own.store(0);
}

// Every helper is joined before the module's code goes away; one still at
// its released work is waited for (a while).
struct HelpersAtEnd {
  HelpersAtEnd() = default;
  HelpersAtEnd(const HelpersAtEnd&) = delete;
  HelpersAtEnd& operator=(const HelpersAtEnd&) = delete;
  ~HelpersAtEnd() {
    for (int round = 0; round < 5000; ++round) {
      Collect(retired.exchange(nullptr));
      for (auto& slot : idle) Collect(slot.exchange(nullptr));
      if (alive.load() <= 0) return;
      usleep(1000);
    }
  }
} helpers_at_end;

// Unregistered by the C library when the module is unloaded.
void WatchForks() {
  static const bool watching = pthread_atfork(CollectAll, nullptr, ForgetHelpers) == 0;
  (void)watching;
}

}  // namespace

bool StartHelper(void (*work)(void*), void* argument, Helper** out) {
  *out = nullptr;
  WatchForks();
  const pid_t self = getpid();
  for (auto& slot : idle) {
    Helper* h = slot.exchange(nullptr);
    if (h == nullptr || h->process != self) continue;
    std::unique_lock<std::mutex> held(h->lock);
    if (h->quit) {  // ended, or ending, for want of work
      held.unlock();
      Collect(h);
      continue;
    }
    h->work = work;
    h->argument = argument;
    held.unlock();
    h->wake.notify_one();
    *out = h;
    return true;
  }
  auto* h = new (std::nothrow) Helper;
  if (h == nullptr) return false;
  h->process = self;
  h->work = work;
  h->argument = argument;
  // The thread takes no signal, now or in later work.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int started = pthread_create(&h->thread, nullptr, RunHelper, h);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started != 0) {
    delete h;
    return false;
  }
  alive.fetch_add(1);
  *out = h;
  return true;
}

void JoinHelper(Helper* helper) {
  if (helper == nullptr) return;
  std::unique_lock<std::mutex> held(helper->lock);
  // Work that is about done ends within microseconds: waiting for that
  // awake is far quicker than being woken.
  for (int i = 0; i < kJoinSpins && !helper->done; ++i) {
    held.unlock();
    sched_yield();
    held.lock();
  }
  helper->finished.wait(held, [helper] { return helper->done; });
  helper->done = false;
  held.unlock();
  Park(helper);
}

void ReleaseHelper(Helper* helper) {
  if (helper == nullptr) return;
  bool done = false;
  {
    const std::lock_guard<std::mutex> held(helper->lock);
    done = helper->done;
    if (done) {
      helper->done = false;
    } else {
      helper->released = true;
      on_their_own.fetch_add(1);
    }
  }
  if (done) Park(helper);
}

}  // namespace velk::platform
