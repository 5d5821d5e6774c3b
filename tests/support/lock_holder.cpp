/*
 * Forks a child that takes a named lock and reports over a pipe, so that a test can watch another
 * process hold the lock or die with it. The parent waits for the byte with WaitUntilLocked, then
 * ends the child with Kill or collects its exit status with Wait. Both reap the child and clear
 * pid_, so the destructor does not signal it again.
 */
#include "support/lock_holder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velk::testing {

LockHolder::LockHolder(tavrin::Host& host, const std::string& name, int hold_ms) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int code = 0;
    {
      tavrin::Mutex mutex(host, name);
      if (mutex.status() < 0 || mutex.Lock(5000) < 0) _exit(3);
      const char ok = 1;
      if (write(fds[1], &ok, 1) != 1) _exit(4);
      if (hold_ms < 0) {
        for (;;) pause();
      }
      usleep(static_cast<useconds_t>(hold_ms) * 1000);
      if (mutex.Release() < 0) code = 5;
    }
    _exit(code);
  }
  // With the parent's write end closed, a child that exits without writing gives read an end of
  // file, so WaitUntilLocked returns false instead of blocking.
  close(fds[1]);
  ready_fd_ = fds[0];
}

LockHolder::~LockHolder() {
  if (pid_ > 0) Kill();
  if (ready_fd_ >= 0) close(ready_fd_);
}

bool LockHolder::WaitUntilLocked() {
  char ok = 0;
  return ready_fd_ >= 0 && read(ready_fd_, &ok, 1) == 1 && ok == 1;
}

void LockHolder::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int LockHolder::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velk::testing
