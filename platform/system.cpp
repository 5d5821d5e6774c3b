// System facts and the per-thread error number of the platform calls.
#include "platform/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velk::platform {
namespace {

thread_local uint32_t last_error = 0;

// Reads the state (field 3) and start time (field 22) of /proc/<pid>/stat.
// The command name (field 2) may hold spaces and parentheses: the fields
// after it start behind its last ')'.
bool ReadStat(const char* path, char* state, uint64_t* start_time) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(static_cast<uint32_t>(errno));
    return false;
  }
  char buf[1024];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  close(fd);
  if (n <= 0) {
    SetLastError(static_cast<uint32_t>(n < 0 ? error : EIO));
    return false;
  }
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') {
    SetLastError(EIO);
    return false;
  }
  p += 2;  // field 3
  *state = *p;
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) {
      SetLastError(EIO);
      return false;
    }
    ++p;
  }
  *start_time = std::strtoull(p, nullptr, 10);
  return true;
}

}  // namespace

namespace {

// This process's identity, read once per process: the pid tells whether it
// is ours or a parent's from before a fork. The start time is stored first,
// so that whoever sees the pid sees the start time that goes with it.
std::atomic<uint64_t> g_self_start{0};
std::atomic<uint32_t> g_self_pid{0};

}  // namespace

ProcessIdentity CurrentProcess() {
  const auto pid = static_cast<uint32_t>(getpid());
  if (g_self_pid.load(std::memory_order_acquire) == pid)
    return ProcessIdentity{pid, g_self_start.load(std::memory_order_relaxed)};
  char state = 0;
  uint64_t start = 0;
  if (!ReadStat("/proc/self/stat", &state, &start)) return ProcessIdentity{0, 0};
  g_self_start.store(start, std::memory_order_relaxed);
  g_self_pid.store(pid, std::memory_order_release);
  return ProcessIdentity{pid, start};
}

bool ProcessAlive(const ProcessIdentity& who) {
  if (who.pid == 0) return false;
  // The caller's own process is alive: no need to ask the kernel.
  if (who.pid == static_cast<uint32_t>(getpid())) {
    const ProcessIdentity self = CurrentProcess();
    if (self.pid != 0) return who.start_time == self.start_time;
  }
  if (kill(static_cast<pid_t>(who.pid), 0) != 0 && errno == ESRCH) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(who.pid));
  char state = 0;
  uint64_t start = 0;
  // Without its /proc entry the process is gone; a zombie has only to be
  // reaped.
  if (!ReadStat(path, &state, &start)) return false;
  return start == who.start_time && state != 'Z' && state != 'X';
}

uint32_t PageSize() {
  const long size = sysconf(_SC_PAGESIZE);
  if (size <= 0) {
    SetLastError(static_cast<uint32_t>(errno));
    return 4096;  // the smallest page of every target; sysconf does not fail for it
  }
  return static_cast<uint32_t>(size);
}

bool QuerySystemVersion(char* release, uint32_t size) {
  struct utsname name;
  if (uname(&name) != 0) {
    SetLastError(static_cast<uint32_t>(errno));
    return false;
  }
  if (release != nullptr && size > 0) std::snprintf(release, size, "%s", name.release);
  return true;
}

uint32_t LastError() { return last_error; }

void SetLastError(uint32_t error) { last_error = error; }

const char* ErrorName(uint32_t error) {
  const char* name = strerrorname_np(static_cast<int>(error));
  return name != nullptr ? name : "?";
}

}  // namespace velk::platform
