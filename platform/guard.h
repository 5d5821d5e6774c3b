// The fault guard: runs a body so that a processor fault inside it returns to
// the caller instead of ending the process.
//
// SIGSEGV and SIGBUS handlers are installed once; a fault on a thread that is
// inside a guard jumps back to the innermost guard of that thread, a fault
// anywhere else goes to the handler that was there before. C++ exceptions
// that leave the body are caught too. The body must keep no object with a
// destructor alive where it may fault: the jump skips destructors.
#ifndef VELK_PLATFORM_GUARD_H_
#define VELK_PLATFORM_GUARD_H_

#include <cstdint>

namespace velk::platform {

// Codes a guard reports: the host's fault codes, which its traces and
// callers know.
inline constexpr uint32_t kNoFault = 0;
inline constexpr uint32_t kAccessViolation = 0xC0000005;  // SIGSEGV
inline constexpr uint32_t kInPageError = 0xC0000006;      // SIGBUS
inline constexpr uint32_t kCppException = 0xE06D7363;     // a C++ exception

using GuardBody = void (*)(void* context);

// Runs body(context). Returns kNoFault when it completed, else the code of
// the fault that ended it.
uint32_t RunGuarded(GuardBody body, void* context);

// Ends the innermost guarded body of this thread as if it had faulted with
// `code` (a body that finds it was handed a null pointer raises
// kAccessViolation itself rather than dereferencing it). Outside any guard
// the process is aborted.
[[noreturn]] void RaiseFault(uint32_t code);

// Raises kAccessViolation for a null pointer, as touching it would.
inline void RequireNonNull(const void* p) {
  if (p == nullptr) RaiseFault(kAccessViolation);
}

// Runs a callable under the guard.
template <class F>
uint32_t Guarded(F&& body) {
  return RunGuarded([](void* c) { (*static_cast<F*>(c))(); }, &body);
}

}  // namespace velk::platform

#endif  // VELK_PLATFORM_GUARD_H_
