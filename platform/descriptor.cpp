/*
 * Moves descriptors above 2 and closes them without losing errno.
 */
#include "platform/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velk::platform {

void CloseQuietly(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

int AboveStandardDescriptors(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // The errno of fcntl must outlive this close when moved is -1.
  CloseQuietly(fd);
  return moved;
}

}  // namespace velk::platform
