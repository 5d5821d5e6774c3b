// System facts and the names of error numbers.
#include "platform/system.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velk::platform {

uint32_t PageSize() {
  const long size = sysconf(_SC_PAGESIZE);
  // The smallest page of every target; sysconf does not fail for it.
  if (size <= 0) return 4096;
  return static_cast<uint32_t>(size);
}

tERROR QuerySystemVersion(char* release, uint32_t size, SystemError* error) {
  struct utsname name;
  if (uname(&name) != 0) return Fail(error, "uname", errno);
  if (release != nullptr && size > 0) std::snprintf(release, size, "%s", name.release);
  return errOK;
}

const char* ErrorName(int error) {
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : "?";
}

}  // namespace velk::platform
