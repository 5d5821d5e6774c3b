// Kill points for the crash tests, armed from the environment.
//
// VELK_CRASH_AT=<name>:<n> makes the n-th pass (from 1) through
// CrashPoint("<name>") kill the process with SIGKILL, as an outside kill at
// that instruction would. The points are compiled into every build: unarmed,
// a point costs one load and one branch that is always predicted right.
// The environment is read at the first pass through any point, or again by
// ReadCrashPlan (for a forked child that armed itself). The points are
// passed under the database mutex, so the count needs no lock of its own.
#ifndef VELK_PLATFORM_CRASH_POINT_H_
#define VELK_PLATFORM_CRASH_POINT_H_

#include <atomic>

namespace velk::platform {

namespace detail {
// -1: the environment not read yet; 0: unarmed; 1: armed.
extern std::atomic<int> crash_plan_state;
void PassCrashPoint(const char* name);
}  // namespace detail

inline void CrashPoint(const char* name) {
  if (__builtin_expect(detail::crash_plan_state.load(std::memory_order_relaxed) != 0, 0))
    detail::PassCrashPoint(name);
}

// Reads VELK_CRASH_AT again and restarts the count of passes.
void ReadCrashPlan();

}  // namespace velk::platform

#endif  // VELK_PLATFORM_CRASH_POINT_H_
