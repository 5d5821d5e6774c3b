#include "region/naming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/system.h"
#include "store/database.h"
#include "support/module_test.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The width is fixed, so ENOENT, which is 2, gives "00000002"; eight digits and the NUL fill the
// buffer exactly.
std::string Hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

class NamingTest : public velk::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    obj_ = NewObject();
    ASSERT_NE(obj_, nullptr);
    ClearLines();
  }

  DatabaseData* d() { return DataOf(obj_); }
  void SetFileName(const std::string& name) {
    // Strictly less, because the NUL is copied too. A failed ASSERT leaves only this helper: the
    // test goes on with the old FileName.
    ASSERT_LT(name.size(), sizeof d()->FileName);
    std::memcpy(d()->FileName, name.c_str(), name.size() + 1);
  }
  void Touch(const std::string& path) { std::ofstream(path).put('x'); }
  // A directory under the test's own whose path, with its trailing '/', has
  // exactly `length` characters; TMPDIR is pointed at it.
  std::string UseTempDirOfLength(size_t length) {
    std::string dir = tmpdir();
    // The shortest component that can be added takes two characters, one letter and its '/'.
    EXPECT_GE(length, dir.size() + 2);
    while (dir.size() < length) {
      // Each round adds up to 200 characters and a '/'. With 50 characters present and 252 wanted,
      // 202 remain; a part of 200 would leave 1, so it shrinks to 199. The path is then 250 long,
      // and the last round adds "d/" to reach 252.
      const size_t remaining = length - dir.size();
      size_t part = std::min<size_t>(200, remaining - 1);
      if (remaining - part - 1 == 1) --part;  // a last component needs a character
      dir += std::string(part, 'd') + "/";
      // Done in every round, since create_directory makes one level and needs the parent to exist.
      fs::create_directory(dir);
    }
    EXPECT_EQ(dir.size(), length);
    setenv("TMPDIR", dir.c_str(), 1);
    return dir;
  }
  int DetailLines() {
    int n = 0;
    for (const auto& l : lines()) n += l.level == 600;
    return n;
  }

  hOBJECT obj_ = nullptr;
};

// The section name of an identity is the folded digest of its exact text.
TEST(SectionName, IsTheFoldedDigestOfTheIdentitysText) {
  struct Case {
    std::string identity;
    const char* section;
  };
  const Case cases[] = {
      {"abc", "VELK275FA452"},
      // Case and separators count: the identity is a path as it is.
      {"C:\\Data\\ledger.vdb", "VELKEF68511D"},
      {"c:\\data\\ledger.vdb", "VELK256720B9"},
      {"/var/lib/velk/ledger.db", "VELK730464BA"},
      // Bytes above 0x7F are hashed as they are.
      {"r\xE9sum\xE9.db", "VELK7F7DC579"},
      {std::string(519, 'x'), "VELK397C1E86"},
  };
  for (const Case& c : cases) {
    char name[16];
    ASSERT_TRUE(SectionNameOf(c.identity.data(), c.identity.size(), name, sizeof name));
    EXPECT_STREQ(name, c.section) << c.identity;
  }
}

// Every name of one file gives its region's name: relative or absolute,
// with "." or ".." or doubled slashes, through links of its directories or
// of itself, before and after the file exists; other files give others.
TEST_F(NamingTest, TheRegionIsNamedAfterTheFileNotTheText) {
  const std::string real = fs::canonical(tmpdir()).string() + "/";
  fs::create_directories(tmpdir() + "dir/sub");
  fs::create_directories(tmpdir() + "other");
  Touch(tmpdir() + "dir/db");
  fs::create_directory_symlink(tmpdir() + "dir", tmpdir() + "link");
  fs::create_symlink("dir/db", tmpdir() + "dblink");
  fs::create_symlink(tmpdir() + "dir/new", tmpdir() + "later");
  testing::WorkingDirectory cwd(tmpdir());
  ASSERT_TRUE(cwd.ok());
  struct Case {
    std::string file_name;
    std::string identity;  // under the test's directory
  };
  const Case cases[] = {
      {real + "dir/db", "dir/db"},
      {"dir/db", "dir/db"},
      {"./dir/../dir/db", "dir/db"},
      {tmpdir() + "dir//sub/../db", "dir/db"},
      {tmpdir() + "link/db", "dir/db"},
      {tmpdir() + "dblink", "dir/db"},
      {"dir/DB", "dir/DB"},
      {"other/db", "other/db"},
      // Not there yet: the directory's path and the name, as once it is.
      {"link/new", "dir/new"},
      {"later", "dir/new"},
      {"dir/missing/../new", "dir/new"},
      {"dir/missing/db", "dir/missing/db"},
  };
  for (const Case& c : cases) {
    SetFileName(c.file_name);
    ASSERT_EQ(GetMappedFileName(obj_), errOK) << c.file_name;
    const std::string identity = real + c.identity;
    char expected[16];
    ASSERT_TRUE(SectionNameOf(identity.data(), identity.size(), expected, sizeof expected));
    EXPECT_STREQ(d()->SectionName, expected) << c.file_name << " is " << identity;
  }
  Touch(tmpdir() + "dir/new");
  SetFileName("later");
  ASSERT_EQ(GetMappedFileName(obj_), errOK);
  const std::string made = real + "dir/new";
  char expected[16];
  ASSERT_TRUE(SectionNameOf(made.data(), made.size(), expected, sizeof expected));
  EXPECT_STREQ(d()->SectionName, expected) << "the file, once made, keeps the name";
}

TEST_F(NamingTest, ANamedRegionsTemporaryPathIsItsNameInTheTemporaryDirectory) {
  SetFileName(tmpdir() + "db");
  ClearLines();
  ASSERT_EQ(GetMappedFileName(obj_), errOK);
  EXPECT_THAT(d()->SectionName, MatchesRegex("VELK[0-9A-F]{8}"));
  const std::string temp = tmpdir() + d()->SectionName + ".tmp";
  EXPECT_EQ(d()->szTempFile, temp);
  EXPECT_FALSE(fs::exists(temp)) << "a named region must not create its temporary file";
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, 600u);
  EXPECT_EQ(got[0].text, "velk\tGetMappedFileName: szTempFile = " + temp);
}

// A name that cannot name a file, or a relative one whose working directory
// is gone, names no region: the failure is traced.
TEST_F(NamingTest, AFileNameWithoutCanonicalPathNamesNoRegion) {
  Touch(tmpdir() + "plain");
  struct Case {
    std::string file_name;
    const char* cwd;  // under the test's directory, removed before the call
    int error;
  } cases[] = {
      {tmpdir() + "plain/db", nullptr, ENOTDIR},
      {"db", "gone", ENOENT},
      {"d", "gone", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    std::unique_ptr<testing::WorkingDirectory> cwd;
    if (c.cwd != nullptr) {
      fs::create_directory(tmpdir() + c.cwd);
      cwd = std::make_unique<testing::WorkingDirectory>(tmpdir() + c.cwd);
      ASSERT_TRUE(cwd->ok());
      fs::remove(tmpdir() + c.cwd);
    }
    SetFileName(c.file_name);
    ClearLines();
    EXPECT_EQ(GetMappedFileName(obj_), errGENERIC_FAILURE);
    EXPECT_EQ(CountLines("velk\tGetMappedFileName: no canonical path for '" + c.file_name +
                             "', error=0x" + Hex8(c.error),
                         300),
              1);
  }
}

TEST_F(NamingTest, SameNameTwiceGivesTheSameResult) {
  SetFileName("/srv/ledger.db");
  ASSERT_EQ(GetMappedFileName(obj_), errOK);
  const std::string section = d()->SectionName, temp = d()->szTempFile;

  // Another name in between overwrites both fields, so the last call has to compute the first
  // result again instead of just leaving it in place.
  SetFileName("/srv/other.db");
  ASSERT_EQ(GetMappedFileName(obj_), errOK);
  EXPECT_NE(d()->SectionName, section);

  SetFileName("/srv/ledger.db");
  ASSERT_EQ(GetMappedFileName(obj_), errOK);
  EXPECT_EQ(d()->SectionName, section);
  EXPECT_EQ(d()->szTempFile, temp);
}

TEST_F(NamingTest, EmptyFileNameGivesAUniquePathWithoutFile) {
  // Starts from a named region, so that the empty SectionName below is shown to be cleared by the
  // second call and not merely untouched.
  SetFileName("abc");
  ASSERT_EQ(GetMappedFileName(obj_), errOK);
  SetFileName("");
  ClearLines();

  ASSERT_EQ(GetMappedFileName(obj_), errOK);
  EXPECT_STREQ(d()->SectionName, "");
  const std::string temp = d()->szTempFile;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  ASSERT_EQ(temp.rfind(tmpdir(), 0), 0u) << temp;
  EXPECT_THAT(temp.substr(tmpdir().size()), MatchesRegex("VELK[A-Za-z0-9]{6}\\.tmp"));
  EXPECT_FALSE(fs::exists(temp));
  // The unique name comes from a file that is really created; the directory must be empty again
  // afterwards.
  EXPECT_TRUE(fs::is_empty(tmpdir()));

  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, 600u);
  EXPECT_EQ(got[0].text, "velk\tGetMappedFileName: szTempFile = " + temp);

  ASSERT_EQ(GetMappedFileName(obj_), errOK);
  EXPECT_NE(d()->szTempFile, temp) << "each unnamed region gets a path of its own";
}

TEST_F(NamingTest, UnusableTempDirectoryFailsAndKeepsTheNames) {
  SetFileName("abc");
  ASSERT_EQ(GetMappedFileName(obj_), errOK);
  const std::string temp = d()->szTempFile;

  // One character too many for the 260-byte buffer once '/' is added.
  const std::string too_long = "/" + std::string(258, 'd');
  setenv("TMPDIR", too_long.c_str(), 1);
  SetFileName("other");
  ClearLines();

  const std::string section = d()->SectionName;
  EXPECT_EQ(GetMappedFileName(obj_), errGENERIC_FAILURE);
  EXPECT_EQ(d()->SectionName, section);
  EXPECT_EQ(d()->szTempFile, temp);
  const std::string error = "error=0x" + Hex8(ENAMETOOLONG);
  EXPECT_EQ(CountLines("velk\tRemoveTempFiles: GetTempFile failed with " + error, 300), 1);
  EXPECT_EQ(CountLines("velk\tGetMappedFileName: GetTempFile failed with " + error, 300), 1);
  // Beside each, what failed and why.
  const std::string why = " failed for the temporary directory: ENAMETOOLONG";
  EXPECT_EQ(CountLines("velk\tRemoveTempFiles: path length check" + why, 300), 1);
  EXPECT_EQ(CountLines("velk\tGetMappedFileName: path length check" + why, 300), 1);
  EXPECT_EQ(lines().size(), 4u);

  ClearLines();
  EXPECT_EQ(RemoveTempFiles(obj_), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tRemoveTempFiles: GetTempFile failed with " + error, 300), 1);
}

TEST_F(NamingTest, MissingTempDirectory) {
  const std::string missing = tmpdir() + "missing/";
  setenv("TMPDIR", missing.c_str(), 1);

  // A named region only computes a path there.
  SetFileName("abc");
  ASSERT_EQ(GetMappedFileName(obj_), errOK);
  EXPECT_EQ(d()->szTempFile, missing + d()->SectionName + ".tmp");

  // An unnamed one needs a file: the search finds nothing silently, the
  // creation fails with its error.
  const std::string temp = d()->szTempFile;
  SetFileName("");
  ClearLines();
  EXPECT_EQ(GetMappedFileName(obj_), errGENERIC_FAILURE);
  EXPECT_STREQ(d()->SectionName, "");
  EXPECT_EQ(d()->szTempFile, temp);
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, 300u);
  EXPECT_EQ(got[0].text,
            "velk\tGetMappedFileName: GetTempFileName failed with error=0x" + Hex8(ENOENT));
  EXPECT_EQ(got[1].level, 300u);
  EXPECT_EQ(got[1].text, "velk\tGetMappedFileName: mkstemps failed for " + missing + ": ENOENT (" +
                             std::to_string(ENOENT) + ")");
}

TEST_F(NamingTest, SweepDeletesOnlyMatchingEntries) {
  Touch(tmpdir() + "VELK0001.tmp");
  Touch(tmpdir() + "other.tmp");

  EXPECT_EQ(RemoveTempFiles(obj_), errOK);
  EXPECT_FALSE(fs::exists(tmpdir() + "VELK0001.tmp"));
  EXPECT_TRUE(fs::exists(tmpdir() + "other.tmp"));
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, 600u);
  EXPECT_EQ(got[0].text,
            "velk\tRemoveTempFiles: DeleteFile " + tmpdir() + "VELK0001.tmp err=00000000");
}

TEST_F(NamingTest, SweepWithoutMatchesWritesNothing) {
  Touch(tmpdir() + "other.tmp");
  // Differs from a matching name only in case, so it must survive the sweep.
  Touch(tmpdir() + "velk0001.tmp");
  EXPECT_EQ(RemoveTempFiles(obj_), errOK);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(fs::exists(tmpdir() + "velk0001.tmp"));
}

TEST_F(NamingTest, FailedDeleteIsTracedAndTheSweepGoesOn) {
  // A directory with a matching name is an entry that a file delete cannot remove; the attempt
  // gives EISDIR.
  fs::create_directory(tmpdir() + "VELK0000.tmp");
  Touch(tmpdir() + "VELK0001.tmp");
  Touch(tmpdir() + "VELK0002.tmp");

  // A failed delete shows only in the trace: the result stays errOK, and both files are still
  // removed.
  EXPECT_EQ(RemoveTempFiles(obj_), errOK);
  EXPECT_TRUE(fs::exists(tmpdir() + "VELK0000.tmp"));
  EXPECT_FALSE(fs::exists(tmpdir() + "VELK0001.tmp"));
  EXPECT_FALSE(fs::exists(tmpdir() + "VELK0002.tmp"));
  EXPECT_EQ(CountLines("DeleteFile " + tmpdir() + "VELK0000.tmp err=" + Hex8(EISDIR), 600), 1);
  EXPECT_EQ(CountLines(" err=00000000", 600), 2);
}

TEST_F(NamingTest, NameComputationSweepsFirst) {
  Touch(tmpdir() + "VELK0001.tmp");
  SetFileName("abc");
  ASSERT_EQ(GetMappedFileName(obj_), errOK);
  EXPECT_FALSE(fs::exists(tmpdir() + "VELK0001.tmp"));
  const auto got = lines();
  // The order of the two lines proves that the sweep comes before the new path is settled.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0].text, StartsWith("velk\tRemoveTempFiles: DeleteFile "));
  EXPECT_THAT(got[1].text, StartsWith("velk\tGetMappedFileName: szTempFile = "));
}

// Paths are built in 260-byte buffers: the directory plus the pattern, or
// plus an entry's name, must fit with the NUL, or the entry is left alone.
TEST_F(NamingTest, SweepStaysInsideThePathBuffer) {
  struct Case {
    size_t dir_length;
    bool short_deleted;  // VELK1.tmp: 9 characters, as long as the pattern
    bool long_deleted;   // VELK0001.tmp: 12 characters
    // A skipped entry counts here just like a deleted one, since both are traced at level 600.
    int detail_lines;
  };
  // Directory, name and NUL must come to 260 at most. For the 12-character name, 247 + 12 + 1 =
  // 260 fits and 248 gives 261. For the 9-character name and the pattern, 250 + 9 + 1 = 260 fits
  // and 251 gives 261.
  const Case cases[] = {
      {247, true, true, 2},    // both names just fit
      {248, true, false, 2},   // VELK0001.tmp is skipped, and that is traced
      {250, true, false, 2},   // VELK1.tmp just fits
      {251, false, false, 0},  // not even the pattern fits: no search at all
  };
  for (const Case& c : cases) {
    const std::string dir = UseTempDirOfLength(c.dir_length);
    Touch(dir + "VELK1.tmp");
    Touch(dir + "VELK0001.tmp");
    ClearLines();

    EXPECT_EQ(RemoveTempFiles(obj_), errOK) << c.dir_length;
    EXPECT_EQ(!fs::exists(dir + "VELK1.tmp"), c.short_deleted) << c.dir_length;
    EXPECT_EQ(!fs::exists(dir + "VELK0001.tmp"), c.long_deleted) << c.dir_length;
    EXPECT_EQ(DetailLines(), c.detail_lines) << c.dir_length;
    // The skip is traced only if the search ran and the long name did not fit, as at 248 and 250.
    // At 251 there is no search, so nothing is reported as skipped.
    EXPECT_EQ(CountLines("VELK0001.tmp skipped", 600), c.short_deleted && !c.long_deleted)
        << c.dir_length;
  }
}

TEST_F(NamingTest, LongestTempDirectoryStillGivesTheWholePath) {
  const std::string dir = UseTempDirOfLength(259);
  SetFileName("abc");
  ASSERT_EQ(GetMappedFileName(obj_), errOK);
  EXPECT_EQ(d()->szTempFile, dir + d()->SectionName + ".tmp");
}

}  // namespace
}  // namespace velk
