// The wait policy of the machine-wide locks: how a thread takes the lock of
// a segment (lock_segment.h) that others may hold, and lets it go.
//
// Record calls hold the lock for a fraction of a microsecond, over and over,
// from many processes. Handing the lock to another process costs more than a
// call (the image's cache lines follow the lock), so a lock that changes
// hands at every call makes many processes slower than one, and a lock that
// stays with its holder makes the others wait without bound. So the holder
// keeps the lock for a run of calls, a time slice, and then hands it on, and
// those that wait line up by tickets: a waiter waits about one slice for
// each waiter before it. Details and measurements: docs/lock.md.
#ifndef TAVRIN_SRC_LOCK_WAIT_H_
#define TAVRIN_SRC_LOCK_WAIT_H_

#include <cstdint>

#include "lock_segment.h"
#include "tavrin/abi.h"
#include "tavrin/errors.h"

namespace tavrin {

// What a wait that times out does with its place in line: a caller that
// gives up leaves its turn to the next (kPassTurn); one that takes again at
// once, a wait cut in two, keeps it for that take (kKeepTurn).
enum class TimedOut { kPassTurn, kKeepTurn };

// Takes the segment's lock, waiting at most `timeout_ms` (TV_TIMEOUT_INFINITE:
// for ever; 0: only when free now). The holding thread takes it again at
// once. errOK; warnMUTEX_OWNER_DIED when its last holder died holding it (the
// lock is held, made consistent); errTIMEOUT; errSYSTEM_FAILURE.
tERROR TakeMutexLock(LockSegment* segment, tDWORD timeout_ms,
                     TimedOut timed_out = TimedOut::kPassTurn);

// Releases one take of the calling thread. errPARAMETER_INVALID when it does
// not hold the lock. Every release ends here, out of line and by this name:
// a lock another process took is released without ThreadSanitizer having
// seen it taken, and tests/tsan.supp names this function for that.
tERROR ReleaseMutexLock(LockSegment* segment);

// The pid of the process holding the lock now (as the segment's word says),
// or 0 when nobody does. A holder that died is still named until the lock
// is taken again.
uint32_t MutexLockHolder(LockSegment* segment);

}  // namespace tavrin

#endif  // TAVRIN_SRC_LOCK_WAIT_H_
