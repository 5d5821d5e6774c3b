// A child process that takes a machine-wide lock and holds it.
#ifndef VELK_TESTS_SUPPORT_LOCK_HOLDER_H_
#define VELK_TESTS_SUPPORT_LOCK_HOLDER_H_

#include <sys/types.h>

#include <string>

#include "tavrin/host.h"

namespace velk::testing {

class LockHolder {
 public:
  // Forks a child that opens the lock `name` of the active host's namespace,
  // takes it, and then holds it for `hold_ms` (forever when negative, until
  // it is killed) before it releases it and exits.
  LockHolder(tavrin::Host& host, const std::string& name, int hold_ms);
  ~LockHolder();  // kills the child if it still runs
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // True once the child holds the lock.
  bool WaitUntilLocked();
  // Kills the child with SIGKILL and reaps it.
  void Kill();
  // Waits for the child's exit; its exit status, -1 when it was killed.
  int Wait();

 private:
  pid_t pid_ = -1;
  int ready_fd_ = -1;
};

}  // namespace velk::testing

#endif  // VELK_TESTS_SUPPORT_LOCK_HOLDER_H_
