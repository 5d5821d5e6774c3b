/*
 * Checks the temporary path, the creation, deletion and listing of files, and canonical paths
 * against the real file system. Tests that touch files use a fixture with a fresh directory, and
 * look at the results through the standard library or lstat instead of the calls under test. The
 * tests of the temporary path create nothing: they change TMPDIR for a scope and compare text.
 * That variable belongs to the whole process and also decides where the fixture puts its
 * directory, so it must be restored before the next test starts.
 */
#include "platform/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using testing::MatchesRegex;

// Sets or unsets TMPDIR for one scope.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::optional<std::string>& value) {
    // The value is copied before the variable changes, since the pointer from getenv may not
    // outlive setenv or unsetenv.
    if (const char* old = getenv("TMPDIR")) saved_ = old;
    if (value) {
      setenv("TMPDIR", value->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  // Leaving a made-up directory such as /var/velk in TMPDIR would break the SetUp of later
  // fixtures, which ask for the temporary directory.
  ~ScopedTmpdir() {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was unset, which differs from set to an empty string: the first is undone
  // with unsetenv, the second with setenv.
  std::optional<std::string> saved_;
};

// A directory of this test's own, removed afterwards.
class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "velk-fs-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl + "/";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Touch(const std::string& name) { std::ofstream(dir_ + name).put('x'); }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    return names;
  }

  // The calls under test and the helpers join directory and name without adding a separator, so
  // the slash must be part of it.
  std::string dir_;  // ends with '/'
};

TEST(FsTempPathTest, UsesAnAbsoluteTmpdirElseTmp) {
  struct Case {
    std::optional<std::string> tmpdir;
    const char* expected;
  };
  // An empty value is set but does not start with '/', so it falls back like a relative one.
  // "/var/velk" gains a separator, giving length 10, while "/" already ends with one and stays as
  // it is. The directories need not exist, as only text is built.
  const Case cases[] = {
      {std::nullopt, "/tmp/"},
      {"", "/tmp/"},
      {"relative/dir", "/tmp/"},
      {"./x", "/tmp/"},
      {"/var/velk", "/var/velk/"},
      {"/var/velk/", "/var/velk/"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    ScopedTmpdir env(c.tmpdir);
    char buf[260];
    size_t length = 0;
    EXPECT_EQ(GetTempPath(buf, sizeof buf, &length, nullptr), errOK) << c.tmpdir.value_or("unset");
    EXPECT_EQ(length, std::strlen(c.expected)) << c.tmpdir.value_or("unset");
    EXPECT_STREQ(buf, c.expected) << c.tmpdir.value_or("unset");
  }
}

TEST(FsTempPathTest, TooSmallBufferIsLeftAlone) {
  // 258 characters and the added '/' just fit 260 bytes; one more does not.
  const std::string fits = "/" + std::string(257, 'd');
  const std::string too_long = fits + "d";

  char buf[260];
  {
    ScopedTmpdir env(fits);
    size_t length = 0;
    EXPECT_EQ(GetTempPath(buf, sizeof buf, &length, nullptr), errOK);
    EXPECT_EQ(length, 259u);
    EXPECT_EQ(std::string(buf), fits + "/");
  }
  {
    ScopedTmpdir env(too_long);
    // A known fill makes a write to any of the 260 bytes visible in the loop below.
    std::memset(buf, 0x55, sizeof buf);
    size_t needed = 0;
    SystemError error;
    EXPECT_EQ(GetTempPath(buf, sizeof buf, &needed, &error), errGENERIC_FAILURE);
    // On failure the length counts the NUL, unlike on success: 259 characters, the added '/' and
    // the NUL make 261.
    EXPECT_EQ(needed, 261u);
    EXPECT_EQ(error.error, ENAMETOOLONG);
    for (char c : buf) ASSERT_EQ(c, 0x55);
  }
}

TEST_F(FsTest, CreateTempFileMakesAnEmptyOwnerOnlyFile) {
  char first[260], second[260];
  // Both calls get the same directory and prefix, so only the generated part can tell the two
  // names apart.
  ASSERT_EQ(CreateTempFile(dir_.c_str(), "VELK", first, sizeof first, nullptr), errOK);
  ASSERT_EQ(CreateTempFile(dir_.c_str(), "VELK", second, sizeof second, nullptr), errOK);
  EXPECT_STRNE(first, second);

  for (const char* path : {first, second}) {
    ASSERT_EQ(std::string(path).rfind(dir_, 0), 0u) << path;
    EXPECT_THAT(path + dir_.size(), MatchesRegex("VELK[A-Za-z0-9]{6}\\.tmp"));
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link would not pass for a regular file.
    ASSERT_EQ(lstat(path, &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
}

TEST_F(FsTest, CreateTempFileFailures) {
  // Room for everything but the NUL: refused before anything is created.
  const size_t length = dir_.size() + std::strlen("VELKXXXXXX.tmp");
  char out[512];
  std::memset(out, 0x55, sizeof out);
  SystemError error;
  EXPECT_EQ(CreateTempFile(dir_.c_str(), "VELK", out, length, &error), errGENERIC_FAILURE);
  EXPECT_EQ(error.error, ENAMETOOLONG);
  EXPECT_EQ(out[0], 0x55);
  // The empty directory shows that the size is checked before creation; otherwise a file would
  // remain whose path the caller never learned.
  EXPECT_TRUE(Entries().empty());

  // One byte more is the exact fit, which pins the limit from the other side.
  EXPECT_EQ(CreateTempFile(dir_.c_str(), "VELK", out, length + 1, nullptr), errOK);

  const std::string missing = dir_ + "missing/";
  EXPECT_EQ(CreateTempFile(missing.c_str(), "VELK", out, sizeof out, &error), errGENERIC_FAILURE);
  EXPECT_STREQ(error.call, "mkstemps");
  EXPECT_EQ(error.error, ENOENT);
}

TEST_F(FsTest, DeleteFileRemovesTheEntryNotALinkTarget) {
  Touch("target");
  fs::create_symlink(dir_ + "target", dir_ + "link");

  EXPECT_EQ(DeleteFile((dir_ + "link").c_str(), nullptr), errOK);
  EXPECT_EQ(Entries(), std::set<std::string>{"target"});

  SystemError error;
  EXPECT_EQ(DeleteFile((dir_ + "link").c_str(), &error), errGENERIC_FAILURE);
  EXPECT_STREQ(error.call, "unlink");
  EXPECT_EQ(error.error, ENOENT);

  fs::create_directory(dir_ + "sub");
  // Clears the ENOENT of the call before, which would otherwise satisfy the check below. That
  // check asks only for a nonzero error, since systems differ in what unlink reports for a
  // directory.
  error = SystemError{};
  EXPECT_EQ(DeleteFile((dir_ + "sub").c_str(), &error), errGENERIC_FAILURE);
  EXPECT_NE(error.error, 0);
}

TEST_F(FsTest, ForEachMatchVisitsMatchingNamesOnly) {
  for (const char* name : {"VELK0001.tmp", "VELK.tmp", "velk0002.tmp", "VELK0003.TMP", "other.tmp",
                           "VELK0004.tmpx", "xVELK0005.tmp"}) {
    Touch(name);
  }
  fs::create_directory(dir_ + "VELKdir.tmp");

  // A multiset keeps duplicates, so a name visited twice would show up as a difference.
  std::multiset<std::string> seen;
  EXPECT_EQ(ForEachMatch(
                dir_.c_str(), "VELK*.tmp", [&](const char* n) { seen.insert(n); }, nullptr),
            errOK);
  // The star also matches nothing, hence "VELK.tmp". Case counts in prefix and suffix, the pattern
  // must cover the whole name, and a directory is visited like a file.
  EXPECT_EQ(seen, (std::multiset<std::string>{"VELK.tmp", "VELK0001.tmp", "VELKdir.tmp"}));

  seen.clear();
  EXPECT_EQ(ForEachMatch(
                dir_.c_str(), "*", [&](const char* n) { seen.insert(n); }, nullptr),
            errOK);
  EXPECT_EQ(seen.count("."), 0u);
  EXPECT_EQ(seen.count(".."), 0u);
  // Seven files and one directory.
  EXPECT_EQ(seen.size(), 8u);
}

TEST_F(FsTest, ForEachMatchSurvivesDeletesWhileVisiting) {
  constexpr int kFiles = 300;  // more than one readdir buffer holds
  for (int i = 0; i < kFiles; ++i) Touch("VELK" + std::to_string(i) + ".tmp");

  std::multiset<std::string> seen;
  EXPECT_EQ(ForEachMatch(
                dir_.c_str(), "VELK*.tmp",
                [&](const char* n) {
                  seen.insert(n);
                  // Deletes the entry while the directory stream is still open, so the listing
                  // must go on correctly although its directory shrinks at each visit.
                  EXPECT_EQ(DeleteFile((dir_ + n).c_str(), nullptr), errOK) << n;
                },
                nullptr),
            errOK);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kFiles));
  // A set drops repeats, so equal sizes mean that no name came twice.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  EXPECT_TRUE(Entries().empty());
}

TEST_F(FsTest, ForEachMatchOfAMissingDirectoryFails) {
  SystemError error;
  bool visited = false;
  EXPECT_EQ(
      ForEachMatch((dir_ + "missing/").c_str(), "*", [&](const char*) { visited = true; }, &error),
      errGENERIC_FAILURE);
  EXPECT_FALSE(visited);
  EXPECT_STREQ(error.call, "opendir");
  EXPECT_EQ(error.error, ENOENT);
}

// Gives the path, or "error" and the errno, so that one string comparison covers both outcomes. A
// canonical path starts with '/', so the two cannot be confused.
std::string Canonical(const std::string& path) {
  char out[kMaxPathSize];
  SystemError error;
  if (CanonicalFilePath(path.c_str(), out, sizeof out, &error) < 0)
    return "error " + std::to_string(error.error);
  return out;
}

// Links are followed where Load and Save follow them: a relative one from
// its own directory, one in a sticky world-writable directory only when it
// is ours or the directory owner's; a cycle ends.
TEST_F(FsTest, CanonicalPathsFollowLinksAsTheKernelWould) {
  // The temporary directory may itself be reached through a link, which the call would resolve
  // too, so the expected paths start from its canonical form.
  const std::string real = fs::canonical(dir_).string() + "/";
  fs::create_directories(dir_ + "a/b");
  Touch("a/b/db");
  fs::create_symlink("b/db", dir_ + "a/rel");   // relative to a/
  fs::create_symlink("../b", dir_ + "a/b/up");  // a/b/up -> a/b
  fs::create_symlink("loop2", dir_ + "loop1");
  fs::create_symlink("loop1", dir_ + "loop2");
  EXPECT_EQ(Canonical(dir_ + "a/rel"), real + "a/b/db");
  // Each "up" is replaced by "../b": from a/b the ".." drops back to a, and b leads to a/b again.
  // Two links are followed before db is reached.
  EXPECT_EQ(Canonical(dir_ + "a/b/up/up/db"), real + "a/b/db");
  // The two links replace each other until the count passes 40, which ends the walk with ELOOP.
  EXPECT_EQ(Canonical(dir_ + "loop1"), "error " + std::to_string(ELOOP));
  // db is a regular file, so lstat of db/x reports ENOTDIR. Only ENOENT counts as a part still to
  // be created, so this is an error.
  EXPECT_EQ(Canonical(dir_ + "a/b/db/x"), "error " + std::to_string(ENOTDIR));

  // The checks above hold for any user and have already run; only the ones on ownership are
  // skipped.
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  fs::create_directory(dir_ + "shared");
  ASSERT_EQ(chmod((dir_ + "shared").c_str(), 01777), 0);
  fs::create_symlink(dir_ + "a/b/db", dir_ + "shared/theirs");
  fs::create_symlink(dir_ + "a/b/db", dir_ + "shared/mine");
  ASSERT_EQ(lchown((dir_ + "shared/theirs").c_str(), 12345, 12345), 0);
  // The link belongs to 12345, while the process and the directory are root's, so the link is not
  // followed and its own path is the result.
  EXPECT_EQ(Canonical(dir_ + "shared/theirs"), real + "shared/theirs");
  EXPECT_EQ(Canonical(dir_ + "shared/mine"), real + "a/b/db");
  // The link is unchanged, but its owner now matches the directory's, which is enough for it to be
  // followed.
  ASSERT_EQ(chown((dir_ + "shared").c_str(), 12345, 12345), 0);
  EXPECT_EQ(Canonical(dir_ + "shared/theirs"), real + "a/b/db") << "the directory owner's link";
}

}  // namespace
}  // namespace velk::platform
