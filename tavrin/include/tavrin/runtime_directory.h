// Where the host's lock segments and a module's shared regions keep their
// names: the rule both sides must share, so that the processes of a user
// find one another's names.
//
// $XDG_RUNTIME_DIR when it is set, absolute and sound (a directory of the
// user's own that nobody else may enter), where no other user can create or
// squat a name; otherwise "" for /dev/shm, where any user can. Processes
// that share a database must agree on it, as they agree on the lock
// namespace.
#ifndef TAVRIN_RUNTIME_DIRECTORY_H_
#define TAVRIN_RUNTIME_DIRECTORY_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tavrin {

inline std::string UserRuntimeDirectory() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') return "";
  struct stat st;
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0)
    return "";
  return dir;
}

}  // namespace tavrin

#endif  // TAVRIN_RUNTIME_DIRECTORY_H_
