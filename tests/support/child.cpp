/*
 * Runs test code in forked children, to the end or alongside the parent over two pipes, and
 * reports death by signal as -1.
 */
#include "support/child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velk::testing {

int RunInChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  // _exit keeps the child from flushing stdio buffers copied from the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Child::Link::Signal(char c) const {
  if (write(out_, &c, 1) != 1) _exit(99);
}

char Child::Link::Await() const {
  char c = 0;
  return read(in_, &c, 1) == 1 ? c : 0;
}

Child::Child(const std::function<int(const Link&)>& body) {
  int to_child[2], to_parent[2];
  if (pipe(to_child) != 0 || pipe(to_parent) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(to_child[1]);
    close(to_parent[0]);
    _exit(body(Link(to_child[0], to_parent[1])));
  }
  close(to_child[0]);
  // Only the child now holds this write end, so its death makes the parent's Await return 0.
  close(to_parent[1]);
  fds_[0] = to_parent[0];
  fds_[1] = to_child[1];
  link_ = Link(fds_[0], fds_[1]);
}

Child::~Child() {
  if (pid_ > 0) Kill();
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

void Child::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // A reaped pid may be reused, so the destructor must not signal it.
  pid_ = -1;
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velk::testing
