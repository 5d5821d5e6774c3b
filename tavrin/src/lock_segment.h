// The lock segment: the shared memory of one machine-wide lock.
//
// A segment is a POSIX shared memory object in /dev/shm named after the
// host's lock namespace and the lock's name alone (Host::LockSegmentName),
// never after the environment, so that every process of the user finds the
// one lock. It holds a process-shared, robust, recursive pthread mutex and,
// beside it, the words of the wait policy (lock_wait.h). The segment is
// owner-only; one that another user could have planted or could write is
// refused, since its mutex could be a trap.
//
// A process maps each segment once and keeps the mapping for its life, past
// its last object and past the destructors that exit() runs: a robust mutex
// is on its holder's robust list by its mapped address, and the kernel marks
// a dead holder's mutex owner-died only through that mapping. Segments are
// never removed by normal use: other processes may be using them.
#ifndef TAVRIN_SRC_LOCK_SEGMENT_H_
#define TAVRIN_SRC_LOCK_SEGMENT_H_

#include <pthread.h>

#include <cstdint>
#include <string>

#include "tavrin/errors.h"

namespace tavrin {

// The segment's contents. `magic` is written last, under the segment's
// flock, once the mutex is initialised; a segment of zeros has an empty
// line (next_ticket == turn) and no holder. Every word but the mutex is
// touched through std::atomic_ref only.
struct LockSegment {
  uint32_t magic;
  uint32_t version;
  pthread_mutex_t mutex;
  uint32_t unused;  // a word earlier versions waited on; kept zero
  // The holder, written by it while it holds the mutex (0: none). A holder
  // that died leaves them; the mutex, not these, says whether it is free.
  uint32_t holder_pid;
  uint32_t holder_tid;
  uint32_t depth;  // how often the holder has taken it (it is recursive)
  // The line of waiters (lock_wait.cpp), on a cache line of its own: those
  // waiting read it over and over, the holder writes the mutex's line.
  alignas(64) uint32_t next_ticket;
  uint32_t turn;     // the ticket whose turn it is
  uint32_t retired;  // a word earlier versions woke the next by; no longer read
  uint32_t ready;    // the ticket that is awake and watching for its turn
  // Takes of the lock, counted (wrapping) by each taker; on a line of its
  // own, which only a waiter that suspects a stalled turn reads.
  alignas(64) uint32_t takes;
};

// The segment of `shm_name` (Host::LockSegmentName), mapped and checked once
// per process, created (owner-only) when missing. errACCESS_DENIED for one
// that is not a regular file of this user closed to others, with `why`
// naming it, its owner and its mode; errNOT_SUPPORTED for another layout's;
// the system's error with `why` naming the call that failed.
tERROR MapLockSegment(const std::string& shm_name, LockSegment** out, std::string* why);

}  // namespace tavrin

#endif  // TAVRIN_SRC_LOCK_SEGMENT_H_
