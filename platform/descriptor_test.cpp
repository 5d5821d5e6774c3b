#include "platform/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velk::platform {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// One owner at a time: a move hands the descriptor on, release hands it out,
// and whoever holds it last closes it once, leaving errno as it was.
TEST(Descriptor, ClosesWhatItOwnsOnceAndOnlyThat) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int read_end = pipe_fds[0];
  const int write_end = pipe_fds[1];
  {
    Descriptor first(read_end);
    Descriptor second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(second.get(), read_end);
    Descriptor third;
    third = std::move(second);
    EXPECT_EQ(third.get(), read_end);
    EXPECT_TRUE(IsOpen(read_end));
  }
  EXPECT_FALSE(IsOpen(read_end));

  Descriptor kept(write_end);
  EXPECT_EQ(kept.release(), write_end);
  EXPECT_FALSE(kept.valid());
  EXPECT_TRUE(IsOpen(write_end));

  kept.reset(write_end);
  errno = EACCES;  // the error being reported when the owner lets go
  kept.reset();
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(IsOpen(write_end));
}

}  // namespace
}  // namespace velk::platform
