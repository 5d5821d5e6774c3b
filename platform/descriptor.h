// The owner of an open file descriptor, and the platform's descriptor chores.
//
// Header-only: the host (tavrin/) and velkctl hold their descriptors with
// the same class without linking the module.
#ifndef VELK_PLATFORM_DESCRIPTOR_H_
#define VELK_PLATFORM_DESCRIPTOR_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velk::platform {

// Closes a descriptor without disturbing the error number being reported.
inline void CloseQuietly(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// Owns one descriptor (-1: none) and closes it, quietly, when it goes.
// Move-only. Not for a fault-guarded body: a fault skips its destructor.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) CloseQuietly(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Descriptors the platform hands out are never the standard ones (0 means
// "none" to the callers, and a stray write to 1 or 2 must not reach a
// database). Returns `fd` when it is above them, else a close-on-exec copy
// above them with `fd` closed; -1 with errno set when no copy can be made
// (`fd` is closed then too). Not for use outside platform/.
inline int AboveStandardDescriptors(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  CloseQuietly(fd);
  return moved;
}

}  // namespace velk::platform

#endif  // VELK_PLATFORM_DESCRIPTOR_H_
