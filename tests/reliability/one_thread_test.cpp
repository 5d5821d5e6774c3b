// A module is a guest in its host's process and starts no thread of its own:
// velkctl's convert, which starts none either, loads and saves a large
// checksummed and scrambled database with never a second task in
// /proc/PID/task.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "module/registration.h"
#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger.h"

namespace velk {
namespace {

constexpr tDWORD kSize = 64u << 20;
constexpr tDWORD kDataSize = 56;

// The number of tasks (threads) of process `pid`; 0 once it is gone.
int TaskCount(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int count = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++count;
  closedir(d);
  return count;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class OneThreadTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    host().SetTraceLevel(0);
    ASSERT_EQ(host().AttachModule(&ModuleEntry), errOK);
  }
};

TEST_F(OneThreadTest, VelkctlLoadsAndSavesALargeScrambledFileOnOneThread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime runs a thread of its own in velkctl";
#endif
  const std::string path = DbPath();
  {
    tavrin::VelkLedger db(host());
    ASSERT_EQ(db.SetMaxDatabaseSize(kSize), errOK);
    ASSERT_EQ(db.SetFlags(tavrin::DBF_CHECKSUM | tavrin::DBF_SCRAMBLE), errOK);
    ASSERT_EQ(db.Complete(), errOK);
    ASSERT_EQ(db.InitNew(2, 8, kDataSize, kSize), errOK);
    std::mt19937_64 rng(7);
    uint8_t data[kDataSize] = {};
    // More records than fit: the image reaches its limit.
    for (uint32_t i = 0; i < kSize / (8 + kDataSize); ++i) {
      const uint64_t key = rng();
      std::memcpy(data, &key, 8);
      ASSERT_GE(db.UpdateRecord(key, data), 0);
    }
    ASSERT_EQ(db.Save(path.c_str()), errOK);
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_GT(st.st_size, static_cast<off_t>(kSize / 2));
  const ino_t before = InodeOf(path);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execl(VELKCTL_FILE, VELKCTL_FILE, "convert", path.c_str(), "--flags", "checksum,scramble",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int most = 0, samples = 0, status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    const int tasks = TaskCount(pid);
    if (tasks > most) most = tasks;
    ++samples;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The file was written anew (Save renames a new file over it) ...
  EXPECT_NE(InodeOf(path), before);
  // ... and the run was watched throughout, a single task.
  EXPECT_GT(samples, 10);
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace velk
