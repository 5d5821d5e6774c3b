/*
 * Checks opening, reading, writing and save-target resolution against real files in a temporary
 * directory made for each test. Files, links and permissions are set up with plain POSIX calls, so
 * a fault in the module's own calls cannot hide in the setup. The refusals are kept in tables that
 * pair a path with the expected errno, and a loop runs the call on each row. Rows that need
 * something owned by another user count only when the tests run as root, because changing an owner
 * takes root.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/module_test.h"

namespace velk::platform {
namespace {

TEST(OpenOwnFile, TakesOnlyAnOwnerOnlyRegularFileOfTheUserWithOneNameAndNeverFollowsALink) {
  velk::testing::TempDir dir;
  const std::string file = dir.path() + "file";
  const std::string link = dir.path() + "link";
  const std::string foreign = dir.path() + "foreign";
  const std::string readable = dir.path() + "readable";  // others may read it
  const std::string linked = dir.path() + "linked";      // has a second name
  for (const std::string& p : {file, foreign, readable, linked}) {
    const int fd = open(p.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  // chmod sets the bits exactly, whatever the umask is. The owner is still us, so the group and
  // other bits alone must cause the refusal.
  ASSERT_EQ(chmod(readable.c_str(), 0644), 0);
  // A hard link raises the link count of the file to 2, while its mode and owner stay acceptable.
  ASSERT_EQ(::link(linked.c_str(), (dir.path() + "other-name").c_str()), 0);
  const bool root = geteuid() == 0;
  if (root) {
    // The mode stays 0600, so the owner is the only thing wrong with this file. Root can open it
    // regardless of the mode, so the refusal cannot be left to the kernel.
    ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
  }

  int fd = -1;
  SystemError error;
  ASSERT_EQ(OpenOwnFile(file.c_str(), &fd, &error), errOK);
  EXPECT_GT(fd, 2);
  CloseFile(fd);

  // Each refusal says which call or check refused, and why.
  struct Case {
    std::string path;
    // Being a std::string, this makes EXPECT_EQ compare the text of error.call and not two
    // pointers.
    std::string call;
    int error;
  } cases[] = {
      {link, "open", ELOOP},
      {dir.path() + "missing", "open", ENOENT},
      {readable, "owner check", EACCES},
      {linked, "owner check", EACCES},
  };
  for (const Case& c : cases) {
    // Clears the number left from the call before, so that the check below would notice a
    // descriptor handed out by a failed call.
    fd = -1;
    EXPECT_EQ(OpenOwnFile(c.path.c_str(), &fd, &error), errGENERIC_FAILURE) << c.path;
    EXPECT_EQ(fd, -1) << c.path;
    EXPECT_EQ(error.call, c.call) << c.path;
    EXPECT_EQ(error.error, c.error) << c.path;
  }
  if (root) {
    EXPECT_EQ(OpenOwnFile(foreign.c_str(), &fd, &error), errGENERIC_FAILURE);
    EXPECT_EQ(error.error, EACCES);
  }
}

TEST(ReadWriteFile, MoveEveryByteAndReportShortReads) {
  velk::testing::TempDir dir;
  const std::string path = dir.path() + "data";
  const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  const char text[] = "0123456789";
  uint32_t n = 0;
  // Ten bytes leave out the NUL of the array, which is 11 bytes long. The null error pointer shows
  // that a caller may do without the details.
  ASSERT_EQ(WriteFile(fd, text, 10, &n, nullptr), errOK);
  EXPECT_EQ(n, 10u);
  // Reading and writing share one position, which stands at 10 after the write. Without going back
  // the read would find the end of the file and get 0 bytes.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  // The zeroes supply the NUL that EXPECT_STREQ needs, since the file holds none. Asking for 32
  // bytes where 10 exist makes the read a short one, which still succeeds.
  char back[32] = {};
  ASSERT_EQ(ReadFile(fd, back, sizeof back, &n, nullptr), errOK);
  EXPECT_EQ(n, 10u);
  EXPECT_STREQ(back, text);
  close(fd);

  // A descriptor that cannot write says so with the call and its error.
  const int read_only = open(path.c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  SystemError error;
  // n still holds 10 from the read, so the 0 expected next proves that a failed write sets the
  // count.
  EXPECT_EQ(WriteFileAt(read_only, text, 10, 0, &n, &error), errGENERIC_FAILURE);
  EXPECT_EQ(n, 0u);
  EXPECT_STREQ(error.call, "pwrite");
  EXPECT_EQ(error.error, EBADF);
  close(read_only);
}

// Save replaces only our own regular files, and follows a link only where
// the kernel's protected-symlinks rule would: never another user's link in
// a sticky, world-writable directory.
TEST(ResolveSaveTarget, FollowsOnlyLinksTheKernelWouldAndNamesOnlyOurRegularFiles) {
  velk::testing::TempDir dir;
  const std::string own = dir.path() + "own";
  const int fd = open(own.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string shared = dir.path() + "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // The umask can take bits away from the mode given to mkdir, so the sticky and world-writable
  // bits are set separately.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string fifo = dir.path() + "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Returns the path of the link, so that the table below can create a link and name it in one
  // expression. It uses EXPECT because ASSERT returns without a value, which a lambda returning a
  // string does not allow.
  auto link_to = [&](const std::string& at, const std::string& to) {
    EXPECT_EQ(symlink(to.c_str(), at.c_str()), 0) << at;
    return at;
  };
  const bool root = geteuid() == 0;
  const std::string foreign_link = link_to(shared + "/theirs", own);
  const std::string foreign_file = dir.path() + "foreign";
  if (root) {
    // lchown changes the link itself; chown would follow it and give away the file "own". The
    // directory remains ours, so the link belongs neither to us nor to the directory's owner.
    ASSERT_EQ(lchown(foreign_link.c_str(), 12345, 12345), 0);
    const int f = open(foreign_file.c_str(), O_CREAT | O_RDWR, 0666);
    ASSERT_GE(f, 0);
    close(f);
    ASSERT_EQ(chown(foreign_file.c_str(), 12345, 12345), 0);
  }

  // A relative link text counts from the link's directory: "relative" holds just "own" and
  // resolves to the "own" beside it. "/dev/null" expects EINVAL even for an ordinary user, to whom
  // it does not belong, so the file type must be judged before the owner.
  struct Case {
    std::string target;
    bool ok;
    std::string resolved;  // when ok
    int error;             // when not
    bool needs_root;
  } cases[] = {
      {own, true, own, 0, false},
      {dir.path() + "new", true, dir.path() + "new", 0, false},
      {link_to(dir.path() + "to-own", own), true, own, 0, false},
      {link_to(dir.path() + "relative", "own"), true, dir.path() + "own", 0, false},
      {link_to(shared + "/mine", own), true, own, 0, false},
      {link_to(dir.path() + "dangling", dir.path() + "later"), true, dir.path() + "later", 0,
       false},
      {foreign_link, false, "", EPERM, true},
      {foreign_file, false, "", EACCES, true},
      {fifo, false, "", EINVAL, false},
      {"/dev/null", false, "", EINVAL, false},
      {link_to(dir.path() + "to-null", "/dev/null"), false, "", EINVAL, false},
      {shared, false, "", EISDIR, false},
      {link_to(dir.path() + "loop", dir.path() + "loop"), false, "", ELOOP, false},
  };
  for (const Case& c : cases) {
    // Without root the foreign link still belongs to us and the foreign file was never created, so
    // these rows would not meet their expected errors.
    if (c.needs_root && !root) continue;
    char out[4096] = {};
    SystemError error;
    EXPECT_EQ(ResolveSaveTarget(c.target.c_str(), out, sizeof out, &error),
              c.ok ? errOK : errGENERIC_FAILURE)
        << c.target;
    if (c.ok)
      EXPECT_EQ(std::string(out), c.resolved) << c.target;
    else
      EXPECT_EQ(error.error, c.error) << c.target;
  }
}

}  // namespace
}  // namespace velk::platform
