// velkctl between a kill and the holder that goes on: a holder of A imports
// from a pipe, another import of A (through the module's test build) is
// killed inside an insertion, and then velkctl reads B first, taking the
// news that the lock's last holder died. The holder's Save still writes a
// sound A.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/module_test.h"

namespace velk {
namespace {

class VelkctlCrashTest : public testing::ModuleTest {
 protected:
  // Runs velkctl with `arguments` (already quoted for the shell) and
  // `environment` before it; its standard output in *out when given. The
  // status as std::system gives it.
  int Velkctl(const std::string& arguments, std::string* out = nullptr,
              const std::string& environment = "") {
    const std::string output = tmpdir() + "velkctl.out";
    const std::string command = environment + " '" + VELKCTL_FILE + "' " + arguments + " > '" +
                                output + "' 2>> '" + tmpdir() + "velkctl.err'";
    const int status = std::system(command.c_str());
    if (out != nullptr) {
      std::ifstream in(output);
      std::stringstream text;
      text << in.rdbuf();
      *out = text.str();
    }
    return status;
  }
  static bool Exited0(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  // Killed by SIGKILL, or a shell between that tells so.
  static bool Killed(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
  }
};

TEST_F(VelkctlCrashTest, AHolderOfADatabaseSavesItSoundWhenVelkctlOnAnotherLockedFirst) {
  const std::string a = DbPath("a"), b = DbPath("b");
  ASSERT_TRUE(Exited0(Velkctl("create '" + a + "' --data-size 4")));
  ASSERT_TRUE(Exited0(Velkctl("create '" + b + "' --data-size 4")));

  const std::string holder_command = std::string("'") + VELKCTL_FILE + "' import '" + a +
                                     "' > /dev/null 2>> '" + tmpdir() + "holder.err'";
  FILE* holder = popen(holder_command.c_str(), "w");
  ASSERT_NE(holder, nullptr);
  std::fputs("1 aa\n", holder);
  std::fflush(holder);
  // The holder has A open once its record is in the image.
  std::string got;
  for (int i = 0; i < 500 && got != "aa000000\n"; ++i) {
    Velkctl("get '" + a + "' 1", &got);
    if (got != "aa000000\n") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(got, "aa000000\n");

  // Keys in falling order: every insertion moves the records above it.
  const std::string lines = tmpdir() + "lines";
  {
    std::ofstream out(lines);
    for (int key = 1000; key > 700; --key) out << key << " 0b0c\n";
  }
  EXPECT_TRUE(Killed(Velkctl("import '" + a + "' '" + lines + "'", nullptr,
                             std::string("VELKCTL_MODULE='") + VELK_TESTING_MODULE_FILE +
                                 "' VELK_CRASH_AT=shift.moved:100")));
  ASSERT_TRUE(Exited0(Velkctl("info '" + b + "'")));

  std::fputs("2 bb\n", holder);
  EXPECT_TRUE(Exited0(pclose(holder)));
  std::string verdict;
  EXPECT_TRUE(Exited0(Velkctl("verify '" + a + "'", &verdict)));
  EXPECT_EQ(verdict, "ok\n");
  std::string listing;
  ASSERT_TRUE(Exited0(Velkctl("list '" + a + "'", &listing)));
  std::istringstream in(listing);
  std::set<std::string> keys;
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line.find(' ') != 16) continue;
    keys.insert(line.substr(0, 16));
    ++rows;
  }
  EXPECT_EQ(static_cast<size_t>(rows), keys.size()) << "a key twice";
  EXPECT_TRUE(keys.count("0000000000000001") == 1 && keys.count("0000000000000002") == 1)
      << listing;
  // What the killed import acknowledged before its 100th insertion.
  EXPECT_GE(rows, 2 + 99);
}

}  // namespace
}  // namespace velk
