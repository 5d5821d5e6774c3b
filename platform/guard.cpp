#include "platform/guard.h"

#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velk::platform {
namespace {

struct GuardFrame {
  sigjmp_buf env;
  GuardFrame* previous;
  volatile uint32_t code;
};

// The innermost active guard of this thread.
thread_local GuardFrame* t_active = nullptr;

struct sigaction g_previous_segv;
struct sigaction g_previous_bus;

void PassOn(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = sig == SIGSEGV ? g_previous_segv : g_previous_bus;
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction != nullptr) {
      prev.sa_sigaction(sig, info, context);
      return;
    }
  } else if (prev.sa_handler == SIG_IGN) {
    return;
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
    return;
  }
  // Default action: return to the faulting instruction with the default
  // disposition in place, so that the fault ends the process as it would
  // have without us.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
}

void OnFault(int sig, siginfo_t* info, void* context) {
  GuardFrame* frame = t_active;
  if (frame == nullptr) {
    PassOn(sig, info, context);
    return;
  }
  frame->code = sig == SIGBUS ? kInPageError : kAccessViolation;
  siglongjmp(frame->env, 1);
}

void InstallHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnFault;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &g_previous_segv);
  sigaction(SIGBUS, &sa, &g_previous_bus);
}

std::once_flag g_install_once;

}  // namespace

void RaiseFault(uint32_t code) {
  GuardFrame* frame = t_active;
  if (frame == nullptr) std::abort();
  frame->code = code;
  siglongjmp(frame->env, 1);
}

uint32_t RunGuarded(GuardBody body, void* context) {
  std::call_once(g_install_once, InstallHandlers);
  GuardFrame frame;
  frame.previous = t_active;
  frame.code = kNoFault;
  // The handler runs with SA_NODEFER and an empty mask, so jumping out of it
  // leaves the thread's signal mask as it was: no need to save and restore
  // the mask, which would cost a system call on every guarded call.
  if (sigsetjmp(frame.env, 0) == 0) {
    t_active = &frame;
    try {
      body(context);
    } catch (...) {
      frame.code = kCppException;
    }
  }
  t_active = frame.previous;
  return frame.code;
}

}  // namespace velk::platform
