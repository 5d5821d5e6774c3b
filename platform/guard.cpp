/*
 * Turns SIGSEGV and SIGBUS into jumps back to the innermost guard of the faulting thread. Guarded
 * has the handlers installed on first use and links its frame into t_active_guard; OnFault and
 * RaiseFault store the code in that frame and jump to it, and Guarded then unlinks the frame. With
 * no frame, OnFault hands the signal to the disposition saved at installation, while RaiseFault
 * aborts.
 */
#include "platform/guard.h"

#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velk::platform {
namespace {

struct sigaction g_previous_segv;
struct sigaction g_previous_bus;

void PassOn(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = sig == SIGSEGV ? g_previous_segv : g_previous_bus;
  // This flag tells which of the two handler members, which may share storage, is the valid one.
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
  GuardFrame* frame = t_active_guard;
  if (frame == nullptr) {
    PassOn(sig, info, context);
    return;
  }
  // Stored before the jump; `code` is volatile, so Guarded reads this value after siglongjmp.
  frame->code = sig == SIGBUS ? kInPageError : kAccessViolation;
  siglongjmp(frame->env, 1);
}

void InstallHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnFault;
  // Without SA_NODEFER the signal would stay blocked after the jump, as Guarded does not restore
  // the mask, and the thread's next fault would end the process. SA_ONSTACK uses the thread's
  // alternate stack where it has set one up.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &g_previous_segv);
  sigaction(SIGBUS, &sa, &g_previous_bus);
}

std::once_flag g_install_once;

}  // namespace

constinit thread_local GuardFrame* t_active_guard [[gnu::tls_model("initial-exec")]] = nullptr;
std::atomic<bool> g_fault_handlers_installed{false};

void InstallFaultHandlers() {
  std::call_once(g_install_once, [] {
    InstallHandlers();
    // Set last, with release: a thread that reads true in Guarded also sees the saved
    // dispositions.
    g_fault_handlers_installed.store(true, std::memory_order_release);
  });
}

void RaiseFault(uint32_t code) {
  GuardFrame* frame = t_active_guard;
  if (frame == nullptr) std::abort();
  frame->code = code;
  siglongjmp(frame->env, 1);
}

}  // namespace velk::platform
