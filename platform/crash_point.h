// Kill points for the crash tests.
//
// Only the test build of the module has them: the sources built with
// VELK_KILL_POINTS (the library velkledger_core_testing, which the tests
// link, and libvelkledger_testing.so). There VELK_CRASH_AT=<name>:<n> makes
// the n-th pass (from 1) through CrashPoint("<name>") kill the process with
// SIGKILL, as an outside kill at that instruction would; unarmed, a point
// costs one load and one branch that is always predicted right. The
// environment is read at the first pass through any point, or again by
// ReadCrashPlan (for a forked child that armed itself). The points are
// passed under the database mutex, so the count needs no lock of its own.
//
// In every other build, the module that ships among them, CrashPoint is
// nothing: that module reads no VELK_CRASH_AT and never kills its host.
#ifndef VELK_PLATFORM_CRASH_POINT_H_
#define VELK_PLATFORM_CRASH_POINT_H_

#ifdef VELK_KILL_POINTS

#include <atomic>

namespace velk::platform {

namespace detail {
// -1: the environment not read yet; 0: unarmed; 1: armed (a plan or a hook).
extern std::atomic<int> crash_plan_state;
void PassCrashPoint(const char* name);
}  // namespace detail

inline void CrashPoint(const char* name) {
  if (__builtin_expect(detail::crash_plan_state.load(std::memory_order_relaxed) != 0, 0))
    detail::PassCrashPoint(name);
}

// Reads VELK_CRASH_AT again and restarts the count of passes.
void ReadCrashPlan();

// Calls `hook(name, context)` at every pass through a point, before the
// plan is looked at, until it is set to null: a test runs its own code
// there, on the thread inside the operation.
void SetCrashPointHook(void (*hook)(const char* name, void* context), void* context);

}  // namespace velk::platform

#else

namespace velk::platform {

inline void CrashPoint(const char*) {}

}  // namespace velk::platform

#endif  // VELK_KILL_POINTS

#endif  // VELK_PLATFORM_CRASH_POINT_H_
