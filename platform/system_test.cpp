/*
 * Checks that an identity, a process id paired with a start time, counts as alive only while that
 * very process runs: first for the test's own process, then for a forked child before its kill, as
 * a zombie and after it is reaped.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace velk::platform {
namespace {

TEST(ProcessAliveTest, TellsTheLivingFromTheDeadTheZombieAndAReusedId) {
  const ProcessIdentity me = CurrentProcess();
  ASSERT_EQ(me.pid, static_cast<uint32_t>(getpid()));
  ASSERT_NE(me.start_time, 0u);
  EXPECT_TRUE(ProcessAlive(me));
  // The same id with another start time is another process.
  EXPECT_FALSE(ProcessAlive({me.pid, me.start_time + 1}));
  EXPECT_FALSE(ProcessAlive({0, 0}));

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const ProcessIdentity self = CurrentProcess();
    (void)!write(pipe_fds[1], &self, sizeof self);
    for (;;) pause();
  }
  ProcessIdentity other{};
  ASSERT_EQ(read(pipe_fds[0], &other, sizeof other), static_cast<ssize_t>(sizeof other));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(other.pid, static_cast<uint32_t>(child));
  EXPECT_TRUE(ProcessAlive(other));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  // Killed but not yet reaped: a zombie, which holds nothing any more.
  siginfo_t info{};
  // waitid blocks until the child is dead, and WNOWAIT leaves it unreaped, so the next check meets
  // a zombie; waitpid below then reaps it.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(ProcessAlive(other));
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(ProcessAlive(other));
}

}  // namespace
}  // namespace velk::platform
