#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/system.h"
#include "support/module_test.h"

namespace velk::platform {
namespace {

TEST(OpenOwnFile, TakesOnlyARegularFileOfTheUserAndNeverFollowsALink) {
  velk::testing::TempDir dir;
  const std::string file = dir.path() + "file";
  const std::string link = dir.path() + "link";
  const std::string foreign = dir.path() + "foreign";
  for (const std::string& p : {file, foreign}) {
    const int fd = open(p.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
  }

  int fd = -1;
  ASSERT_TRUE(OpenOwnFile(file.c_str(), &fd));
  EXPECT_GT(fd, 2);
  CloseFile(fd);

  struct Case {
    std::string path;
    uint32_t error;
  } cases[] = {
      {link, ELOOP},
      {dir.path() + "missing", ENOENT},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(OpenOwnFile(c.path.c_str(), &fd)) << c.path;
    EXPECT_EQ(LastError(), c.error) << c.path;
  }
  if (root) {
    EXPECT_FALSE(OpenOwnFile(foreign.c_str(), &fd));
    EXPECT_EQ(LastError(), static_cast<uint32_t>(EACCES));
  }
}

TEST(ReadWriteFile, MoveEveryByteAndReportShortReads) {
  velk::testing::TempDir dir;
  const std::string path = dir.path() + "data";
  const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  const char text[] = "0123456789";
  uint32_t n = 0;
  ASSERT_TRUE(WriteFile(fd, text, 10, &n));
  EXPECT_EQ(n, 10u);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  char back[32] = {};
  ASSERT_TRUE(ReadFile(fd, back, sizeof back, &n));
  EXPECT_EQ(n, 10u);
  EXPECT_STREQ(back, text);
  close(fd);
}

}  // namespace
}  // namespace velk::platform
