#include "platform/system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace velk::platform {
namespace {

struct Trace {
  std::atomic<bool> ended{false};
  std::atomic<pid_t> thread{0};
};

void Note(void* argument) {
  auto* t = static_cast<Trace*>(argument);
  t->thread.store(gettid());
  t->ended.store(true);
}

// Ends a while after it starts, as the freeing a released helper does.
void NoteLater(void* argument) {
  usleep(20 * 1000);
  Note(argument);
}

TEST(HelperTest, AThreadIsKeptForTheNextWorkAWhile) {
  Trace first, second, later;
  Helper* helper = nullptr;
  ASSERT_TRUE(StartHelper(Note, &first, &helper));
  JoinHelper(helper);
  ASSERT_TRUE(first.ended.load());
  ASSERT_TRUE(StartHelper(Note, &second, &helper));
  JoinHelper(helper);
  ASSERT_TRUE(second.ended.load());
  EXPECT_EQ(second.thread.load(), first.thread.load());
  // Idle for longer than it is kept, the thread has ended.
  usleep(1300 * 1000);
  ASSERT_TRUE(StartHelper(Note, &later, &helper));
  JoinHelper(helper);
  ASSERT_TRUE(later.ended.load());
  EXPECT_NE(later.thread.load(), first.thread.load());
}

TEST(HelperTest, AReleasedHelperFinishesOnItsOwnAndAForkWaitsForIt) {
  static Trace released;  // outlives the helper whatever happens below
  Helper* helper = nullptr;
  ASSERT_TRUE(StartHelper(NoteLater, &released, &helper));
  ReleaseHelper(helper);  // the caller goes on while the work runs
  EXPECT_FALSE(released.ended.load());
  // What released work holds would stay held in a child: the fork waits for
  // it, and the child starts and joins helpers of its own as ever.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    Trace own;
    if (!released.ended.load()) _exit(3);
    if (!StartHelper(Note, &own, &helper)) _exit(2);
    JoinHelper(helper);
    _exit(own.ended.load() ? 0 : 4);
  }
  EXPECT_TRUE(released.ended.load());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velk::platform
