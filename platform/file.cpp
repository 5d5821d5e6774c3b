#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system.h"

namespace velk::platform {
namespace {

bool Fail(int error) {
  SetLastError(static_cast<uint32_t>(error));
  return false;
}

void CloseQuietly(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

}  // namespace

bool OpenOwnFile(const char* path, int* out_fd) {
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  if (fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    CloseQuietly(fd);
    if (moved < 0) return Fail(errno);
    fd = moved;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    CloseQuietly(fd);
    return Fail(errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return Fail(EACCES);
  }
  *out_fd = fd;
  return true;
}

bool ReadFile(int fd, void* buffer, uint32_t size, uint32_t* got) {
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return Fail(errno);
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *got = done;
  return true;
}

bool WriteFile(int fd, const void* buffer, uint32_t size, uint32_t* written) {
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, static_cast<const char*>(buffer) + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *written = done;
      return Fail(errno);
    }
    done += static_cast<uint32_t>(n);
  }
  *written = done;
  return true;
}

void CloseFile(int fd) {
  if (fd > STDERR_FILENO) close(fd);
}

}  // namespace velk::platform
