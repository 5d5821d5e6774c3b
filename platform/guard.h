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

#include <atomic>
#include <csetjmp>
#include <cstdint>

namespace velk::platform {

// Codes a guard reports: the host's fault codes, which its traces and
// callers know.
inline constexpr uint32_t kNoFault = 0;
inline constexpr uint32_t kAccessViolation = 0xC0000005;  // SIGSEGV
inline constexpr uint32_t kInPageError = 0xC0000006;      // SIGBUS
inline constexpr uint32_t kCppException = 0xE06D7363;     // a C++ exception

// One active guard: where a fault jumps back to, the guard it nests in,
// and the code of the fault that ended it.
struct GuardFrame {
  sigjmp_buf env;
  GuardFrame* previous;
  volatile uint32_t code;
};

// The innermost active guard of this thread. Initial-exec: the module is
// loaded with dlopen, where the general model would ask the dynamic linker
// on every guarded call. Constant-initialised, so that no access looks for a
// thread's initialiser first.
extern constinit thread_local GuardFrame* t_active_guard [[gnu::tls_model("initial-exec")]];

// Whether the SIGSEGV and SIGBUS handlers are in place; InstallFaultHandlers
// puts them there once for the process.
extern std::atomic<bool> g_fault_handlers_installed;
void InstallFaultHandlers();

// Ends the innermost guarded body of this thread as if it had faulted with
// `code` (a body that finds it was handed a null pointer raises
// kAccessViolation itself rather than dereferencing it). Outside any guard
// the process is aborted.
[[noreturn]] void RaiseFault(uint32_t code);

// Raises kAccessViolation for a null pointer, as touching it would.
inline void RequireNonNull(const void* p) {
  if (p == nullptr) RaiseFault(kAccessViolation);
}

// Runs a callable under the guard. Returns kNoFault when it completed, else
// the code of the fault that ended it. Inline, so that the jump buffer is set
// in the caller's own frame without a call through a pointer. The handler
// runs with SA_NODEFER and an empty mask, so jumping out of it leaves the
// thread's signal mask as it was: the mask is neither saved nor restored,
// which would cost a system call on every guarded call.
template <class F>
uint32_t Guarded(F&& body) {
  if (!g_fault_handlers_installed.load(std::memory_order_acquire)) [[unlikely]]
    InstallFaultHandlers();
  GuardFrame frame;
  frame.previous = t_active_guard;
  frame.code = kNoFault;
  if (sigsetjmp(frame.env, 0) == 0) {
    t_active_guard = &frame;
    try {
      body();
    } catch (...) {
      frame.code = kCppException;
    }
  }
  t_active_guard = frame.previous;
  return frame.code;
}

}  // namespace velk::platform

#endif  // VELK_PLATFORM_GUARD_H_
