#include "platform/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velk::platform {
namespace detail {

std::atomic<int> crash_plan_state{-1};

namespace {

// The armed point; a name longer than this never matches.
char armed_name[64];
unsigned long armed_pass = 0;
unsigned long passes = 0;
void (*crash_hook)(const char*, void*) = nullptr;
void* crash_hook_context = nullptr;

}  // namespace

void PassCrashPoint(const char* name) {
  if (crash_plan_state.load() < 0) ReadCrashPlan();
  if (crash_hook != nullptr) crash_hook(name, crash_hook_context);
  if (armed_pass == 0 || std::strcmp(name, armed_name) != 0) return;
  if (++passes == armed_pass) kill(getpid(), SIGKILL);
}

}  // namespace detail

void ReadCrashPlan() {
  using namespace detail;
  passes = 0;
  armed_pass = 0;
  crash_plan_state.store(crash_hook != nullptr ? 1 : 0);
  const char* plan = std::getenv("VELK_CRASH_AT");
  if (plan == nullptr) return;
  const char* colon = std::strrchr(plan, ':');
  const size_t length = colon != nullptr ? static_cast<size_t>(colon - plan) : std::strlen(plan);
  if (length == 0 || length >= sizeof armed_name) return;
  std::memcpy(armed_name, plan, length);
  armed_name[length] = '\0';
  armed_pass = colon != nullptr ? std::strtoul(colon + 1, nullptr, 10) : 1;
  if (armed_pass == 0) armed_pass = 1;
  crash_plan_state.store(1);
}

void SetCrashPointHook(void (*hook)(const char* name, void* context), void* context) {
  detail::crash_hook = hook;
  detail::crash_hook_context = context;
  ReadCrashPlan();
}

}  // namespace velk::platform
