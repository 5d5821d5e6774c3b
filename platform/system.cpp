// System facts and the per-thread error number of the platform calls.
#include "platform/system.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velk::platform {
namespace {

thread_local uint32_t last_error = 0;

}  // namespace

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
