// The wait policy (see lock_wait.h).
//
// A taker that finds others in line, or the lock held, draws a ticket
// (next_ticket) and waits for its turn (turn == its ticket). The one whose
// turn it is takes the lock as soon as it is free and then keeps it: it
// takes it again without waiting until it has run for kSliceNs while others
// are in line; then it draws a new ticket and passes the turn on (turn + 1).
// Releasing with nobody behind it, it ends the line (turn == next_ticket):
// while nobody waits, everyone takes the lock freely, as before any line.
//
// Those waiting for a later turn sleep on the turn word, each woken alone
// when its turn is near: FUTEX_WAKE_BITSET with one bit of 32 by the
// ticket. The one next in line watches the turn word (the holder only
// reads that line, so watching it costs the holder nothing) and says it is
// awake (ready). Whoever passes the turn on wakes, besides the new turn's
// thread, the one after it: it is done with the lock, so the wake costs no
// holder anything, and the woken one has the whole next run to wake up
// (which takes tens of microseconds) and be watching when its turn comes.
// The holder goes on past its slice, a slice at most, until the next says it
// is awake: the lock never goes to a sleeper while one is waking.
// The one whose turn it is watches the holder's words, on the mutex's line,
// and takes the lock when they say it is free. Sleepers wake now and then
// (the one right behind the next every two slices, those further back less
// often) to look at the deadline and for a stalled turn: when nobody took
// the lock for two slices (the turn's thread died, gave up, is not running,
// or went on to other work; or a holder died and left its words), the
// sleeper tries the lock and, getting it, skips that turn. A
// waiter that has watched for a slice in its turn (somebody holds the lock
// for long, as a Save does, or died holding it) sleeps in the kernel on the
// mutex instead. Why these constants: docs/lock.md.
#include "lock_wait.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace tavrin {
namespace {

// How long a holder keeps the lock while others wait.
constexpr int64_t kSliceNs = 40000;
// Looks at the line, or takes in turn, between two readings of the clock.
constexpr uint32_t kLooksPerClock = 16;

// The clock of time-outs and slices: the monotonic clock keeps them right
// when the wall clock jumps. ThreadSanitizer knows only the real-time form of
// the timed lock.
#if defined(__SANITIZE_THREAD__)
constexpr clockid_t kClock = CLOCK_REALTIME;
#else
constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif

int64_t Now() {
  timespec t;
  clock_gettime(kClock, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int64_t MonotonicNow() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

std::atomic_ref<uint32_t> Word(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

// What this thread knows of itself and of its turn. A forked child starts
// afresh (ForgetInChild): it is another thread and holds no turn.
struct ThisThread {
  uint32_t pid = 0;  // 0: not known yet
  uint32_t tid = 0;
  bool in_turn = false;  // it holds the turn of `ticket`
  uint32_t ticket = 0;
  int64_t run_start = 0;  // when it took the lock in that turn
  uint32_t takes = 0;     // in that turn
  // A ticket it gave up waiting with, kept for its next take: a caller that
  // tries again after a time-out keeps its place instead of leaving a
  // ticket nobody will take.
  bool has_kept = false;
  uint32_t kept = 0;
};
constinit thread_local ThisThread t_me;

void ForgetInChild() { t_me = ThisThread{}; }

ThisThread& Me() {
  if (t_me.pid == 0) [[unlikely]] {
    static const bool registered = pthread_atfork(nullptr, nullptr, ForgetInChild) == 0;
    (void)registered;
    t_me.pid = static_cast<uint32_t>(getpid());
    t_me.tid = static_cast<uint32_t>(syscall(SYS_gettid));
  }
  return t_me;
}

bool HeldByMe(LockSegment* s, const ThisThread& me) {
  return Word(s->holder_tid).load(std::memory_order_relaxed) == me.tid &&
         Word(s->holder_pid).load(std::memory_order_relaxed) == me.pid;
}

// From the holder's words alone; a holder that died still looks present.
bool LooksFree(LockSegment* s) { return Word(s->holder_tid).load(std::memory_order_relaxed) == 0; }

// Sleeps while the turn is `turn`, until the turn of `ticket` comes (the one
// passing the turn on wakes that ticket's sleepers alone: one bit of 32 by
// the ticket), or until `until` on CLOCK_MONOTONIC.
void SleepForTurn(LockSegment* s, uint32_t turn, uint32_t ticket, int64_t until) {
  const timespec at{static_cast<time_t>(until / 1000000000LL),
                    static_cast<long>(until % 1000000000LL)};
  syscall(SYS_futex, &s->turn, FUTEX_WAIT_BITSET, turn, &at, nullptr, 1u << (ticket % 32));
}

// Moves the turn on from `turn`, unless another did, and wakes the new
// turn's thread (should it sleep) and the next in line after it, which then
// watches for its turn through the coming run. The turn moves first: the
// wake, a system call, holds nobody up.
void PassTurn(LockSegment* s, uint32_t turn) {
  if (Word(s->turn).compare_exchange_strong(turn, turn + 1, std::memory_order_acq_rel)) {
    syscall(SYS_futex, &s->turn, FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr,
            (1u << ((turn + 1) % 32)) | (1u << ((turn + 2) % 32)));
  }
}

// Whether a thread in its turn may go on taking the lock: until its slice is
// over (the clock is read now and then).
bool RunGoesOn(LockSegment* s, ThisThread& me) {
  if (++me.takes % kLooksPerClock != 0) return true;
  const int64_t run = Now() - me.run_start;
  // Never to a sleeper: while the next is not awake yet, the run goes on,
  // for one more slice at most.
  return run < kSliceNs ||
         (run < 2 * kSliceNs && Word(s->ready).load(std::memory_order_relaxed) != me.ticket + 1);
}

// Ends the line when this thread holds its turn and nobody waits behind it.
void EndLineIfAlone(LockSegment* s, ThisThread& me) {
  std::atomic_ref<uint32_t> turn_word = Word(s->turn);
  uint32_t turn = turn_word.load(std::memory_order_relaxed);
  if (turn != me.ticket) {
    me.in_turn = false;  // skipped
  } else if (Word(s->next_ticket).load(std::memory_order_relaxed) - turn == 1) {
    PassTurn(s, turn);
    me.in_turn = false;
  }
}

// The outcome of pthread_mutex_*lock: a lock taken is marked as this
// thread's, and in `turn` (when not -1) its run starts now.
tERROR Taken(LockSegment* s, ThisThread& me, int rc, int64_t turn) {
  if (rc != 0 && rc != EOWNERDEAD)
    return rc == ETIMEDOUT || rc == EBUSY ? errTIMEOUT : errSYSTEM_FAILURE;
  Word(s->holder_pid).store(me.pid, std::memory_order_relaxed);
  Word(s->holder_tid).store(me.tid, std::memory_order_relaxed);
  Word(s->depth).store(1, std::memory_order_relaxed);
  std::atomic_ref<uint32_t> takes = Word(s->takes);
  takes.store(takes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (turn >= 0) {
    me.in_turn = true;
    me.ticket = static_cast<uint32_t>(turn);
    me.run_start = Now();
    me.takes = 0;
  }
  if (rc == 0) return errOK;
  // The holder died inside its critical section; the lock is ours now.
  if (pthread_mutex_consistent(&s->mutex) == 0) return warnMUTEX_OWNER_DIED;
  ReleaseMutexLock(s);
  return errSYSTEM_FAILURE;
}

// A waiter that gives up in its turn passes it on, unless it takes again at
// once; a later ticket it keeps for its next take (a ticket it never comes
// back for is skipped in time).
tERROR GiveUp(LockSegment* s, ThisThread& me, uint32_t ticket, TimedOut timed_out) {
  if (timed_out == TimedOut::kPassTurn && Word(s->turn).load(std::memory_order_acquire) == ticket) {
    PassTurn(s, ticket);
  } else {
    me.has_kept = true;
    me.kept = ticket;
  }
  return errTIMEOUT;
}

// Sleeps in the kernel until the lock is free, or until the deadline (on
// kClock; -1: none).
int BlockForLock(LockSegment* s, int64_t deadline) {
  if (deadline < 0) return pthread_mutex_lock(&s->mutex);
  const timespec at{static_cast<time_t>(deadline / 1000000000LL),
                    static_cast<long>(deadline % 1000000000LL)};
#if defined(__SANITIZE_THREAD__)
  return pthread_mutex_timedlock(&s->mutex, &at);
#else
  return pthread_mutex_clocklock(&s->mutex, kClock, &at);
#endif
}

// Waits in line with `ticket` until the lock is taken or the deadline (on
// kClock; -1: none) has passed.
tERROR WaitInLine(LockSegment* s, ThisThread& me, uint32_t ticket, int64_t deadline,
                  TimedOut timed_out) {
  std::atomic_ref<uint32_t> turn_word = Word(s->turn);
  uint32_t seen_turn = turn_word.load(std::memory_order_acquire);  // seen last, since when
  int64_t seen_since = Now();
  int64_t spin_since = -1;  // when it began to watch the lock
  bool counting = false;    // takes_then counted in this turn, at counted_at
  uint32_t takes_then = 0;
  int64_t counted_at = 0;
  for (uint32_t looks = 0;; ++looks) {
    const uint32_t turn = turn_word.load(std::memory_order_acquire);
    const auto ahead = static_cast<int32_t>(ticket - turn);
    // In turn, or past it (skipped while away): take it when free.
    if (ahead <= 0 && LooksFree(s)) {
      const int rc = pthread_mutex_trylock(&s->mutex);
      if (rc != EBUSY) return Taken(s, me, rc, ahead == 0 ? ticket : -1);
    }
    if (looks % kLooksPerClock != 0 && ahead <= 1) {
      CpuPause();
      continue;
    }
    const int64_t now = Now();
    if (deadline >= 0 && now >= deadline) return GiveUp(s, me, ticket, timed_out);
    if (turn != seen_turn) {
      seen_turn = turn;
      seen_since = now;
      counting = false;
    }
    if (ahead == 1 && now - seen_since < 2 * kSliceNs) {
      // Next in line: it watches for its turn through the run (two slices
      // at most; a run that long is a long hold, or a stalled turn).
      std::atomic_ref<uint32_t> ready = Word(s->ready);
      if (ready.load(std::memory_order_relaxed) != ticket)
        ready.store(ticket, std::memory_order_relaxed);
      CpuPause();
      continue;
    }
    if (ahead <= 0) {
      // A slice of watching: the lock is held for long (or its holder died).
      if (spin_since < 0) spin_since = now;
      if (now - spin_since >= kSliceNs) break;
      CpuPause();
      continue;
    }
    // A turn in which nobody has taken the lock for two slices while this
    // waiter looked: the lock is tried (the holder's words may be stale, left
    // by a holder that died). Free, or its holder dead, it is this waiter's,
    // and the turn comes to it: the tickets before it are skipped (their
    // waiters, if any still wait, take the lock when they find it free).
    // Held, somebody holds it for long.
    const uint32_t takes = Word(s->takes).load(std::memory_order_relaxed);
    if (!counting || takes != takes_then) {
      counting = true;
      takes_then = takes;
      counted_at = now;
    } else if (now - counted_at >= 2 * kSliceNs) {
      const int rc = pthread_mutex_trylock(&s->mutex);
      if (rc != EBUSY) {
        uint32_t expected = turn;
        if (turn_word.compare_exchange_strong(expected, ticket, std::memory_order_acq_rel)) {
          return Taken(s, me, rc, ticket);
        }
        me.has_kept = true;  // the turn moved meanwhile: its place is kept
        me.kept = ticket;
        return Taken(s, me, rc, -1);
      }
      counted_at = now;
    }
    // Asleep until its turn, waking now and then to look for a stalled turn
    // and for the deadline: every two slices for each ticket between it and
    // the turn, as those nearer the turn find a stall first.
    int64_t wake = 2 * kSliceNs * std::max<int64_t>(ahead - 1, 1);
    if (deadline >= 0) wake = std::min(wake, deadline - now);
    SleepForTurn(s, turn, ticket, MonotonicNow() + wake);
    looks = 0;
  }
  const int rc = BlockForLock(s, deadline);
  if (rc == ETIMEDOUT) return GiveUp(s, me, ticket, timed_out);
  return Taken(s, me, rc, turn_word.load(std::memory_order_acquire) == ticket ? ticket : -1);
}

}  // namespace

tERROR TakeMutexLock(LockSegment* s, tDWORD timeout_ms, TimedOut timed_out) {
  ThisThread& me = Me();
  if (HeldByMe(s, me)) {
    const int rc = pthread_mutex_trylock(&s->mutex);
    if (rc == 0) {
      std::atomic_ref<uint32_t> depth = Word(s->depth);
      depth.store(depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return errOK;
    }
    if (rc != EBUSY) return Taken(s, me, rc, -1);
  }
  std::atomic_ref<uint32_t> turn_word = Word(s->turn);
  const uint32_t turn = turn_word.load(std::memory_order_acquire);
  const uint32_t next = Word(s->next_ticket).load(std::memory_order_relaxed);
  const bool in_turn = me.in_turn && me.ticket == turn;
  const bool run_goes_on = in_turn && RunGoesOn(s, me);
  if (next == turn || run_goes_on || timeout_ms == 0) {
    // Nobody in line, or this thread's run goes on, or only a try.
    const int rc = pthread_mutex_trylock(&s->mutex);
    if (rc != EBUSY || timeout_ms == 0) return Taken(s, me, rc, -1);
  }
  const int64_t deadline =
      timeout_ms == TV_TIMEOUT_INFINITE ? -1 : Now() + static_cast<int64_t>(timeout_ms) * 1000000LL;
  if (run_goes_on) {
    return WaitInLine(s, me, turn, deadline, timed_out);  // somebody slipped in: it keeps its turn
  }
  me.in_turn = false;
  if (me.has_kept) {
    me.has_kept = false;
    if (static_cast<int32_t>(me.kept - turn) >= 0)
      return WaitInLine(s, me, me.kept, deadline, timed_out);
  }
  // A ticket first, then the turn passes on (its slice is over): the next
  // one never finds itself alone in line and ends it.
  const uint32_t ticket = Word(s->next_ticket).fetch_add(1, std::memory_order_acq_rel);
  if (in_turn) PassTurn(s, turn);
  return WaitInLine(s, me, ticket, deadline, timed_out);
}

[[gnu::noinline]] tERROR ReleaseMutexLock(LockSegment* s) {
  ThisThread& me = Me();
  if (HeldByMe(s, me)) {
    std::atomic_ref<uint32_t> depth = Word(s->depth);
    const uint32_t taken = depth.load(std::memory_order_relaxed);
    if (taken > 1) {
      depth.store(taken - 1, std::memory_order_relaxed);
    } else {
      depth.store(0, std::memory_order_relaxed);
      Word(s->holder_pid).store(0, std::memory_order_relaxed);
      Word(s->holder_tid).store(0, std::memory_order_relaxed);
      if (me.in_turn) EndLineIfAlone(s, me);
    }
  }
  switch (pthread_mutex_unlock(&s->mutex)) {
    case 0:
      return errOK;
    case EPERM:
      return errPARAMETER_INVALID;  // the calling thread does not hold it
    default:
      return errSYSTEM_FAILURE;
  }
}

uint32_t MutexLockHolder(LockSegment* s) {
  return Word(s->holder_pid).load(std::memory_order_relaxed);
}

}  // namespace tavrin
