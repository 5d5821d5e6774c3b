// velkctl as its users run it: the built program over tables of command
// lines, each run in a private directory (also its TMPDIR and HOME), with
// its standard output, standard error and exit status checked.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "format/header.h"
#include "tavrin/host.h"

// Runs velkctl as a child process and compares its exit status and output with what each test
// expects. A fixture gives every test its own directory; Run writes the input to a file, has Spawn
// start the program with redirected streams, waits, and reads the output files back, while Ok and
// RunSteps build on Run. Tests that need two processes at once call Spawn themselves and must wait
// for what they started. The steps of a test share one database file, so their order matters. The
// offline tests damage a saved file byte by byte, and a small strict JSON reader lets the JSON
// output be compared with the plain lines. The last tests read the man page and source the shell
// completion.
extern char** environ;

namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

// A status of -1 means that the child was not started or did not exit by itself. A child ended by
// a signal therefore cannot pass for one of the exit statuses 0 to 255 that the tables expect.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// The lines of list or dump after their "# " header lines.
std::string Body(const std::string& out) {
  // The index of the line being looked at. For "# a\n# b\n01 aa\n" it goes 0, 4, 8 and the result
  // is "01 aa\n". It is at most out.size(), where compare still works and finds no "# ", so output
  // of header lines alone gives "".
  size_t at = 0;
  while (out.compare(at, 2, "# ") == 0) {
    const size_t end = out.find('\n', at);
    // A header line that is not ended by a newline has nothing after it.
    if (end == std::string::npos) return "";
    at = end + 1;
  }
  return out.substr(at);
}

// A file that cannot be opened reads as "", just like an empty one. Tests that care about the
// difference ask std::filesystem::exists. Binary mode keeps the bytes as stored, which the tests
// that patch a database need.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream is flushed and closed when it goes out of scope, so a child
// started after the call reads all the bytes.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// One command line of a table, with what it must give.
struct Step {
  // Run replaces "{db}" here, but expected texts are built with db() while the table is being
  // made. A test must therefore set db_name_ before it builds its table, or the two would name
  // different files.
  std::vector<std::string> args;
  int status;
  Matcher<const std::string&> out;
  Matcher<const std::string&> err;
  // With the default the child reads an empty file and meets the end of its standard input at
  // once.
  std::string input = "";
};

class VelkctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only an absolute TMPDIR is taken. Spawn changes the child's directory before it opens the
    // redirected files, so a relative path would mean one place here and another one there.
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/velkctl-test-XXXXXX";
    // mkdtemp replaces the six X in the string itself, which is why it gets the writable buffer
    // and why pattern holds the real name afterwards. On a failure GoogleTest skips the body of
    // the test.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    // Only velkctl and the tests themselves put files into work_; the input and output files of
    // each run lie one level up in dir_. OddPathsArePlainPaths relies on this when it counts the
    // entries of work_.
    work_ = dir_ + "/work";
    // A TMPDIR apart from the work directory lets DemoRunsAndCleansUp ask simply whether it is
    // empty.
    tmp_ = dir_ + "/tmp";
    std::filesystem::create_directory(work_);
    std::filesystem::create_directory(tmp_);
  }
  // Takes the databases, FIFOs, copied programs and run files with it, also after a failed test.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs velkctl in the work directory with `args`, where "{db}" stands for
  // the path of the test's database file.
  Result Run(std::vector<std::string> args, const std::string& input = "") {
    for (std::string& a : args) {
      // Replaces each occurrence, also inside a longer word: "{db}2" becomes the database path
      // followed by 2. The search starts over after each replacement, so a db_name_ that itself
      // held "{db}" would keep the loop going without end.
      for (size_t at; (at = a.find("{db}")) != std::string::npos;) a.replace(at, 4, db());
    }
    // The counter gives each run files of its own: in0, out0 and err0, then in1 and so on. The
    // output of an earlier run stays in dir_ until TearDown.
    const std::string tag = std::to_string(runs_++);
    const std::string in = dir_ + "/in" + tag, out = dir_ + "/out" + tag, err = dir_ + "/err" + tag;
    WriteFile(in, input);
    const pid_t pid = Spawn(args, in, out, err);
    Result r;
    int status = 0;
    // The test of pid comes first because Spawn returns -1 on a failure, and waitpid with -1 would
    // collect any child, such as an importer that the test still has running in the background.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      r.status = WEXITSTATUS(status);
    }
    // Read only after the wait, when the child has written all it is going to write.
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  // Starts velkctl without waiting for it.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& in, const std::string& out,
              const std::string& err) {
    // argv[0] is velkctl whatever path program_ has. The strings live in this vector until
    // posix_spawn returns.
    std::vector<std::string> argv_s = {"velkctl"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken once argv_s is complete. An insert after this point could move the
    // strings and leave the pointers dangling; the same holds for env_s and env below.
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    // Drops the variables that would make a result depend on who runs the tests. The lengths 7, 5
    // and 15 include the "=", so HOME= is dropped while a variable such as HOMEDRIVE stays.
    // Everything else is inherited, XDG_RUNTIME_DIR included.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "HOME=", 5) != 0 &&
          std::strncmp(*e, "VELKCTL_MODULE=", 15) != 0) {
        env_s.push_back(*e);
      }
    }
    env_s.push_back("TMPDIR=" + tmp_);
    env_s.push_back("HOME=" + dir_);
    // Added last and without a search for an earlier entry of the same name. It suits names that
    // the loop above removed, as VELKCTL_MODULE; for an inherited name the child would get two
    // entries.
    env_s.insert(env_s.end(), env_.begin(), env_.end());
    std::vector<char*> env;
    for (std::string& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions are carried out in the order they were added, so the child is in work_ before
    // the files are opened. Relative operands such as "missing" or "dump.txt" then resolve there,
    // and the test process keeps its own directory.
    posix_spawn_file_actions_addchdir_np(&actions, work_.c_str());
    // The open happens while the child is being started. For a FIFO without a writer it would
    // wait, and the posix_spawn call with it, so the tests that pass a FIFO here open it
    // themselves first.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns the error number and does not promise to set errno, so the message below
    // is made from r.
    const int r = posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(r, 0) << std::strerror(r);
    // On success the caller owns the child and has to wait for it; Run does so at once.
    return r == 0 ? pid : -1;
  }

  // Starts velkctl with `args` in this process's environment, its standard
  // output the write end of a pipe whose read end goes to *out. Its pid, or
  // -1.
  pid_t SpawnIntoPipe(const std::vector<std::string>& args, int* out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    std::vector<std::string> argv_s = {"velkctl"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (r != 0) {
      close(fds[0]);
      return -1;
    }
    *out = fds[0];
    return pid;
  }

  // Built anew at each call, so assigning db_name_ moves "{db}" and db() to another file from then
  // on. The path is absolute, and messages that quote the operand as given show it in full.
  std::string db() const { return work_ + "/" + db_name_; }
  std::string Path(const std::string& name) const { return work_ + "/" + name; }

  // Runs a command that must succeed silently (its output is returned).
  std::string Ok(const std::vector<std::string>& args, const std::string& input = "") {
    // Succeeding silently means status 0 and nothing on standard error, so a warning fails the
    // test as well. The checks do not stop the test: the output is returned even after a failure.
    const Result r = Run(args, input);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
    return r.out;
  }

  // Runs the steps in order.
  void RunSteps(const std::vector<Step>& steps) {
    // Goes on after a step that failed. When several steps are reported, look at the first one,
    // since the later ones work on the file it left.
    for (const Step& step : steps) {
      // Shows the arguments as the table has them, with "{db}" in place, because Run changes only
      // its own copy.
      SCOPED_TRACE(::testing::PrintToString(step.args));
      const Result r = Run(step.args, step.input);
      EXPECT_EQ(r.status, step.status) << r.err;
      EXPECT_THAT(r.out, step.out);
      EXPECT_THAT(r.err, step.err);
    }
  }

  std::string dir_, work_, tmp_;
  // May name a path below work_, as "no-such-dir/db" does, and may contain blanks or quotes: it
  // goes to the child as one argument and no shell sees it.
  std::string db_name_ = "db";
  // A path set by the build. The tests of the installed layout put a copied program here.
  std::string program_ = VELKCTL_PATH;
  std::vector<std::string> env_;  // NAME=VALUE of velkctl's environment beyond TMPDIR and HOME
  int runs_ = 0;
};

// The full text of info for a database of one cluster that no other process has open. flag_names
// goes straight behind the hex number, so a name list has to bring its own blank and parentheses,
// as in "0x00000003 (checksum,scramble)".
std::string Info(uint32_t data_size, uint32_t type, const std::string& checksum, uint32_t flags,
                 const std::string& flag_names, int records) {
  // The expected sizes follow the page size of the machine: the clusters start one page into the
  // image and one cluster is one page, which makes DatabaseSize two pages.
  const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  // 8 bytes of key, the data, and 8 bytes more. With a data size of 4 a record takes 20 bytes, and
  // a 4096-byte page less its 4-byte cluster header holds 4092 / 20 = 204 of them.
  const uint32_t record = 8 + data_size + 8;
  std::ostringstream s;
  s << "Signature: VELK\nVersion: 0x00010000\nCheckSum: " << checksum
    << "\nClusterBits: 0\nClusterMask: 0x00000000\nClusterCount: 1\nClustersOffset: " << page
    << "\nDatabaseSize: " << 2 * page << "\nClusterSize: " << page
    << "\nClusterHeaderSize: 4\nDatabaseType: " << type
    << "\nRecordIDSize: 8\nRecordDataSize: " << data_size << "\nRecordSize: " << record
    << "\nRecordsPerCluster: " << (page - 4) / record << "\nClients: 1\nFileFlags: ";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", flags);
  s << hex << flag_names << "\nRecords: " << records << "\n";
  return s.str();
}

// 32 hex digits, the CheckSum that info shows for a file saved without the checksum flag. The flag
// tests compare with it to tell whether a sum was stored.
const std::string kZeroSum(32, '0');

// The header lines of list and dump of a database of one cluster.
std::string ListHeader(const std::string& kind, uint32_t data_size, uint32_t type,
                       uint32_t flags = 0, const std::string& names = "none") {
  // Starts with the line that import reads to make a database again. The size given is the cluster
  // area alone, here one page, and not the DatabaseSize of info.
  char line[160];
  std::snprintf(line, sizeof line, "# velkctl %s data-size=%u type=%u flags=0x%08X size=%ld\n",
                kind.c_str(), data_size, type, flags, sysconf(_SC_PAGESIZE));
  return line +
         std::string(kind == "dump" ? "# KEY DATA DAY: KEY in hex, DATA in hex, DAY the "
                                      "LastAccessDay; flags: "
                                    : "# KEY DATA: KEY in hex, DATA in hex; flags: ") +
         names + "\n";
}

// ---- the commands through the module -----------------------------------------

TEST_F(VelkctlTest, CreatePutGetListInfoDelRoundTrip) {
  const std::vector<Step> steps = {
      {{"create", "{db}", "--data-size", "4", "--type", "7"}, 0, IsEmpty(), IsEmpty()},
      {{"create", "{db}", "--data-size", "4"},
       1,
       IsEmpty(),
       Eq("velkctl: create: " + db() + " exists\n")},
      {{"info", "{db}"}, 0, Eq(Info(4, 7, kZeroSum, 0, "", 0)), IsEmpty()},
      {{"list", "{db}"}, 0, Eq(ListHeader("list", 4, 7)), IsEmpty()},
      {{"--day", "100", "put", "{db}", "1", "a1b2"}, 0, IsEmpty(), IsEmpty()},
      {{"--day", "101", "put", "{db}", "0x10", "FFffFFff"}, 0, IsEmpty(), IsEmpty()},
      {{"--day", "102", "put", "{db}", "18446744073709551615", "01"}, 0, IsEmpty(), IsEmpty()},
      {{"--day", "103", "put", "{db}", "0x100000000", ""}, 0, IsEmpty(), IsEmpty()},
      {{"get", "{db}", "1"}, 0, Eq("a1b20000\n"), IsEmpty()},
      {{"get", "{db}", "0x0000000000000001"}, 0, Eq("a1b20000\n"), IsEmpty()},
      {{"get", "{db}", "2"}, 1, IsEmpty(), Eq("velkctl: " + db() + ": no record with key 0x2\n")},
      {{"--verbose", "get", "{db}", "0x999"},
       1,
       IsEmpty(),
       Eq("velkctl: GetRecord failed: errRECORD_NOT_FOUND (0x8000004C)\nvelkctl: " + db() +
          ": no record with key 0x999\n")},
      // Ascending unsigned order, high word first.
      {{"list", "{db}"},
       0,
       Eq(ListHeader("list", 4, 7) + "0000000000000001 a1b20000\n"
                                     "0000000000000010 ffffffff\n"
                                     "0000000100000000 00000000\n"
                                     "FFFFFFFFFFFFFFFF 01000000\n"),
       IsEmpty()},
      {{"--day", "104", "put", "{db}", "1", "0102"}, 0, IsEmpty(), IsEmpty()},
      {{"get", "{db}", "1"}, 0, Eq("01020000\n"), IsEmpty()},
      {{"del", "{db}", "0x10"}, 0, IsEmpty(), IsEmpty()},
      {{"del", "{db}", "0x10"},
       1,
       IsEmpty(),
       Eq("velkctl: " + db() + ": no record with key 0x10\n")},
      {{"info", "{db}"}, 0, Eq(Info(4, 7, kZeroSum, 0, "", 3)), IsEmpty()},
      // The file as stored, with each record's LastAccessDay.
      {{"dump", "{db}"},
       0,
       Eq(ListHeader("dump", 4, 7) + "0000000000000001 01020000 104\n"
                                     "0000000100000000 00000000 103\n"
                                     "FFFFFFFFFFFFFFFF 01000000 102\n"),
       IsEmpty()},
      {{"verify", "{db}"}, 0, Eq("ok\n"), IsEmpty()},
  };
  RunSteps(steps);
}

// A put without --flags writes the file in the form it had; --flags changes
// it, and the file stays sound in every form.
TEST_F(VelkctlTest, FlagsDefaultToTheFilesOwn) {
  // --flags replaces the file's flags and does not add to them: 3 (checksum and scramble) becomes
  // 4 (compact) and not 7, and CheckSum goes back to zeros. The next put gives no --flags and has
  // to find 4 again, which shows that the choice is kept in the file.
  const std::vector<Step> steps = {
      {{"create", "{db}", "--data-size", "8", "--flags", "checksum,scramble"},
       0,
       IsEmpty(),
       IsEmpty()},
      {{"put", "{db}", "1", "11"}, 0, IsEmpty(), IsEmpty()},
      {{"put", "{db}", "0xFFFFFFFF00000000", "2222"}, 0, IsEmpty(), IsEmpty()},
      {{"info", "{db}"},
       0,
       HasSubstr("\nFileFlags: 0x00000003 (checksum,scramble)\nRecords: 2\n"),
       IsEmpty()},
      {{"info", "{db}"}, 0, Not(HasSubstr("CheckSum: " + kZeroSum)), IsEmpty()},
      {{"verify", "{db}"}, 0, Eq("ok\n"), IsEmpty()},
      // Offline, the scrambled file reads as the module reads it.
      {{"--day", "9", "dump", "{db}"},
       0,
       AllOf(HasSubstr("\n0000000000000001 1100000000000000 "),
             HasSubstr("\nFFFFFFFF00000000 2222000000000000 ")),
       IsEmpty()},
      {{"--flags", "0x4", "put", "{db}", "3", "33"}, 0, IsEmpty(), IsEmpty()},
      {{"info", "{db}"},
       0,
       AllOf(HasSubstr("CheckSum: " + kZeroSum), HasSubstr("FileFlags: 0x00000004 (compact)\n")),
       IsEmpty()},
      {{"put", "{db}", "4", "44"}, 0, IsEmpty(), IsEmpty()},
      {{"info", "{db}"}, 0, HasSubstr("FileFlags: 0x00000004 (compact)\nRecords: 4\n"), IsEmpty()},
      {{"--flags", "scramble", "put", "{db}", "5", "55"}, 0, IsEmpty(), IsEmpty()},
      {{"verify", "{db}"}, 0, Eq("ok\n"), IsEmpty()},
      {{"list", "{db}"}, 0, HasSubstr("0000000000000005 5500000000000000\n"), IsEmpty()},
  };
  RunSteps(steps);
}

TEST_F(VelkctlTest, CreateTakesTheGeometryAndRefusesWhatItCannotMake) {
  const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    std::vector<std::string> options;
    std::string clusters;  // "" when create must fail
  };
  const std::vector<Case> cases = {
      {{}, "1"},
      {{"--size", std::to_string(page - 1)}, "1"},
      {{"--size", std::to_string(4 * page)}, "4"},
      {{"--size", std::to_string(5 * page)}, "4"},
      // Above the default limit of the cluster area, unless it is raised; later
      // commands load it without --max-size.
      {{"--size", "0x200000"}, ""},
      {{"--size", "0x200000", "--max-size", "0x200000"}, std::to_string(0x200000 / page)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::PrintToString(c.options));
    db_name_ = "db" + std::to_string(i);
    std::vector<std::string> args = {"create", "{db}", "--data-size", "4"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result r = Run(args);
    if (c.clusters.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "velkctl: --size 2097152 is more than MaxDatabaseSize 1048576; raise the limit "
                "with --max-size 2097152\n");
      EXPECT_FALSE(std::filesystem::exists(db())) << "a failed create leaves no file";
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(Ok({"info", "{db}"}), HasSubstr("\nClusterCount: " + c.clusters + "\n"));
  }
  db_name_ = "no-such-dir/db";
  const Result r = Run({"create", "{db}", "--data-size", "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velkctl: create: " + db() + ": No such file or directory\n");

  // Records that fit no cluster: the largest data size passes, one more not.
  const uint32_t largest = page - 4 - 16;
  db_name_ = "largest";
  EXPECT_EQ(Run({"create", "{db}", "--data-size", std::to_string(largest)}).status, 0);
  db_name_ = "too-large";
  const Result big = Run({"create", "{db}", "--data-size", std::to_string(largest + 1)});
  EXPECT_EQ(big.status, 1);
  EXPECT_THAT(big.err, HasSubstr("--data-size may be at most " + std::to_string(largest)));
  EXPECT_FALSE(std::filesystem::exists(db())) << "a refused create leaves no file";
}

// Save with compact drops what was last used more than --max-age days before
// the --day of the saving process.
TEST_F(VelkctlTest, CompactOnSaveByTheHostClock) {
  Ok({"create", "{db}", "--data-size", "1"});
  Ok({"--day", "100", "put", "{db}", "1", "01"});
  Ok({"--day", "130", "put", "{db}", "2", "02"});
  const Result r =
      Run({"--day", "160", "--max-age", "30", "--flags", "compact", "put", "{db}", "3", "03"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "velkctl: compaction: 1 records removed, last used more than 30 days before the day "
            "of the save\n");
  EXPECT_EQ(Body(Ok({"dump", "{db}"})), "0000000000000002 02 130\n0000000000000003 03 160\n");
  // The file keeps the flag; --quiet says nothing of what it removes.
  EXPECT_EQ(Run({"--day", "160", "--max-age", "30", "put", "{db}", "4", "04"}).err, "");
  EXPECT_EQ(Run({"--day", "200", "--max-age", "30", "--quiet", "put", "{db}", "5", "05"}).err, "");
  EXPECT_EQ(Body(Ok({"dump", "{db}"})), "0000000000000005 05 200\n");
  // A record of a day after the save's (the clock set back) is removed too,
  // and told as such, not as one long unused.
  const Result back = Run({"--day", "190", "--max-age", "30", "put", "{db}", "6", "06"});
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.err,
            "velkctl: compaction: 1 records removed: 1 with a LastAccessDay after the day of the "
            "save (a clock set back?)\n");
  EXPECT_EQ(Body(Ok({"dump", "{db}"})), "0000000000000006 06 190\n");
}

// What is wrong with the file, in words, and when the user can do something
// about it, what; the failed method's result code only with --verbose.
TEST_F(VelkctlTest, LoadFailuresAreReportedWithTheReasonAndAHint) {
  WriteFile(db(), std::string(200, 'x'));
  WriteFile(Path("short"), "VELK");
  WriteFile(Path("text"), "KEY DATA\n");
  std::filesystem::create_directory(Path("dir"));
  const std::string bad_signature = "";
  const std::string load_failed = "";
  const std::string not_database = "velkctl: " + db() + " is not a Velk Ledger database\n";
  const std::string missing =
      "velkctl: missing: no such file; create it with: velkctl create missing --data-size N\n";
  const std::vector<Step> steps = {
      {{"list", "{db}"}, 1, IsEmpty(), Eq(bad_signature + not_database)},
      {{"--verbose", "list", "{db}"},
       1,
       IsEmpty(),
       Eq("velkctl: Load failed: errBAD_SIGNATURE (0x8000004A)\n" + not_database)},
      {{"--verbose", "info", "missing"},
       1,
       IsEmpty(),
       Eq("velkctl: Load failed: errGENERIC_FAILURE (0x80000040)\n" + missing)},
      {{"get", "{db}", "1"}, 1, IsEmpty(), Eq(bad_signature + not_database)},
      {{"put", "{db}", "1", "00"}, 1, IsEmpty(), Eq(bad_signature + not_database)},
      // With --json, the error object on standard output too; the same
      // lines on standard error.
      {{"--json", "info", "{db}"},
       1,
       Eq("{\"error\": {\"status\": 1, \"message\": \"" + db() +
          " is not a Velk Ledger database\", \"file\": \"" + db() + "\"}}\n"),
       Eq(bad_signature + not_database)},
      {{"dump", "{db}"},
       1,
       IsEmpty(),
       Eq("velkctl: dump: " + db() + ": bad signature\n" + not_database)},
      {{"list", "text"}, 1, IsEmpty(), EndsWith("velkctl: text is not a Velk Ledger database\n")},
      {{"info", "missing"}, 1, IsEmpty(), Eq(load_failed + missing)},
      {{"import", "missing"}, 1, IsEmpty(), Eq(load_failed + missing)},
      {{"dump", "missing"},
       1,
       IsEmpty(),
       Eq("velkctl: dump: missing: cannot open: No such file or directory\n" + missing)},
      {{"verify", "missing"}, 1, Eq("cannot open: No such file or directory\n"), Eq(missing)},
      // The command to copy is one a shell reads as given.
      {{"get", "it's", "1"},
       1,
       IsEmpty(),
       Eq(load_failed +
          "velkctl: it's: no such file; create it with: velkctl create 'it'\\''s' --data-size "
          "N\n")},
      {{"get", "--", "-x", "1"},
       1,
       IsEmpty(),
       Eq(load_failed +
          "velkctl: -x: no such file; create it with: velkctl create ./-x --data-size N\n")},
      // In a directory that is not there, create cannot help.
      {{"list", "nodir/db"},
       1,
       IsEmpty(),
       Eq(load_failed + "velkctl: nodir/db: No such file or directory\n")},
      {{"list", "dir"}, 1, IsEmpty(), Eq(load_failed + "velkctl: dir: not a regular file\n")},
      // A database file the module refuses: what verify finds.
      {{"list", "short"},
       1,
       IsEmpty(),
       Eq(load_failed + "velkctl: short: shorter than a header: 4 bytes\n")},
      {{"--module", "/nonexistent/libvelkledger.so", "list", "{db}"},
       1,
       IsEmpty(),
       StartsWith("velkctl: /nonexistent/libvelkledger.so: ")},
      // A shared object without the metadata section is not loaded.
      {{"--module", VELKCTL_PATH, "list", "{db}"},
       1,
       IsEmpty(),
       AllOf(StartsWith("velkctl: " VELKCTL_PATH ": "), HasSubstr("no tavrin_metadata section"))},
      {{"--module", VELKCTL_MODULE_PATH, "list", "{db}"},
       1,
       IsEmpty(),
       Eq(bad_signature + not_database)},
  };
  RunSteps(steps);
  EXPECT_EQ(ReadFile(db()), std::string(200, 'x')) << "a failed put writes nothing";
  EXPECT_FALSE(std::filesystem::exists(Path("missing"))) << "a failed command makes no file";
}

TEST_F(VelkctlTest, WrongUsageExitsWithTwoAndPointsToHelp) {
  Ok({"create", "{db}", "--data-size", "2"});
  Ok({"put", "{db}", "7", "abcd"});
  const std::string before = ReadFile(db());
  const std::string general = "Run 'velkctl --help' for the commands and their options.\n";
  const auto of = [](const std::string& command, const std::string& operands) {
    return "usage: velkctl [options] " + command + operands + "\nRun 'velkctl " + command +
           " --help' for its options and an example.\n";
  };
  const std::string data_hint =
      "velkctl: " + db() +
      " has RecordDataSize 2: DATA takes at most 4 hex digits, without 0x, and is padded with "
      "zero bytes\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string then;  // the rest of standard error
  };
  const std::vector<Case> cases = {
      {{}, "velkctl: no command\n", general},
      {{"frobnicate", "{db}"}, "velkctl: unknown command frobnicate\n", general},
      {{"lst", "{db}"}, "velkctl: unknown command lst: did you mean list?\n", general},
      {{"improt", "{db}"}, "velkctl: unknown command improt: did you mean import?\n", general},
      {{"help", "dupm"}, "velkctl: unknown command dupm: did you mean dump?\n", general},
      {{"put", "{db}", "1"}, "velkctl: put takes 3 operands, not 2\n", of("put", " FILE KEY DATA")},
      {{"list"}, "velkctl: list takes 1 operand, not 0\n", of("list", " FILE")},
      {{"demo", "{db}"}, "velkctl: demo takes 0 operands, not 1\n", of("demo", "")},
      {{"get", "{db}", "seven"},
       "velkctl: KEY is not an unsigned 64-bit number (decimal or 0x hexadecimal): seven\n",
       of("get", " FILE KEY")},
      {{"get", "{db}", "0x"},
       "velkctl: KEY is not an unsigned 64-bit number",
       of("get", " FILE KEY")},
      {{"get", "{db}", "-1"},
       "velkctl: KEY is not an unsigned 64-bit number (decimal or 0x hexadecimal): -1\n",
       of("get", " FILE KEY")},
      {{"del", "{db}", "-0x5"},
       "velkctl: KEY is not an unsigned 64-bit number",
       of("del", " FILE KEY")},
      {{"get", "{db}", "18446744073709551616"},
       "velkctl: KEY is not an unsigned 64-bit number",
       of("get", " FILE KEY")},
      {{"get", "{db}", "0x10000000000000000"},
       "velkctl: KEY is not an unsigned 64-bit number",
       of("get", " FILE KEY")},
      // An unknown name lists the known ones; bits that are no flag only on purpose.
      {{"--flags", "checksum,checksm", "list", "{db}"},
       "velkctl: --flags: unknown flag \"checksm\"; the flags are checksum, scramble, compact, "
       "load-on-name, save-on-close, or a number\n",
       of("list", " FILE")},
      {{"--flags", "", "list", "{db}"},
       "velkctl: --flags needs a list of flags: checksum, scramble,",
       of("list", " FILE")},
      {{"--flags", "0xffffffff", "list", "{db}"},
       "velkctl: --flags: 0xffffffff has bits 0xFFFFFFE0 that are no known flag; give "
       "--force-flags to set them on purpose\n",
       of("list", " FILE")},
      {{"--flags", "checksum,0x100", "put", "{db}", "1", "00"},
       "velkctl: --flags: 0x100 has bits 0x100",
       of("put", " FILE KEY DATA")},
      {{"create", "{db}2", "--data-size", "0"},
       "velkctl: --data-size must be at least 1",
       of("create", " FILE --data-size N [--type N] [--size BYTES]")},
      {{"convert", "{db}"},
       "velkctl: convert needs --flags LIST",
       of("convert", " FILE --flags LIST")},
      {{"import", "{db}", "a", "b"},
       "velkctl: import takes 1 or 2 operands, not 3\n",
       of("import", " FILE [INPUT]")},
      {{"--salvage", "list", "{db}"},
       "velkctl: --salvage is not an option of list\n",
       of("list", " FILE")},
      {{"--allow-evictions", "get", "{db}", "1"},
       "velkctl: --allow-evictions is not an option of get\n",
       of("get", " FILE KEY")},
      {{"--version", "list", "{db}"}, "velkctl: --version takes no command\n", of("list", " FILE")},
      // A command that only reads never rewrites FILE in another form.
      {{"--flags", "checksum", "list", "{db}"},
       "velkctl: --flags is not an option of list: it does not write FILE; 'velkctl convert FILE "
       "--flags LIST' saves FILE in another form\n",
       of("list", " FILE")},
      {{"get", "{db}", "7", "--flags=scramble"},
       "velkctl: --flags is not an option of get:",
       of("get", " FILE KEY")},
      {{"info", "{db}", "--force-flags"},
       "velkctl: --flags is not an option of info:",
       of("info", " FILE")},
      {{"--day", "4294967296", "list", "{db}"},
       "velkctl: --day: not a number from 0 to 4294967295 (decimal or 0x hexadecimal): "
       "4294967296\n",
       of("list", " FILE")},
      {{"--max-age", "-5", "list", "{db}"},
       "velkctl: --max-age: not a number from 0 to 4294967295 (decimal or 0x hexadecimal): -5\n",
       of("list", " FILE")},
      // The host clock's nanoseconds since 1970 hold no later day: it would
      // wrap to one long before.
      {{"--day", "213504", "list", "{db}"},
       "velkctl: --day 213504 is past the last day the host clock holds: --day takes 0 to "
       "213503\n",
       of("list", " FILE")},
      {{"list", "{db}", "--trace"}, "velkctl: --trace needs a value\n", of("list", " FILE")},
      {{"--bogus", "list", "{db}"}, "velkctl: unknown option --bogus\n", of("list", " FILE")},
      {{"list", "{db}", "--data-size", "4"},
       "velkctl: --data-size is not an option of list\n",
       of("list", " FILE")},
      {{"create", "{db}2"},
       "velkctl: create needs --data-size N\n",
       of("create", " FILE --data-size N [--type N] [--size BYTES]")},
      {{"--json", "put", "{db}", "1", "00"},
       "velkctl: --json is not an option of put\n",
       of("put", " FILE KEY DATA")},
      {{"--json=yes", "list", "{db}"}, "velkctl: --json takes no value\n", of("list", " FILE")},
      {{"help", "put", "get"}, "velkctl: help takes at most 1 operand, not 2\n", general},
      {{"help", "frobnicate"}, "velkctl: unknown command frobnicate\n", general},
      {{"frobnicate", "--help"}, "velkctl: unknown command frobnicate\n", general},
      // DATA is judged once the file tells RecordDataSize.
      {{"put", "{db}", "1", "abc"},
       "velkctl: DATA must have an even number of hex digits\n",
       data_hint},
      {{"put", "{db}", "1", "zz"}, "velkctl: DATA must be hex digits\n", data_hint},
      {{"put", "{db}", "1", "0x00"}, "velkctl: DATA must be hex digits\n", data_hint},
      {{"put", "{db}", "1", "001122"},
       "velkctl: DATA has 6 hex digits, more than 4 (twice RecordDataSize)\n",
       data_hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, AllOf(StartsWith(c.message), EndsWith("\n" + c.then)));
    // Given --json, the problem is an error object on standard output too.
    const bool json = std::any_of(c.args.begin(), c.args.end(),
                                  [](const std::string& a) { return a.rfind("--json", 0) == 0; });
    if (json) {
      EXPECT_THAT(r.out, StartsWith("{\"error\": {\"status\": 2, \"message\": \"" +
                                    c.message.substr(9, c.message.find_last_not_of('\n') - 8)));
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(ReadFile(db()), before) << "wrong usage changes nothing";
  EXPECT_FALSE(std::filesystem::exists(db() + "2"));
}

// Names that a shell or an option parser could take for something else are
// plain paths.
TEST_F(VelkctlTest, OddPathsArePlainPaths) {
  for (const std::string name : {"with space", "quote'\"s", "-x", "--y", "semi;colon", "*"}) {
    SCOPED_TRACE(name);
    // Lets "{db}" name by its absolute path the file that the commands below name relatively. An
    // absolute path starts with a slash, so it needs no "--".
    db_name_ = name;
    Ok({"create", "--data-size", "1", "--", name});
    Ok({"put", "--", name, "1", "5a"});
    // Without "--" a leading dash would make the name an option, so it is written with "./" here.
    // The list that follows finds both records, which shows that the different spellings reach one
    // database.
    if (name[0] == '-') {
      Ok({"put", "./" + name, "2", "5b"});
    } else {
      Ok({"put", name, "2", "5b"});
    }
    EXPECT_EQ(Body(Ok({"list", "{db}"})), "0000000000000001 5a\n0000000000000002 5b\n");
    EXPECT_EQ(Ok({"verify", "{db}"}), "ok\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(db()));
  }
  // One entry for each of the six names: no lock, temporary or misnamed file may be left beside
  // the databases.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_), {}), 6)
      << "no other file was made";
}

// A path the module cannot take whole is refused: a shorter name for the
// same file would find another database (two deep directories' "db" would
// share one region).
TEST_F(VelkctlTest, APathTooLongForTheModuleIsRefusedNeverShortened) {
  // Grows by 61 characters at a time, so the directory ends up between 560 and 620 characters
  // long. That is above the limit of 519, while each component stays at 60 and can be created on
  // ordinary file systems.
  std::string deep = work_;
  while (deep.size() < 560) deep += "/" + std::string(60, 'd');
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  const std::string file = deep + "/db";
  const Result put = Run({"create", file, "--data-size", "1"});
  EXPECT_EQ(put.status, 1);
  EXPECT_THAT(put.err, HasSubstr("a database path may have at most 519"));
  EXPECT_FALSE(std::filesystem::exists(file));
  // Offline commands read any path.
  const Result verify = Run({"verify", file});
  // The file does not exist, so verify fails all the same. What counts is that it does not fail
  // because of the length.
  EXPECT_THAT(verify.err, Not(HasSubstr("at most 519")));
}

// A file may claim any size; velkctl commits no more than it names in its
// help unless the user asks for it.
TEST_F(VelkctlTest, AFileThatClaimsAHugeImageNeedsMaxSize) {
  // Created without flags, so no checksum has to be made to fit the changed header.
  Ok({"create", "{db}", "--data-size", "4"});
  std::string bytes = ReadFile(db());
  // Copied out and back with memcpy, because the bytes of a string need not be aligned for the
  // struct.
  velk::DatabaseHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  // The fields are changed together so that they agree: 19 bits give 2^19 clusters and a mask of
  // the top 19 bits, 0xFFFFE000. With 4096-byte clusters that is 2 GiB, above the 1 GiB of
  // kAutoMaxSize up to which velkctl raises the limit by itself. The file stays small; only its
  // header makes the claim.
  h.ClusterBits = 19;  // 2 GiB of clusters
  h.ClusterCount = 1u << 19;
  h.ClusterMask = 0xFFFFE000u;
  h.DatabaseSize = h.ClustersOffset + h.ClusterCount * h.ClusterSize;
  std::memcpy(bytes.data(), &h, sizeof h);
  WriteFile(db(), bytes);
  const Result r = Run({"list", "{db}"});
  // Refused like wrong usage, with 2 and not 1, since another command line can load the file.
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("give --max-size " +
                               std::to_string(h.DatabaseSize - h.ClustersOffset) + " to load it"));
}

// A lock segment another user made first (or opened to others) blocks the
// database: velkctl says which file, whose, and what to do. It runs with a
// /dev/shm of its own (a user and mount namespace, where it is uid 0), so
// that the user's real lock is never touched.
TEST_F(VelkctlTest, ASquattedLockIsNamedWithItsOwnerAndWhatToDo) {
  const std::string unshare = "/usr/bin/unshare";
  if (access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << unshare;
  const std::string lock = "/dev/shm" + tavrin::Host::LockSegmentName("u0", "VELKv2");
  const std::string velkctl = program_;
  // velkctl with `command` on {db}, where the lock is squatted.
  const auto squatted = [&](const std::string& command) {
    program_ = unshare;
    const Result r = Run({"--user", "--map-root-user", "--mount", "sh", "-c",
                          "mount -t tmpfs tmpfs /dev/shm && head -c 64 /dev/zero > " + lock +
                              " && chmod 0666 " + lock + " || exit 99; exec \"$0\" " + command,
                          velkctl, "{db}"});
    program_ = velkctl;
    return r;
  };
  const Result r = squatted("create \"$1\" --data-size 4");
  if (r.status == 99 || r.err.rfind("unshare:", 0) == 0)
    GTEST_SKIP() << "no namespace of its own: " << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("velkctl: the database lock " + lock +
                               " belongs to uid 0 with mode 0666, not to you alone"));
  EXPECT_THAT(r.err, HasSubstr("have it removed (its owner or root can)"));

  // The object that cannot be completed fails before any command's own
  // work: the error object of --json carries the module's result all the
  // same.
  Ok({"create", "{db}", "--data-size", "4"});
  const Result json = squatted("--json get \"$1\" 1");
  EXPECT_EQ(json.status, 1);
  EXPECT_THAT(json.out, AllOf(HasSubstr("\"code\": \"err"), HasSubstr("\"value\": \"0x8")));
}

// A file of lines is parsed ahead of the records applied, in batches: the
// lines of many batches are applied in order, with the days of a dump's,
// and a bad line far in stops the import there as it would in the first.
TEST_F(VelkctlTest, ImportOfALargeFileAppliesEveryLineBeforeABadOne) {
  constexpr int kLines = 300000;
  const auto key = [](int i) { return (uint64_t(i) + 1) * 0x9E3779B97F4A7C15ull; };
  char text[64];
  std::string dump = "# velkctl dump data-size=2 type=0 flags=0x00000000 size=16777216\n";
  std::string plain;
  for (int i = 0; i < kLines; ++i) {
    std::snprintf(text, sizeof text, "%016llX %04x %d\n", static_cast<unsigned long long>(key(i)),
                  i & 0xFFFF, 1000 + i % 7);
    dump += text;
    std::snprintf(text, sizeof text, "0x%016llX %04x\n", static_cast<unsigned long long>(key(i)),
                  i & 0xFFFF);
    plain += i == kLines - 2 ? std::string("0x1 zz\n") : std::string(text);
  }
  Ok({"import", "{db}"}, dump);
  EXPECT_THAT(Ok({"info", "{db}"}), EndsWith("\nRecords: " + std::to_string(kLines) + "\n"));
  std::snprintf(text, sizeof text, "%016llX %04x %d\n",
                static_cast<unsigned long long>(key(kLines - 1)), (kLines - 1) & 0xFFFF,
                1000 + (kLines - 1) % 7);
  EXPECT_THAT(Ok({"dump", "{db}"}), HasSubstr("\n" + std::string(text)));

  const std::string other = Path("other.velk");
  Ok({"create", other, "--data-size", "2", "--size", "16777216", "--max-size", "16777216"});
  const Result r = Run({"import", other}, plain);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("velkctl: import: line " + std::to_string(kLines - 1) +
                                ": DATA must be hex digits\n"));
  EXPECT_THAT(Ok({"info", other}), EndsWith("\nRecords: " + std::to_string(kLines - 2) + "\n"));
}

TEST_F(VelkctlTest, ImportAppliesEachLine) {
  Ok({"create", "{db}", "--data-size", "2", "--flags", "checksum"});
  Ok({"import", "{db}"}, "1 aa\n  0x2\tbbcc  \n\n# a comment\n3 cc\r\n0xFFFFFFFFFFFFFFFF 01\n");
  EXPECT_EQ(Body(Ok({"list", "{db}"})),
            "0000000000000001 aa00\n0000000000000002 bbcc\n0000000000000003 cc00\n"
            "FFFFFFFFFFFFFFFF 0100\n");
  EXPECT_EQ(Ok({"verify", "{db}"}), "ok\n");

  // A bad line ends the import; the lines before it are saved.
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> bad = {
      {"4 dd\n5\n6 ee\n", "velkctl: import: line 2: expected \"KEY DATA\"\n"},
      {"4 dd\n5 ee ff\n", "velkctl: import: line 2: expected \"KEY DATA\"\n"},
      {"4 dd\nfive ee\n", "velkctl: import: line 2: KEY is not an unsigned 64-bit number: five\n"},
      {"4 dd\n\n5 eeffaa\n",
       "velkctl: import: line 3: DATA has 6 hex digits, more than 4 (twice RecordDataSize)\n"
       "velkctl: " +
           db() + " has RecordDataSize 2: DATA takes at most 4 hex digits"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.input);
    Run({"del", "{db}", "4"});
    const Result r = Run({"import", "{db}"}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith(c.message));
    EXPECT_EQ(Ok({"get", "{db}", "4"}), "dd00\n");
    EXPECT_EQ(Run({"get", "{db}", "5"}).status, 1);
  }

  // Keys of 16 digits and data of 8 bytes are decoded eight digits at a
  // time: a character next to the digits and letters in any place of
  // either is refused all the same.
  const std::string wide = Path("wide.velk");
  Ok({"create", wide, "--data-size", "8"});
  const std::string key = "0x0123456789ABCDEF";
  const std::string data = "0123456789abcdef";
  for (const char c : {'\x10', '\x19', ':', '@', 'G', '`', 'g', '\x80', '\xFF'}) {
    for (size_t at : {size_t{0}, size_t{7}, size_t{15}}) {
      std::string bad_key = key;
      bad_key[2 + at] = c;
      std::string bad_data = data;
      bad_data[at] = c;
      SCOPED_TRACE(bad_key + " " + bad_data);
      EXPECT_THAT(Run({"import", wide}, bad_key + " " + data + "\n").err,
                  HasSubstr("line 1: KEY is not an unsigned 64-bit number"));
      EXPECT_THAT(Run({"import", wide}, key + " " + bad_data + "\n").err,
                  HasSubstr("line 1: DATA must be hex digits"));
    }
  }
  Ok({"import", wide}, key + " " + data + "\n");
  EXPECT_EQ(Ok({"get", wide, "0x0123456789abcdef"}), data + "\n");
}

// While its input lasts, import holds the database open: another process
// sees each line applied as soon as it was written.
TEST_F(VelkctlTest, ImportSharesTheDatabaseWhileItsInputLasts) {
  Ok({"create", "{db}", "--data-size", "1"});
  const std::string fifo = dir_ + "/lines";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened for writing first, so that the importer's open does not wait (the
  // spawning parent waits for it).
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const pid_t importer = Spawn({"import", db()}, fifo, dir_ + "/import.out", dir_ + "/import.err");
  ASSERT_GT(importer, 0);
  ASSERT_EQ(write(writer, "1 aa\n", 5), 5);
  // The line reaches the shared image at some point; the file is not saved
  // before the input ends.
  Result got;
  for (int attempt = 0; attempt < 600; ++attempt) {
    got = Run({"get", "{db}", "1"});
    if (got.status == 0) break;
    usleep(50 * 1000);
  }
  EXPECT_EQ(got.out, "aa\n");
  EXPECT_EQ(got.err, "");
  // info reads the live image, not the file (which has no record yet): it
  // tells a live image from its name, as the module names it; beside the
  // header's Clients, the attachments the kernel's locks show.
  const std::string info = Ok({"info", "{db}"});
  EXPECT_THAT(info, AllOf(HasSubstr("\nClients: 2\nLiveClients: 2\n"), EndsWith("\nRecords: 1\n")));
  EXPECT_THAT(Ok({"--json", "info", "{db}"}),
              HasSubstr("\"clients\": 2,\n  \"live_clients\": 2,\n"));
  // holders names the importing process.
  const std::string held = Ok({"holders", "{db}"});
  EXPECT_THAT(held,
              AllOf(HasSubstr(": live image /dev/shm/velk-"), HasSubstr(", 1 holding process\n"),
                    HasSubstr("\n" + std::to_string(importer) + " "),
                    HasSubstr(" velkctl import " + db() + "\n"), HasSubstr("\ndatabase lock: ")));
  EXPECT_THAT(Ok({"--json", "holders", "{db}"}),
              AllOf(HasSubstr("\"live\": true"),
                    HasSubstr("\"holders\": [{\"pid\": " + std::to_string(importer) + ",")));
  // verify --live checks that image; verify, the file.
  EXPECT_EQ(Ok({"verify", "--live", "{db}"}), "ok\n");
  EXPECT_EQ(Ok({"verify", "{db}"}), "ok\n");
  // list too: without a live image it reads the file offline.
  EXPECT_EQ(Body(Ok({"list", "{db}"})), "0000000000000001 aa\n");
  // So does dump; --offline reads the file's bytes, and says what it misses.
  EXPECT_THAT(Body(Ok({"dump", "{db}"})), StartsWith("0000000000000001 aa "));
  const Result offline = Run({"dump", "--offline", "{db}"});
  EXPECT_EQ(offline.status, 0);
  EXPECT_EQ(Body(offline.out), "");
  EXPECT_THAT(offline.err, HasSubstr(" has a live image, whose records may not all be saved yet"));
  ASSERT_EQ(write(writer, "2 bb\n", 5), 5);
  close(writer);
  int status = 0;
  ASSERT_EQ(waitpid(importer, &status, 0), importer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir_ + "/import.err");
  EXPECT_EQ(Body(Ok({"list", "{db}"})), "0000000000000001 aa\n0000000000000002 bb\n");
}

// Several processes putting into one file at once share its image (or read
// each other's saves): no record is lost.
TEST_F(VelkctlTest, ConcurrentPutsLoseNoRecord) {
  // The keys do not overlap: writer w imports w * 100 to w * 100 + 4 and puts 9000 + w. A record
  // missing at the end was therefore lost and not replaced by another writer.
  Ok({"create", "{db}", "--data-size", "4", "--flags", "checksum"});
  constexpr int kWriters = 8;
  constexpr int kEach = 5;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    std::string lines;
    for (int i = 0; i < kEach; ++i)
      lines += std::to_string(w * 100 + i) + " 0" + std::to_string(w) + "\n";
    const std::string tag = "w" + std::to_string(w);
    WriteFile(dir_ + "/" + tag + ".in", lines);
    // Spawn does not replace "{db}" as Run does, so the path is passed ready made.
    pids.push_back(Spawn({"import", db()}, dir_ + "/" + tag + ".in", dir_ + "/" + tag + ".out",
                         dir_ + "/" + tag + ".err"));
    // Spawn needs some file for standard input, and the one of the importer serves; the record of
    // a put comes from its operands.
    pids.push_back(Spawn({"put", db(), std::to_string(9000 + w), "ff"}, dir_ + "/" + tag + ".in",
                         dir_ + "/" + tag + ".pout", dir_ + "/" + tag + ".perr"));
  }
  // The waits begin only after all 16 processes have been started, so that they run side by side.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream listed(Body(Ok({"list", "{db}"})));
  int lines = 0;
  for (std::string line; std::getline(listed, line);) ++lines;
  // 8 writers with 5 imported records and 1 put each make 48.
  EXPECT_EQ(lines, kWriters * (kEach + 1));
  EXPECT_EQ(Ok({"verify", "{db}"}), "ok\n");
}

// Evictions are told once, at the end: the records discarded (counted, not
// the copies offered), the clusters, and the --max-size that would keep
// them; a command that discarded records exits with 3 unless the user
// allows it.
TEST_F(VelkctlTest, EvictionsAreLoudAndSummedUpOnce) {
  // Two records fill the one cluster that the size limit allows.
  const std::string page = std::to_string(sysconf(_SC_PAGESIZE));
  const std::string data_size = std::to_string((sysconf(_SC_PAGESIZE) - 4) / 2 - 16);
  Ok({"create", "{db}", "--data-size", data_size});
  // Keys of different high words: more clusters would keep them.
  const std::string two = "0x1000000000000000 01\n0x9000000000000000 02\n";
  Ok({"--max-size", page, "import", "{db}"}, two);
  const std::string summary =
      "velkctl: evictions: 2 records discarded in cluster 0 (of 1; 1 eviction message)\n"
      "velkctl: to keep them, raise MaxDatabaseSize " +
      page + " with --max-size ";
  struct Case {
    std::vector<std::string> options;
    int status;
    Matcher<const std::string&> err;
  };
  const std::vector<Case> cases = {
      {{}, 3, AllOf(StartsWith(summary), EndsWith("\n"), Not(HasSubstr("offered")))},
      {{"--verbose"},
       3,
       AllOf(StartsWith("velkctl: eviction: 2 records offered\n" + summary), EndsWith("\n"))},
      {{"--quiet"}, 3, IsEmpty()},
      {{"--allow-evictions"}, 0, StartsWith(summary)},
      {{"--allow-evictions", "--quiet"}, 0, IsEmpty()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    Ok({"--max-size", page, "import", "{db}"}, two);
    std::vector<std::string> args = {"--max-size", page, "put", "{db}", "3", "03"};
    args.insert(args.begin(), c.options.begin(), c.options.end());
    const Result r = Run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, c.err);
    EXPECT_EQ(Body(Ok({"list", "{db}"})).substr(0, 19), "0000000000000003 03");
    Ok({"del", "{db}", "3"});
  }
  // Many lines, many messages, one summary; the hint keeps them all.
  std::string lines;
  for (uint64_t i = 0; i < 300; ++i) {
    // Keys spread over the clusters a larger limit gives.
    char key[24];
    std::snprintf(key, sizeof key, "0x%016llX",
                  static_cast<unsigned long long>((i + 1) * 0x9E3779B97F4A7C15ull));
    lines += std::string(key) + " 01\n";
  }
  const Result r = Run({"--max-size", page, "import", "{db}"}, lines);
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, AllOf(StartsWith("velkctl: evictions: "), HasSubstr("--max-size"),
                           Not(HasSubstr("share"))));
  const std::string listed = Body(Ok({"list", "{db}"}));
  const long kept = std::count(listed.begin(), listed.end(), '\n');
  EXPECT_THAT(r.err, HasSubstr(" " + std::to_string(300 - kept) + " records discarded in "));
  const std::string hint = r.err.substr(r.err.rfind(' ') + 1);
  db_name_ = "roomy";
  Ok({"create", "{db}", "--data-size", data_size});
  EXPECT_EQ(Run({"--max-size", hint.substr(0, hint.size() - 1), "import", "{db}"}, lines).err, "");
}

// Keys 1 to N share their high words: they all fall in cluster 0, and no
// size keeps more of them; the user is told to spread the keys instead.
TEST_F(VelkctlTest, EvictionsOfKeysSharingTheirHighBitsSuggestNoSize) {
  Ok({"create", "{db}", "--data-size", "4"});
  std::string lines;
  for (int i = 1; i <= 1000; ++i) lines += std::to_string(i) + " 01\n";
  const Result r = Run({"import", "{db}"}, lines);
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, AllOf(HasSubstr(" records discarded in cluster 0 ("),
                           HasSubstr("spread the keys over their high bits (hash them)"),
                           Not(HasSubstr("--max-size"))));
  const Result allowed = Run({"--allow-evictions", "import", "{db}"}, lines);
  EXPECT_EQ(allowed.status, 0);
  EXPECT_THAT(allowed.err, HasSubstr(" records discarded in cluster 0 ("));
}

// A directory no one may write: mode 0555 for a user, immutable for root
// (whom modes do not stop). False where neither can be had.
bool MakeUnwritable(const std::string& dir, bool unwritable) {
  if (geteuid() != 0) return chmod(dir.c_str(), unwritable ? 0555 : 0755) == 0;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = unwritable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// A failed save names the file and the system's error in words, and what
// to do; the result code only with --verbose.
TEST_F(VelkctlTest, AFailedSaveNamesTheFileAndTheSystemError) {
  const std::string dir = Path("ro");
  std::filesystem::create_directory(dir);
  db_name_ = "ro/db";
  Ok({"create", "{db}", "--data-size", "1"});
  if (!MakeUnwritable(dir, true)) GTEST_SKIP() << "no way to make a directory unwritable here";
  const Result r = Run({"put", "{db}", "1", "01"});
  const Result verbose = Run({"--verbose", "put", "{db}", "1", "01"});
  MakeUnwritable(dir, false);
  const std::string error =
      geteuid() == 0 ? "EPERM (Operation not permitted)" : "EACCES (Permission denied)";
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              AllOf(StartsWith("velkctl: " + db() + ": Save: CreateFile failed: " + error + "\n"),
                    HasSubstr("\nvelkctl: Save writes a new file in " + dir + "/"),
                    Not(HasSubstr("errGENERIC_FAILURE"))));
  EXPECT_EQ(verbose.status, 1);
  EXPECT_THAT(verbose.err,
              StartsWith("velkctl: Save failed: errGENERIC_FAILURE (0x80000040)\nvelkctl: " + db() +
                         ": Save: CreateFile failed: " + error + "\n"));
  EXPECT_EQ(Body(Ok({"list", "{db}"})), "") << "the file kept what it had";
}

TEST_F(VelkctlTest, TraceGoesToStandardError) {
  // A trace must not get into the output a script reads: standard output is the same with it.
  // Level 600 shows the call of GetRecord and level 0 nothing.
  Ok({"create", "{db}", "--data-size", "1"});
  Ok({"put", "{db}", "1", "01"});
  const Result r = Run({"--trace", "600", "get", "{db}", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "01\n");
  EXPECT_THAT(r.err, HasSubstr("velk\tGetRecord"));
  EXPECT_EQ(Run({"--trace", "0", "get", "{db}", "1"}).err, "");
}

// ---- verify and dump, offline ----------------------------------------------------

// A database of two records in one cluster, in the given form.
class OfflineTest : public VelkctlTest {
 protected:
  // May be called again within a test only after the old file was removed, because create refuses
  // an existing one.
  void Make(const std::string& flags) {
    Ok({"create", "{db}", "--data-size", "4", "--flags", flags});
    // Both keys have different high and low halves, so mixing up the halves anywhere would show.
    // The day is fixed at 77, and the second record's data needs padding.
    Ok({"--day", "77", "import", "{db}"}, "0x0000000100000002 a1a2a3a4\n0x0000000300000004 b1b2\n");
    // The saved file has an 80-byte header, the 4-byte record count of the cluster at 80, and two
    // records of 16 bytes at 84 and 100: 8 bytes of key, 4 of data and 4 of day. The offsets in
    // kDamages rest on this layout and on the data size of 4. A record in the image takes 20 bytes
    // and not 16.
    file_ = ReadFile(db());
  }
  // The bytes as last saved by Make. Tests damage a copy of them.
  std::string file_;
};

TEST_F(OfflineTest, DumpShowsThePlainRecordsInFileOrder) {
  for (const char* flags : {"0", "checksum", "scramble", "checksum,scramble"}) {
    SCOPED_TRACE(flags);
    // The four forms differ in the file only. The same records and the same days have to come out
    // of each.
    std::filesystem::remove(db());
    Make(flags);
    EXPECT_EQ(Body(Ok({"dump", "{db}"})),
              "0000000100000002 a1a2a3a4 77\n0000000300000004 b1b20000 77\n");
    EXPECT_EQ(Ok({"verify", "{db}"}), "ok\n");
  }
  // Scrambled with a checksum, no plain byte of the records is left.
  EXPECT_EQ(file_.find("\xa1\xa2\xa3\xa4"), std::string::npos);
}

// The name also becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores. apply gets the whole file and may change its length.
struct Damage {
  const char* name;
  // With "0" there is no checksum that a change could upset, so what verify reports is the damaged
  // field itself.
  const char* flags;
  std::function<void(std::string*)> apply;
  const char* verify;  // verify's first line
  int status;          // of verify and dump: 0 when Load would take the file as it is
  int dumped;          // the records dump prints
  int salvaged;        // the records dump --salvage prints: all of them, as before the damage
};

using D = std::string*;
// Numbers are stored low byte first. Setting byte 81 to 0x10 and byte 80 to 0 turns the count 2
// into 0x1000, the 4096 of the message. Byte 6 is the third of the version and makes it
// 0x00020000; byte 31 is the top one of ClusterMask. Clearing byte 104, the fifth of the second
// key, turns 0000000300000004 into 0000000000000004, below the key before it. A change of the
// header's size or of the file's records moves these offsets.
const Damage kDamages[] = {
    {"data_byte", "checksum", [](D f) { (*f)[84 + 9] ^= 1; }, "checksum mismatch: file has ", 1, 2,
     2},
    {"day_byte", "checksum,scramble", [](D f) { (*f)[84 + 12] ^= 1; }, "checksum mismatch", 1, 2,
     2},
    {"checksum_byte", "checksum", [](D f) { (*f)[8] ^= 1; }, "checksum mismatch", 1, 2, 2},
    {"signature", "0", [](D f) { (*f)[0] = 'W'; }, "bad signature", 1, -1, -1},
    {"version", "0", [](D f) { (*f)[6] = 2; }, "version 0x00020000 not supported", 1, -1, -1},
    {"record_id_size", "0", [](D f) { (*f)[56] = 16; }, "RecordIDSize 16 not supported", 1, -1, -1},
    {"cluster_mask", "0", [](D f) { (*f)[31] = 0x80; }, "ClusterMask 0x80000000 with ClusterBits 0",
     1, -1, -1},
    {"records_per_cluster", "0", [](D f) { (*f)[68] ^= 1; }, "RecordsPerCluster", 1, -1, -1},
    {"header_only", "0", [](D f) { f->resize(80); },
     "file ends before the record count of cluster 0", 1, 0, 0},
    {"shorter_than_header", "0", [](D f) { f->resize(79); }, "shorter than a header: 79 bytes", 1,
     -1, -1},
    {"cut_record", "checksum", [](D f) { f->resize(f->size() - 3); },
     "file ends inside record 1 of cluster 0", 1, 1, 1},
    {"count_too_big", "0",
     [](D f) {
       (*f)[80] = 0;
       (*f)[81] = 0x10;
     },
     "cluster 0 holds 4096 records, more than RecordsPerCluster", 1, 0, 2},
    {"count_too_big_scrambled", "scramble", [](D f) { (*f)[82] ^= 0x40; }, "cluster 0 holds ", 1, 0,
     2},
    // Load reads one record and ignores the rest: a warning.
    {"count_smaller", "0", [](D f) { (*f)[80] = 1; }, "ok", 0, 1, 1},
    {"trailing", "0", [](D f) { f->append("junk"); }, "ok", 0, 2, 2},
    {"larger_than_database", "0",
     [](D f) { f->append(3 * static_cast<size_t>(sysconf(_SC_PAGESIZE)), '\0'); }, "file of ", 1,
     -1, 2},
    {"order", "0",
     [](D f) {
       // The second record's key below the first one's.
       (*f)[84 + 16 + 4] = 0;
     },
     "cluster 0: record 1 (0000000000000004) not above the one before", 1, 2, 2},
};

// Runs the one test body below once for each row of kDamages, on a database newly made for it.
class DamageTest : public OfflineTest, public ::testing::WithParamInterface<Damage> {};

// Verify names the first problem; dump prints the records before it and
// tells it; dump --salvage reads past what it can step over. A count of -1:
// nothing is printed, not even the header lines.
TEST_P(DamageTest, VerifyNamesTheFirstProblemAndDumpPrintsWhatItCan) {
  const Damage& d = GetParam();
  Make(d.flags);
  // The file is sound before it is damaged, so whatever is found afterwards comes from the damage.
  ASSERT_EQ(Ok({"verify", "{db}"}), "ok\n");
  const std::string whole = Body(Ok({"dump", "{db}"}));
  std::string damaged = file_;
  d.apply(&damaged);
  WriteFile(db(), damaged);
  const Result r = Run({"verify", "{db}"});
  EXPECT_EQ(r.status, d.status);
  EXPECT_THAT(r.out, AllOf(StartsWith(d.verify), EndsWith("\n")));
  const std::string warning = "velkctl: verify: warning: " + db() + ": ";
  // A file that Load would take passes, but what is odd about it is told as a warning on standard
  // error. A real problem is verify's result and goes to standard output, with nothing on standard
  // error.
  if (d.status == 0) {
    EXPECT_THAT(r.err, StartsWith(warning));
  } else {
    EXPECT_EQ(r.err, "");
  }
  const auto records = [](const std::string& out) {
    // Two of the lines are the header, so a dump of two records has four newlines. Empty output is
    // kept apart as -1: the header was printed with no record after it in one case, and not at all
    // in the other.
    return out.empty() ? -1 : static_cast<int>(std::count(out.begin(), out.end(), '\n')) - 2;
  };
  const Result dump = Run({"dump", "{db}"});
  EXPECT_EQ(dump.status, d.status) << dump.err;
  EXPECT_EQ(records(dump.out), d.dumped) << dump.out;
  // What a cut or a smaller count leaves is the records as they were.
  for (const std::string cut : {"cut_record", "count_smaller", "trailing"}) {
    // Compares the text, since cut is a std::string; the two names are different pointers.
    if (d.name == cut) {
      EXPECT_THAT(whole, StartsWith(Body(dump.out)));
    }
  }
  if (d.status != 0) {
    // dump must give the same first problem as verify, only with the command and the path in front
    // and on standard error.
    EXPECT_THAT(dump.err, StartsWith("velkctl: dump: " + db() + ": " + d.verify));
  } else {
    EXPECT_THAT(dump.err, StartsWith("velkctl: dump: warning: " + db() + ": "));
  }
  // Salvaging does not make the file sound: the status stays that of the damage even where more
  // records come out.
  const Result salvage = Run({"dump", "--salvage", "{db}"});
  EXPECT_EQ(salvage.status, d.status) << salvage.err;
  EXPECT_EQ(records(salvage.out), d.salvaged) << salvage.out;
  // A damaged count is the only damage here that leaves the records whole.
  if (std::string(d.name).rfind("count_too_big", 0) == 0) {
    // Holds for both rows whose name starts with count_too_big, plain and scrambled. The count is
    // wrong but the records behind it are untouched, so the salvaged lines must equal the dump
    // made before the damage.
    EXPECT_EQ(Body(salvage.out), whole);
  }
}

// Names the cases after the damage, so a failure reads as data_byte or order and not as an index.
INSTANTIATE_TEST_SUITE_P(Files, DamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VelkctlTest, VerifyOfWhatIsNoDatabaseFile) {
  std::filesystem::create_directory(Path("dir"));
  // What verify finds is its output and goes to standard output, also when there is no file to
  // look at. dump reports the same on standard error, because its standard output is for records.
  EXPECT_EQ(Run({"verify", "missing"}).out, "cannot open: No such file or directory\n");
  EXPECT_EQ(Run({"verify", "dir"}).out, "not a regular file\n");
  EXPECT_EQ(Run({"verify", "dir"}).status, 1);
  EXPECT_EQ(Run({"dump", "dir"}).err, "velkctl: dump: dir: not a regular file\n");
  // A FIFO is not opened for a writer to come.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(Run({"verify", "fifo"}).out, "not a regular file\n");
}

// ---- --json ----------------------------------------------------------------------

// A JSON value; an object keeps its members in document order. A member is
// a struct of its own: a std::pair of an incomplete Json does not compile
// with every standard library.
struct JsonMember;
struct Json {
  // Starts as kLiteral, so the reader does not set it for true, false and null. A value to be read
  // into must therefore be a new one.
  enum Kind { kLiteral, kNumber, kString, kArray, kObject } kind = kLiteral;
  // Numbers stay text and are not converted, so they compare exactly as they were written and a
  // large one loses no digits.
  std::string text;  // a string's value, a number's or a literal's text
  std::vector<Json> elements;
  std::vector<JsonMember> members;
};
struct JsonMember {
  std::string name;
  Json value;
};

// Reads one JSON document strictly: no trailing commas or garbage, no
// leading zeros, no raw control characters in strings, only the defined
// escapes.
class JsonReader {
 public:
  // Keeps a reference, so the text must outlive the reader. The methods read forward from at_ and
  // return false at the first mistake without going back; after a failure neither the position nor
  // the output is of use.
  explicit JsonReader(const std::string& in) : in_(in) {}
  bool Document(Json* out) {
    Space();
    if (!Value(out, 0)) return false;
    Space();
    // The text must be used up. For "[] []" the reader stops at index 3 of 5, and the document is
    // refused.
    return at_ == in_.size();
  }

 private:
  bool More() const { return at_ < in_.size(); }
  // Only the four characters JSON allows between tokens. isspace would also let a vertical tab or
  // a form feed through.
  void Space() {
    while (More() && (in_[at_] == ' ' || in_[at_] == '\t' || in_[at_] == '\n' || in_[at_] == '\r'))
      ++at_;
  }
  // Moves on only when the character matches, so it serves both for a part that must be there and
  // for one that may be left out.
  bool Eat(char c) {
    if (!More() || in_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool Digits() {
    const size_t start = at_;
    while (More() && std::isdigit(static_cast<unsigned char>(in_[at_]))) ++at_;
    // True only when at least one digit was read, which is what refuses "1." and "1e".
    return at_ > start;
  }
  bool Value(Json* out, int depth) {
    // The outermost value has depth 0, so 33 levels are read and a deeper one is refused, which
    // bounds the recursion. Reaching the end of the text where a value should stand, as in "" or
    // "[", fails here too.
    if (depth > 32 || !More()) return false;
    if (in_[at_] == '{' || in_[at_] == '[') return Container(out, depth);
    if (in_[at_] == '"') {
      out->kind = Json::kString;
      return String(&out->text);
    }
    for (const std::string literal : {"true", "false", "null"}) {
      // A cut literal such as "tru" does not match, falls through to the number part and fails
      // there for want of a digit. Letters that follow a whole literal are left for the caller,
      // who finds no comma or bracket.
      if (in_.compare(at_, literal.size(), literal) == 0) {
        out->text = literal;
        at_ += literal.size();
        return true;
      }
    }
    const size_t start = at_;
    Eat('-');
    // A leading zero is the whole integer part. In "[01]" the 1 is left unread, and Container
    // refuses it because it is neither a comma nor the closing bracket.
    if (!Eat('0') && !Digits()) return false;
    if (Eat('.') && !Digits()) return false;
    // The "|| true" makes the sign optional: Eat takes a plus or a minus if there is one, and
    // digits are needed either way. So "-2.5e+3" is read whole, and "1e" is refused.
    if ((Eat('e') || Eat('E')) && !((Eat('+') || Eat('-') || true) && Digits())) return false;
    out->kind = Json::kNumber;
    out->text = in_.substr(start, at_ - start);
    return true;
  }
  bool Container(Json* out, int depth) {
    // Value has already seen one of the two brackets here, so there is a character to take.
    const bool object = in_[at_++] == '{';
    out->kind = object ? Json::kObject : Json::kArray;
    Space();
    // The empty container is settled before the loop. Inside the loop a value must follow the
    // opening bracket and each comma, and that is what refuses "[1,]" and "{\"a\":1,}".
    if (Eat(object ? '}' : ']')) return true;
    do {
      Space();
      std::string name;
      if (object) {
        if (!String(&name)) return false;
        Space();
        if (!Eat(':')) return false;
        Space();
      }
      Json value;
      if (!Value(&value, depth + 1)) return false;
      if (object) {
        // Members are appended as they come, and a repeated name is kept and not merged, so a
        // duplicate in the output would show in the comparison.
        out->members.push_back({std::move(name), std::move(value)});
      } else {
        out->elements.push_back(std::move(value));
      }
      Space();
    } while (Eat(','));
    return Eat(object ? '}' : ']');
  }
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (More()) {
      const char c = in_[at_++];
      if (c == '"') return true;
      // Compared as unsigned, since char may be signed and the bytes of UTF-8 text would then
      // count as below 0x20. Those bytes pass through unchanged.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (!More()) return false;
      const char e = in_[at_++];
      // Two strings read side by side: the character at an index of the first is escaped as the
      // one at the same index of the second, for instance n and the newline at index 5. An
      // addition has to go into both at the same place.
      static const std::string kEscapes = "\"\\/bfnrt", kValues = "\"\\/\b\f\n\r\t";
      if (const size_t i = kEscapes.find(e); i != std::string::npos) {
        *out += kValues[i];
      } else if (e == 'u' && at_ + 4 <= in_.size() &&
                 std::all_of(in_.begin() + at_, in_.begin() + at_ + 4,
                             [](char h) { return std::isxdigit(static_cast<unsigned char>(h)); })) {
        // Four hex digits are certain at this point, so stoul cannot fail. Code points from 0x80
        // on become a question mark: the reader checks their form but does not keep their value.
        const unsigned code = std::stoul(in_.substr(at_, 4), nullptr, 16);
        *out += code < 0x80 ? static_cast<char>(code) : '?';
        at_ += 4;
      } else {
        return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  const std::string& in_;
  size_t at_ = 0;
};

// A parsed value written back without blanks; strings escape only quotes
// and backslashes (the test's documents need no more).
std::string Compact(const Json& v) {
  const auto quote = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
  };
  // Also tells whether a comma is due: it is empty only before the first element, since each
  // written value has at least one character, even an empty string with its two quotes.
  std::string out;
  switch (v.kind) {
    case Json::kLiteral:
    case Json::kNumber:
      return v.text;
    case Json::kString:
      return quote(v.text);
    case Json::kArray:
      for (const Json& e : v.elements) out += (out.empty() ? "" : ",") + Compact(e);
      return "[" + out + "]";
    case Json::kObject:
      // Keeps the order of the document, so the comparisons check the order of the members as well
      // as their values.
      for (const auto& [name, value] : v.members) {
        out += (out.empty() ? "" : ",") + quote(name) + ":" + Compact(value);
      }
      return "{" + out + "}";
  }
  return out;
}

// The document in compact form, or what is wrong with it.
std::string CompactDocument(const std::string& document) {
  Json v;
  // A failure comes back as text that no compact document equals, so one EXPECT_EQ checks both
  // syntax and content and prints the document when it is wrong.
  return JsonReader(document).Document(&v) ? Compact(v) : "not one JSON document: " + document;
}

// The JSON tests are only as strict as the reader, so the reader is tried first on what it must
// refuse: missing ends, commas too many, names without quotes, a raw tab, an unknown escape and a
// second value. One valid document makes sure that it does not refuse everything.
TEST(JsonReaderTest, RefusesWhatIsNoJson) {
  for (const std::string bad : {"", "[", "[1,]", "{\"a\":1,}", "{a:1}", "[01]", "[1.]", "\"\t\"",
                                "\"\\x\"", "[] []", "{\"a\" 1}", "[1e]", "tru"}) {
    EXPECT_THAT(CompactDocument(bad), StartsWith("not one JSON")) << bad;
  }
  EXPECT_EQ(CompactDocument(" {\"a\\\"\": [1, -2.5e+3, true, null, \"\\u0041\"]}\n"),
            "{\"a\\\"\":[1,-2.5e+3,true,null,\"A\"]}");
}

// The JSON of list, dump and info says what their lines say, as one
// document: every line of list and dump is an object, keys as strings.
TEST_F(VelkctlTest, JsonSaysWhatTheLinesSay) {
  Ok({"create", "{db}", "--data-size", "3", "--type", "5", "--flags", "checksum,scramble"});
  const auto split = [](const std::string& text, char separator) {
    std::vector<std::string> fields;
    std::istringstream in(text);
    for (std::string f; std::getline(in, f, separator);) fields.push_back(f);
    return fields;
  };
  for (const std::string input : {"", "1 a1b2\n0xFFFFFFFFFFFFFFFF 01\n0x100000000 ffffff\n"}) {
    SCOPED_TRACE(input);
    if (!input.empty()) Ok({"--day", "77", "import", "{db}"}, input);
    for (const std::string command : {"list", "dump"}) {
      std::string expected;
      for (const std::string& line : split(Body(Ok({command, "{db}"})), '\n')) {
        const std::vector<std::string> f = split(line, ' ');
        ASSERT_EQ(f.size(), command == "list" ? 2u : 3u) << line;
        expected += (expected.empty() ? "{" : ",{") + std::string("\"key\":\"") + f[0] +
                    "\",\"data\":\"" + f[1] + "\"" + (f.size() == 3 ? ",\"day\":" + f[2] : "") +
                    "}";
      }
      EXPECT_EQ(CompactDocument(Ok({"--json", command, "{db}"})), "[" + expected + "]");
    }
    // get and verify too.
    if (!input.empty()) {
      EXPECT_EQ(CompactDocument(Ok({"--json", "get", "{db}", "1"})),
                "{\"key\":\"0000000000000001\",\"data\":\"a1b200\"}");
    }
    EXPECT_EQ(CompactDocument(Ok({"--json", "verify", "{db}"})), "{\"ok\":true}");
    // Numbers in JSON where the lines have decimal or 0x hex; flag names
    // are not repeated; the names in snake_case, as every JSON key.
    static const std::map<std::string, std::string> kInfoKeys = {
        {"Signature", "signature"},
        {"Version", "version"},
        {"CheckSum", "check_sum"},
        {"ClusterBits", "cluster_bits"},
        {"ClusterMask", "cluster_mask"},
        {"ClusterCount", "cluster_count"},
        {"ClustersOffset", "clusters_offset"},
        {"DatabaseSize", "database_size"},
        {"ClusterSize", "cluster_size"},
        {"ClusterHeaderSize", "cluster_header_size"},
        {"DatabaseType", "database_type"},
        {"RecordIDSize", "record_id_size"},
        {"RecordDataSize", "record_data_size"},
        {"RecordSize", "record_size"},
        {"RecordsPerCluster", "records_per_cluster"},
        {"Clients", "clients"},
        {"LiveClients", "live_clients"},
        {"FileFlags", "file_flags"},
        {"Records", "records"}};
    std::string expected;
    for (const std::string& line : split(Ok({"info", "{db}"}), '\n')) {
      const size_t colon = line.find(": ");
      ASSERT_NE(colon, std::string::npos) << line;
      const std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 2);
      if (name == "Signature" || name == "CheckSum") {
        value = "\"" + value + "\"";
      } else if (value.rfind("0x", 0) == 0) {
        value = std::to_string(std::stoull(value.substr(2, 8), nullptr, 16));
      }
      expected += (expected.empty() ? "{\"" : ",\"") + kInfoKeys.at(name) + "\":" + value;
    }
    EXPECT_EQ(CompactDocument(Ok({"info", "--json", "{db}"})), expected + "}");
  }
  EXPECT_THAT(CompactDocument(Ok({"--json", "list", "{db}"})),
              HasSubstr(",{\"key\":\"FFFFFFFFFFFFFFFF\",\"data\":\"010000\"}]"));
  EXPECT_THAT(CompactDocument(Ok({"--json", "dump", "{db}"})),
              HasSubstr("{\"key\":\"0000000100000000\",\"data\":\"ffffff\",\"day\":77}"));
  EXPECT_THAT(CompactDocument(Ok({"--json", "info", "{db}"})),
              AllOf(StartsWith("{\"signature\":\"VELK\",\"version\":65536,\"check_sum\":\""),
                    HasSubstr(",\"database_type\":5,"), HasSubstr(",\"record_data_size\":3,"),
                    EndsWith(",\"file_flags\":3,\"records\":3}")));
}

// A command given --json that fails ends standard output with one line, an
// error object: the exit status, what standard error says (which --json
// leaves as it is), the file and key where there are any, the module's
// result where a call of the module failed.
TEST_F(VelkctlTest, FailuresWithJsonEndWithAnErrorObject) {
  Ok({"create", "{db}", "--data-size", "2"});
  Ok({"put", "{db}", "1", "abcd"});
  WriteFile(Path("bad"), std::string(200, 'x'));
  const std::string bad = Path("bad");
  struct Case {
    std::vector<std::string> args;  // run with and without --json
    int status;
    std::string error;  // the error object, compact; "" for none
  };
  const Case cases[] = {
      {{"get", "{db}", "0x999"},
       1,
       "{\"error\":{\"status\":1,\"message\":\"" + db() +
           ": no record with key 0x999\",\"file\":\"" + db() +
           "\",\"key\":\"0000000000000999\",\"code\":\"errRECORD_NOT_FOUND\",\"value\":"
           "\"0x8000004C\"}}"},
      // No call of the module failed with a result: no code.
      {{"get", "missing", "7"},
       1,
       "{\"error\":{\"status\":1,\"message\":\"missing: no such file; create it with: "
       "velkctl create missing --data-size N\",\"file\":\"missing\",\"key\":"
       "\"0000000000000007\"}}"},
      // Every line velkctl tells, in order.
      {{"dump", bad},
       1,
       "{\"error\":{\"status\":1,\"message\":\"dump: " + bad + ": bad signature\n" + bad +
           " is not a Velk Ledger database\",\"file\":\"" + bad + "\"}}"},
      {{"stats", "missing"}, 1, ""},
      {{"list", "{db}", "--data-size", "4"},
       2,
       "{\"error\":{\"status\":2,\"message\":\"--data-size is not an option of list\"}}"},
      {{"lst", "{db}"},
       2,
       "{\"error\":{\"status\":2,\"message\":\"unknown command lst: did you mean list?\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result plain = Run(c.args);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(plain.status, c.status);
    EXPECT_EQ(r.err, plain.err);
    ASSERT_THAT(r.out, EndsWith("\n"));
    const size_t last = r.out.rfind('\n', r.out.size() - 2);
    const std::string line = r.out.substr(last == std::string::npos ? 0 : last + 1);
    if (!c.error.empty()) {
      EXPECT_EQ(CompactDocument(line), c.error);
    }
    // The message is what standard error told, without "velkctl: ".
    std::string told;
    std::istringstream err(r.err);
    for (std::string l; std::getline(err, l);) {
      if (l.rfind("velkctl: ", 0) == 0) told += (told.empty() ? "" : "\n") + l.substr(9);
    }
    EXPECT_THAT(CompactDocument(line), HasSubstr(",\"message\":\"" + told + "\""));
  }
  // verify's document is its verdict: no error object after it.
  const Result verdict = Run({"--json", "verify", bad});
  EXPECT_EQ(verdict.status, 1);
  EXPECT_THAT(CompactDocument(verdict.out), StartsWith("{\"ok\":false,\"problem\":"));
  // A success prints no error object.
  EXPECT_THAT(Ok({"--json", "get", "{db}", "1"}), Not(HasSubstr("error")));
}

// ---- help, man page, installed layout ------------------------------------------

struct CommandDoc {
  const char* name;
  std::vector<std::string> options;  // its help tells these
  std::vector<std::string> others;   // and not these
};

const CommandDoc kCommandDocs[] = {
    {"create",
     {"--data-size", "--type", "--size", "--flags", "--max-size", "--module"},
     {"--json"}},
    {"put",
     {"--flags", "--max-size", "--max-age", "--day", "--trace", "--module"},
     {"--json", "--data-size"}},
    {"get",
     {"--day", "--module", "--json", "--verbose"},
     {"--allow-evictions", "--size", "--flags"}},
    {"del", {"--flags", "--module", "--verbose", "--quiet"}, {"--json"}},
    {"list", {"--json", "--module", "--quiet"}, {"--data-size", "--salvage"}},
    {"info", {"--json", "--max-size"}, {"--type"}},
    {"verify", {"--json", "--live", "--module"}, {"--flags", "--salvage"}},
    {"dump", {"--json", "--salvage", "--offline", "--module"}, {"--day", "--flags"}},
    {"import",
     {"--flags", "--day", "--module", "--verbose", "--quiet", "--allow-evictions"},
     {"--json"}},
    {"compact", {"--max-age", "--day", "--flags"}, {"--json", "--data-size"}},
    {"convert", {"--flags", "--force-flags"}, {"--json", "--salvage"}},
    {"stats", {"--json", "--max-age", "--day"}, {"--module", "--flags"}},
    {"rebuild", {"--flags", "--module", "--max-size"}, {"--json", "--salvage"}},
    {"holders", {"--json"}, {"--salvage", "--quiet"}},
    {"version", {"--module"}, {"--flags", "--json"}},
    {"demo", {"--module", "--trace"}, {"--flags", "--json"}},
};

const char* const kOptionNames[] = {
    "--flags",   "--force-flags",     "--max-size", "--max-age", "--day",
    "--trace",   "--module",          "--json",     "--salvage", "--quiet",
    "--verbose", "--data-size",       "--type",     "--size",    "--help",
    "--version", "--allow-evictions", "--offline",  "--live"};

TEST_F(VelkctlTest, HelpTellsEveryCommandAndOption) {
  const Result general = Run({"--help"});
  EXPECT_EQ(general.status, 0);
  EXPECT_EQ(general.err, "");
  for (const std::vector<std::string>& same : std::vector<std::vector<std::string>>{
           {"-h"}, {"help"}, {"help", "help"}, {"--bogus", "--help"}}) {
    EXPECT_EQ(Run(same).out, general.out) << ::testing::PrintToString(same);
  }
  const size_t examples = general.out.find("\nExamples:\n");
  ASSERT_NE(examples, std::string::npos);
  for (const char* option : kOptionNames) {
    EXPECT_THAT(general.out, HasSubstr(std::string("\n  ") + option + " ")) << option;
  }
  EXPECT_THAT(general.out,
              HasSubstr("\n  --json             get, list, info, verify, dump, stats and "
                        "holders: one JSON"));
  for (const CommandDoc& c : kCommandDocs) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    EXPECT_THAT(general.out, HasSubstr("\n  " + name + "  "));
    EXPECT_NE(general.out.find("velkctl " + name, examples), std::string::npos);
    const Result help = Run({name, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_THAT(help.out, StartsWith("usage: velkctl [options] " + name));
    const size_t example = help.out.find("\nExample");
    ASSERT_NE(example, std::string::npos);
    EXPECT_NE(help.out.find("velkctl " + name, example), std::string::npos);
    EXPECT_THAT(help.out, HasSubstr("\nExit status: 0 success, 1 failed, 2 wrong usage, 3 "
                                    "records discarded by evictions,\n"));
    for (const std::string& option : c.options) {
      EXPECT_THAT(help.out, HasSubstr("\n  " + option + " "));
    }
    for (const std::string& option : c.others) {
      EXPECT_THAT(help.out, Not(HasSubstr("\n  " + option + " ")));
    }
    // Its own options only, each said for this command: no --help, no list
    // of the commands an option is for (the general help has them).
    const size_t options = help.out.find("\nOptions:\n");
    ASSERT_NE(options, std::string::npos);
    std::istringstream lines(help.out.substr(options + 10, example - options - 10));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  --", 0) != 0) continue;
      EXPECT_THAT(line, Not(StartsWith("  --help")));
      ASSERT_GT(line.size(), 21u) << line;
      EXPECT_FALSE(std::islower(static_cast<unsigned char>(line[21]))) << line;
    }
    // Any form, wherever --help stands, and whatever else is on the line.
    EXPECT_EQ(Run({"help", name}).out, help.out);
    EXPECT_EQ(Run({"-h", name, "{db}", "--bogus"}).out, help.out);
    EXPECT_EQ(Run({"--flags", "bogus", name, "--help"}).out, help.out);
  }
}

// The first example of each command in --help, run in order: they work.
TEST_F(VelkctlTest, TheExamplesOfTheHelpWork) {
  const std::string help = Ok({"--help"});
  std::istringstream lines(help.substr(help.find("\nExamples:\n") + 11));
  int ran = 0;
  for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;) {
    SCOPED_TRACE(line);
    std::string input;
    // printf 'LINES' | velkctl ...
    if (line.rfind("  printf '", 0) == 0) {
      const size_t end = line.find("' | ");
      ASSERT_NE(end, std::string::npos);
      input = line.substr(10, end - 10);
      for (size_t at; (at = input.find("\\n")) != std::string::npos;) input.replace(at, 2, "\n");
      line = "  " + line.substr(end + 4);
    }
    std::vector<std::string> args;
    std::istringstream words(line);
    for (std::string w; words >> w;) args.push_back(w);
    ASSERT_GE(args.size(), 2u);
    ASSERT_EQ(args[0], "velkctl");
    args.erase(args.begin());
    const Result r = Run(args, input);
    EXPECT_EQ(r.status, 0) << r.err;
    ++ran;
  }
  EXPECT_EQ(ran, 16);
  EXPECT_EQ(Body(Ok({"list", "ledger.velk"})), "0000000000000001 aa00" + std::string(28, '0') +
                                                   "\n0000000000000002 bbcc" +
                                                   std::string(28, '0') + "\n");
}

// The man page has every command and option, in its roff form.
TEST(ManPageTest, CoversEveryCommandOptionAndSection) {
  const std::string page = ReadFile(VELKCTL_MAN_PAGE);
  ASSERT_THAT(page, StartsWith(".TH VELKCTL 1 "));
  const auto section = [&page](const std::string& name) {
    const size_t start = page.find("\n.SH " + name + "\n");
    if (start == std::string::npos) return std::string();
    const size_t end = page.find("\n.SH ", start + 1);
    return page.substr(start, end == std::string::npos ? end : end - start);
  };
  for (const char* name :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "OPERANDS", "OUTPUT FORMATS",
        "EXIT STATUS", "DIAGNOSTICS", "ENVIRONMENT", "FILES", "EXAMPLES"}) {
    EXPECT_NE(section(name), "") << name;
  }
  const std::string commands = section("COMMANDS");
  for (const CommandDoc& c : kCommandDocs) {
    const std::string name = c.name;
    EXPECT_THAT(commands,
                AnyOf(HasSubstr(".TP\n\\fB" + name + "\\fR"), HasSubstr(".TP\n.B " + name + "\n")))
        << name;
    EXPECT_THAT(section("SYNOPSIS"), HasSubstr("\\fB" + name + "\\fR")) << name;
    EXPECT_THAT(section("EXAMPLES"), HasSubstr("velkctl " + name)) << name;
  }
  const std::string options = section("OPTIONS");
  for (const std::string option : kOptionNames) {
    std::string roff;
    for (char ch : option) roff += ch == '-' ? "\\-" : std::string(1, ch);
    EXPECT_THAT(options, AnyOf(HasSubstr(".TP\n.B " + roff), HasSubstr(".TP\n.BI " + roff + " "),
                               HasSubstr(".TP\n.BR " + roff + " ")))
        << option;
  }
  EXPECT_THAT(section("ENVIRONMENT"), HasSubstr(".B TMPDIR"));
  EXPECT_THAT(section("EXIT STATUS"),
              AllOf(HasSubstr(".B 0"), HasSubstr(".B 1"), HasSubstr(".B 2"), HasSubstr(".B 3")));
}

// Installed, velkctl takes the module at VELKCTL_INSTALLED_MODULE from its
// own directory (bin/ of the prefix) and no other: without a file there it
// fails rather than take one of a build tree. VELKCTL_MODULE and --module
// name another.
TEST_F(VelkctlTest, TheInstalledProgramLoadsOnlyTheInstalledModule) {
  const std::filesystem::path bin = dir_ + "/prefix/bin";
  const std::filesystem::path module = (bin / VELKCTL_INSTALLED_MODULE).lexically_normal();
  ASSERT_THAT(module.string(),
              AllOf(StartsWith(dir_ + "/prefix/"), EndsWith("/velkledger/libvelkledger.so")));
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(module.parent_path());
  std::filesystem::copy_file(VELKCTL_INSTALLED_PATH, bin / "velkctl");
  program_ = bin / "velkctl";

  std::filesystem::copy_file(VELKCTL_MODULE_PATH, module);
  Result r = Run({"demo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n  module " + module.string() + "\n"));
  Ok({"create", "{db}", "--data-size", "2"});
  Ok({"put", "{db}", "0x2A", "beef"});
  EXPECT_EQ(Ok({"get", "{db}", "42"}), "beef\n");

  // Whatever file lies there is the one loaded.
  std::filesystem::remove(module);
  std::filesystem::copy_file(VELKCTL_PATH, module);
  r = Run({"get", "{db}", "42"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("velkctl: " + module.string() + ": "));

  // Without it, nothing else is tried.
  std::filesystem::remove(module);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"demo"}, std::vector<std::string>{"get", "{db}", "42"}}) {
    r = Run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_THAT(r.err, HasSubstr("velkctl: " + module.string() + ": ")) << args[0];
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(VELKCTL_MODULE_PATH))) << args[0];
  }

  // VELKCTL_MODULE names another; --module wins over it.
  env_ = {"VELKCTL_MODULE=" VELKCTL_MODULE_PATH};
  EXPECT_EQ(Ok({"get", "{db}", "42"}), "beef\n");
  env_ = {"VELKCTL_MODULE=" + dir_ + "/no-such-module.so"};
  r = Run({"get", "{db}", "42"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("velkctl: " + dir_ + "/no-such-module.so: "));
  EXPECT_EQ(Ok({"--module", VELKCTL_MODULE_PATH, "get", "{db}", "42"}), "beef\n");
}

// The build tree's velkctl takes the module built beside it, wherever it is
// copied, unless VELKCTL_MODULE names another.
TEST_F(VelkctlTest, TheBuildTreeProgramLoadsTheBuildTreeModule) {
  const std::filesystem::path bin = dir_ + "/prefix/bin";
  const std::filesystem::path module = (bin / VELKCTL_INSTALLED_MODULE).lexically_normal();
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(module.parent_path());
  std::filesystem::copy_file(VELKCTL_PATH, bin / "velkctl");
  std::filesystem::copy_file(VELKCTL_PATH, module);  // not a module: never looked at
  program_ = bin / "velkctl";
  Result r = Run({"demo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n  module " VELKCTL_MODULE_PATH "\n"));

  // Points to the copy of the program, which is no module. The failure shows that the variable is
  // followed and the module beside the build left aside.
  env_ = {"VELKCTL_MODULE=" + module.string()};
  r = Run({"demo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("velkctl: " + module.string() + ": "));
}

// ---- the tour ------------------------------------------------------------------

TEST_F(VelkctlTest, DemoRunsAndCleansUp) {
  const Result r = Run({"demo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Looks for marks from several stages of the tour and for its last line, so a tour that stopped
  // halfway with status 0 would be noticed.
  EXPECT_THAT(r.out, AllOf(HasSubstr("Clients: 2"), HasSubstr("by splits"),
                           HasSubstr("eviction messages"), HasSubstr("6. Verify offline"),
                           HasSubstr("9. Verify offline: ok"), EndsWith("removed.\n")));
  EXPECT_THAT(r.out, Not(HasSubstr("mismatch")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "the tour leaves nothing in TMPDIR";
}

// ---- signals, round trips, maintenance, version ---------------------------------

// A signal ends a command as an error does: what was applied is saved, the
// database is closed (its region goes with its last holder) and the status
// is 128 + the signal.
TEST_F(VelkctlTest, SignalsEndTheCommandAfterSavingWhatWasApplied) {
  struct Case {
    int signo;
    int status;
  };
  const std::vector<Case> cases = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signo);
    db_name_ = "db" + std::to_string(c.signo);
    Ok({"create", "{db}", "--data-size", "1"});
    const std::string fifo = dir_ + "/lines" + std::to_string(c.signo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const pid_t importer =
        Spawn({"import", db(), fifo}, "/dev/null", dir_ + "/sig.out", dir_ + "/sig.err");
    ASSERT_GT(importer, 0);
    ASSERT_EQ(write(writer, "1 aa\n2 bb\n", 10), 10);
    // Applied: another process sees the line before the signal is sent.
    Result got;
    for (int attempt = 0; attempt < 600 && got.status != 0; ++attempt) {
      got = Run({"get", "{db}", "2"});
      if (got.status != 0) usleep(20 * 1000);
    }
    ASSERT_EQ(got.out, "bb\n");
    ASSERT_EQ(kill(importer, c.signo), 0);
    int status = 0;
    ASSERT_EQ(waitpid(importer, &status, 0), importer);
    close(writer);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
    EXPECT_EQ(WEXITSTATUS(status), c.status) << ReadFile(dir_ + "/sig.err");
    EXPECT_EQ(Body(Ok({"dump", "{db}"})).substr(0, 20), "0000000000000001 aa ");
    EXPECT_THAT(Body(Ok({"list", "{db}"})), Eq("0000000000000001 aa\n0000000000000002 bb\n"));
  }
}

// A reader that goes away ends list with the status of SIGPIPE; the file is
// untouched.
TEST_F(VelkctlTest, AClosedPipeEndsListAs141) {
  Ok({"create", "{db}", "--data-size", "8", "--size", "262144"});
  std::string lines;
  for (uint64_t i = 1; i <= 4000; ++i) {
    lines += std::to_string(i * 0x9E3779B97F4A7C15ull) + " 0102030405060708\n";
  }
  Ok({"import", "{db}"}, lines);
  const std::string before = ReadFile(db());
  for (const std::string command : {"list", "dump"}) {
    SCOPED_TRACE(command);
    int out = -1;
    const pid_t pid = SpawnIntoPipe({command, db()}, &out);
    ASSERT_GT(pid, 0);
    char first[64];
    ASSERT_GT(read(out, first, sizeof first), 0);  // as head -1 reads, then goes
    close(out);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 141);
  }
  EXPECT_EQ(ReadFile(db()), before);
}

// A signal ends list --json while its reader takes nothing: velkctl ends at
// once, and writes no error object after the records (standard output takes
// nothing more; the exit status tells).
TEST_F(VelkctlTest, ASignalEndsListJsonWithoutAnErrorObject) {
  Ok({"create", "{db}", "--data-size", "8", "--size", "262144"});
  std::string lines;
  for (uint64_t i = 1; i <= 4000; ++i) {
    lines += std::to_string(i * 0x9E3779B97F4A7C15ull) + " 0102030405060708\n";
  }
  Ok({"import", "{db}"}, lines);
  int listed = -1;
  const pid_t pid = SpawnIntoPipe({"--json", "list", db()}, &listed);
  ASSERT_GT(pid, 0);
  std::string out(64, '\0');
  const ssize_t first = read(listed, out.data(), out.size());
  ASSERT_GT(first, 0);
  out.resize(static_cast<size_t>(first));
  // The pipe fills; list waits for room until the signal.
  usleep(100 * 1000);
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  char chunk[65536];
  for (ssize_t n; (n = read(listed, chunk, sizeof chunk)) > 0;) out.append(chunk, size_t(n));
  close(listed);
  EXPECT_THAT(out, StartsWith("[\n  {\"key\": "));
  EXPECT_THAT(out, Not(HasSubstr("\"error\"")));
}

// dump | import makes the database again: geometry, flags, records, data
// and days; list's output imports too (with the host's day). Plain lines
// keep their decimal keys.
TEST_F(VelkctlTest, DumpAndListImportIntoAnEqualDatabase) {
  Ok({"create", "{db}", "--data-size", "3", "--type", "9", "--flags", "checksum,scramble", "--size",
      "65536"});
  // One hex and one decimal key; 42 comes back as 000000000000002A. With the put on day 120, the
  // records have two different days that a copy must keep.
  Ok({"--day", "100", "import", "{db}"}, "0x000BE7E540181FFE 01\n42 0203\n");
  Ok({"--day", "120", "put", "{db}", "0xFFFFFFFFFFFFFFFF", "ffffff"});
  const std::string dump = Ok({"dump", "{db}"});
  ASSERT_THAT(dump, StartsWith("# velkctl dump data-size=3 type=9 flags=0x00000003 size=65536\n"));
  WriteFile(Path("dump.txt"), dump);
  struct Case {
    std::vector<std::string> args;
    std::string input;  // standard input
  };
  // None of the copies exists beforehand. import makes them from the header line of the dump,
  // which it gets by redirection, from a named file and by "-".
  const std::vector<Case> cases = {
      {{"import", "copy1"}, dump},
      {{"import", "copy2", "dump.txt"}, ""},
      {{"import", "copy3", "-"}, dump},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Ok(c.args, c.input), "");
    // The whole output is compared, header lines included, so geometry, type and flags have to
    // agree as well as records and days.
    EXPECT_EQ(Ok({"dump", c.args[1]}), dump);
    EXPECT_EQ(Ok({"verify", c.args[1]}), "ok\n");
  }
  // --flags overrides the header's.
  Ok({"--flags", "0", "import", "plain"}, dump);
  EXPECT_THAT(Ok({"dump", "plain"}),
              StartsWith("# velkctl dump data-size=3 type=9 flags=0x00000000"));
  EXPECT_EQ(Body(Ok({"dump", "plain"})), Body(dump));

  const std::string list = Ok({"list", "{db}"});
  // The lines of list carry no day, so the records get the day of the importing process, 7, and
  // only list and not dump can be compared.
  Ok({"--day", "7", "import", "fromlist"}, list);
  EXPECT_EQ(Ok({"list", "fromlist"}), list);
  EXPECT_THAT(Ok({"dump", "fromlist"}), HasSubstr("000BE7E540181FFE 010000 7\n"));

  // Without a header, 0000000000000042 is decimal 42; with one, hex.
  Ok({"create", "keys", "--data-size", "1"});
  // The same digits are read in two ways. Without a header they are decimal 42, key 2A; below a
  // header line they are the hex key 42. The list at the end therefore shows two records and not
  // one that was replaced.
  Ok({"import", "keys"}, "0000000000000042 01\n");
  Ok({"import", "keys"}, "# velkctl list data-size=1\n0000000000000042 02\n");
  EXPECT_EQ(Body(Ok({"list", "keys"})), "000000000000002A 01\n0000000000000042 02\n");
  // A header of another data size is refused, nothing applied.
  const Result r = Run({"import", "keys"}, "# velkctl list data-size=2\n01 0102\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("the input is of RecordDataSize 2; keys has RecordDataSize 1"));
  // Without a header a missing FILE is not made.
  EXPECT_EQ(Run({"import", "missing"}, "1 01\n").status, 1);
  // Only a header tells the data size, so without one there is nothing to make the file from.
  EXPECT_FALSE(std::filesystem::exists(Path("missing")));
  EXPECT_EQ(Run({"import", "{db}", "no-such-input"}).err,
            "velkctl: import: no-such-input: No such file or directory\n");
}

// rebuild writes the records into the fewest clusters that hold them, with
// the same data, days and flags, and replaces the file; never while another
// process holds the file's image.
TEST_F(VelkctlTest, RebuildShrinksAFileToTheClustersItsRecordsNeed) {
  const long page = sysconf(_SC_PAGESIZE);
  Ok({"create", "{db}", "--data-size", "4", "--size", std::to_string(16 * page), "--flags",
      "checksum,scramble"});
  // 60 records, spread over the top bits: a quarter of the 16 clusters
  // would hold them, and so does one.
  std::string lines;
  for (uint64_t i = 0; i < 60; ++i) {
    char line[48];
    std::snprintf(line, sizeof line, "0x%016llX %08llx\n",
                  static_cast<unsigned long long>((i + 1) * 0x9E3779B97F4A7C15ull),
                  static_cast<unsigned long long>(i));
    lines += line;
  }
  Ok({"--day", "321", "import", "{db}"}, lines);
  const std::string listed = Body(Ok({"list", "{db}"}));
  const std::string dumped = Body(Ok({"dump", "{db}"}));
  const auto before = std::filesystem::file_size(db());
  EXPECT_THAT(Ok({"info", "{db}"}), HasSubstr("\nClusterCount: 16\n"));
  EXPECT_EQ(Ok({"rebuild", "{db}"}),
            "rebuild: 60 records in 1 clusters of " + std::to_string(page) + " bytes, from 16\n");
  EXPECT_LT(std::filesystem::file_size(db()), before);
  EXPECT_THAT(Ok({"info", "{db}"}),
              AllOf(HasSubstr("\nClusterCount: 1\n"),
                    HasSubstr("\nFileFlags: 0x00000003 (checksum,scramble)\nRecords: 60\n")));
  EXPECT_EQ(Body(Ok({"list", "{db}"})), listed);
  EXPECT_EQ(Body(Ok({"dump", "{db}"})), dumped) << "the days are kept";
  EXPECT_EQ(Ok({"verify", "{db}"}), "ok\n");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(work_)) {
    left.push_back(e.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{db_name_}) << "nothing left beside it";

  // While an import holds the image, rebuild leaves the file alone.
  const std::string fifo = dir_ + "/lines";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const pid_t importer = Spawn({"import", db()}, fifo, dir_ + "/import.out", dir_ + "/import.err");
  ASSERT_GT(importer, 0);
  ASSERT_EQ(write(writer, "1 aa\n", 5), 5);
  Result busy;
  for (int attempt = 0; attempt < 600; ++attempt) {
    busy = Run({"rebuild", "{db}"});
    if (busy.status == 1) break;
    usleep(50 * 1000);
  }
  EXPECT_EQ(busy.status, 1);
  EXPECT_THAT(busy.err, HasSubstr(" is loaded by 1 other process(es)"));
  close(writer);
  int status = 0;
  ASSERT_EQ(waitpid(importer, &status, 0), importer);
  EXPECT_THAT(Body(Ok({"list", "{db}"})), StartsWith("0000000000000001 aa000000\n"));
  // The lock is every database's: another program may hold it right now.
  EXPECT_THAT(Ok({"holders", "{db}"}),
              StartsWith(db() + ": no live image: no process has it loaded\ndatabase lock: "));
}

// --flags other than the file's saves it in the new form, on a command that
// writes; one that only reads refuses it; compact removes what is old and
// keeps the file's flags; stats tells what compact would remove.
TEST_F(VelkctlTest, MaintenanceCommands) {
  Ok({"create", "{db}", "--data-size", "1"});
  Ok({"--day", "100", "import", "{db}"}, "1 01\n2 02\n3 03\n");
  Ok({"--day", "150", "put", "{db}", "4", "04"});
  struct Case {
    std::vector<std::string> args;
    std::string flags;  // FileFlags after it
  };
  const std::vector<Case> cases = {
      {{"--flags", "checksum", "import", "{db}"}, "0x00000001 (checksum)"},
      {{"--flags", "checksum,scramble", "convert", "{db}"}, "0x00000003 (checksum,scramble)"},
      {{"--flags", "scramble", "del", "{db}", "9"}, "0x00000002 (scramble)"},
      {{"--flags", "0", "convert", "{db}"}, "0x00000000"},
      {{"convert", "{db}", "--flags", "checksum"}, "0x00000001 (checksum)"},
      {{"--force-flags", "--flags", "0x101", "convert", "{db}"}, "0x00000101 (checksum,0x100)"},
      {{"--flags", "none", "convert", "{db}"}, "0x00000000"},
      {{"convert", "{db}", "--flags", "checksum"}, "0x00000001 (checksum)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // del of a missing key fails, and saves the new form all the same.
    EXPECT_EQ(Run(c.args).status, c.args[2] == "del" ? 1 : 0);
    EXPECT_THAT(Ok({"info", "{db}"}), HasSubstr("\nFileFlags: " + c.flags + "\nRecords: 4\n"));
    EXPECT_EQ(Ok({"verify", "{db}"}), "ok\n");
  }
  const std::string stats = Ok({"--day", "160", "--max-age", "30", "stats", "{db}"});
  EXPECT_THAT(stats, AllOf(StartsWith("Records: 4\nClusters: 1\n"),
                           HasSubstr("Fill: min 4, median 4, max 4 records per cluster\n"),
                           HasSubstr("\n  8-30                  1 records #"),
                           HasSubstr("\n  31-90                 3 records #"),
                           EndsWith("\nCompaction at --max-age 30 would remove: 3\n")));
  EXPECT_THAT(CompactDocument(Ok({"--json", "--day", "160", "--max-age", "30", "stats", "{db}"})),
              AllOf(StartsWith("{\"records\":4,\"clusters\":1,"),
                    HasSubstr("\"fill\":{\"min\":4,\"median\":4,\"max\":4,"),
                    HasSubstr("{\"from\":31,\"to\":90,\"records\":3}"),
                    EndsWith("\"max_age\":30,\"compaction_removes\":3}")));
  EXPECT_EQ(Ok({"--day", "160", "--max-age", "30", "compact", "{db}"}),
            "compact: 3 of 4 records removed, last used more than 30 days before day 160\n");
  EXPECT_EQ(Body(Ok({"dump", "{db}"})), "0000000000000004 04 150\n");
  EXPECT_THAT(Ok({"info", "{db}"}), HasSubstr("\nFileFlags: 0x00000001 (checksum)\n"));
  EXPECT_EQ(Ok({"--day", "160", "--max-age", "30", "compact", "{db}"}),
            "compact: 0 of 1 records removed, last used more than 30 days before day 160\n");
}

// velkctl --max-size below the file's cluster area names the size it needs;
// verify of a file with bytes after its last cluster warns and passes.
TEST_F(VelkctlTest, ErrorsSayWhatToGive) {
  Ok({"create", "{db}", "--data-size", "1", "--size", "65536"});
  const Result r = Run({"--max-size", "4096", "list", "{db}"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "velkctl: " + db() +
                       " has a cluster area of 65536 bytes, more than --max-size 4096; give "
                       "--max-size 65536 or more\n");
  // The size that the message names is enough: a limit equal to the cluster area is accepted.
  EXPECT_EQ(Run({"--max-size", "65536", "list", "{db}"}).status, 0);
  // Four bytes behind the last cluster, which the warning below counts.
  WriteFile(db(), ReadFile(db()) + "junk");
  const Result v = Run({"verify", "{db}"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "ok\n");
  EXPECT_EQ(v.err, "velkctl: verify: warning: " + db() +
                       ": 4 bytes after the last cluster (Load ignores "
                       "them)\n");
  EXPECT_EQ(CompactDocument(Run({"--json", "verify", "{db}"}).out),
            "{\"ok\":true,\"warnings\":[\"4 bytes after the last cluster (Load ignores them)\"]}");
}

TEST_F(VelkctlTest, VersionTellsVelkctlsAndTheModules) {
  const std::string version = Ok({"version"});
  EXPECT_THAT(version, AllOf(StartsWith("velkctl " VELKCTL_VERSION "\nmodule "),
                             HasSubstr(": InterfaceVersion 0x")));
  EXPECT_EQ(Ok({"--version"}), version);
  const Result bad = Run({"--module", "/nonexistent.so", "--version"});
  EXPECT_EQ(bad.status, 1);
  // Its own version comes first and does not depend on the module, so it is still printed when the
  // module cannot be loaded. Only the status tells of the failure.
  EXPECT_THAT(bad.out, StartsWith("velkctl " VELKCTL_VERSION "\n"));
}

TEST(ManPageTest, CarriesTheVersionDateAndSeeAlso) {
  const std::string page = ReadFile(VELKCTL_MAN_PAGE);
  EXPECT_THAT(page, StartsWith(".TH VELKCTL 1 \"2"));
  EXPECT_THAT(page, HasSubstr("\"Velk Ledger " VELKCTL_VERSION "\""));
  EXPECT_THAT(page, HasSubstr("\n.SH SEE ALSO\n"));
  // No @ may stand anywhere in the page, so a placeholder of the form @NAME@ that was not filled
  // in fails the test.
  EXPECT_THAT(page, Not(HasSubstr("@")));
}

// The completion knows the options as the help tells them (both made from
// one table in velkctl; the script is written by hand): every option, and
// which of them take a value.
TEST_F(VelkctlTest, CompletionKnowsTheOptionsOfTheHelp) {
  const std::string help = Ok({"--help"});
  const size_t from = help.find("\nOptions (");
  const size_t to = help.find("\nOperands:");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::set<std::string> options, valued;
  std::istringstream lines(help.substr(from, to - from));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  --", 0) != 0) continue;
    // The option and its value stand before the column its meaning starts
    // at.
    std::istringstream words(line.substr(0, 21));
    std::string name, value;
    words >> name >> value;
    options.insert(name);
    if (!value.empty()) valued.insert(name);
  }
  const std::string script = ReadFile(VELKCTL_COMPLETION);
  const auto words_after = [&script](const std::string& start, char end, char separator) {
    const size_t at = script.find(start);
    std::set<std::string> out;
    if (at == std::string::npos) return out;
    const size_t stop = script.find(end, at + start.size());
    std::istringstream list(script.substr(at + start.size(), stop - at - start.size()));
    for (std::string word; std::getline(list, word, separator);) out.insert(word);
    return out;
  };
  EXPECT_EQ(words_after("local options=\"", '"', ' '), options);
  // The words a command line skips as an option's value follow these.
  EXPECT_EQ(words_after("      --flags|", ')', '|'), [&] {
    std::set<std::string> rest = valued;
    rest.erase("--flags");
    return rest;
  }());
}

// The completion offers the commands and flag names velkctl takes.
TEST(CompletionTest, OffersCommandsOptionsAndFlags) {
  struct Case {
    std::string words;  // the line so far; the last word is completed
    std::string offered;
  };
  const std::vector<Case> cases = {
      {"velkctl co", "compact convert"},
      {"velkctl --json st", "stats"},
      {"velkctl --sa", "--salvage"},
      {"velkctl --flags checksum,sc", "checksum,scramble"},
      {"velkctl --flags x help du", "dump"},
      // --flags=LIST, as bash splits it at the '=' and as one word.
      {"velkctl --flags = checksum,s", "checksum,scramble checksum,save-on-close"},
      {"velkctl --flags=chec", "--flags=checksum"},
      {"velkctl --flags no", "none"},
      {"velkctl re", "rebuild"},
      {"velkctl ho", "holders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const std::string script = std::string("source '") + VELKCTL_COMPLETION + "'; COMP_WORDS=(" +
                               c.words +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); "
                               "_velkctl; echo \"${COMPREPLY[*]}\"";
    std::vector<std::string> argv_s = {"bash", "--norc", "-c", script};
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(out, c.offered + "\n");
  }
}

// ---- waiting for the database lock ----------------------------------------------

// This program doubles as the process that holds the database lock: with
// VELKCTL_TEST_HOLD_MS set it takes the lock, writes its pid to the file
// VELKCTL_TEST_HELD, holds the lock that long and ends, before any test.
class LockHolder : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* ms = std::getenv("VELKCTL_TEST_HOLD_MS");
    const char* held = std::getenv("VELKCTL_TEST_HELD");
    if (ms == nullptr || held == nullptr) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // it ends with velkctl, its parent
    tavrin::Host host;
    tavrin::Mutex lock(host, "VELKv2");
    if (lock.Lock(10000) < 0) _exit(98);
    const std::string part = std::string(held) + ".part";
    WriteFile(part, std::to_string(getpid()));
    if (rename(part.c_str(), held) != 0) _exit(98);
    usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
    lock.Release();
    _exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const kLockHolder =
    ::testing::AddGlobalTestEnvironment(new LockHolder);

// velkctl started while another process holds the database lock. Both run
// in a user and mount namespace of their own, with a /dev/shm of their own,
// so that the user's real lock (which every other velkctl of the tests
// waits for) is never held.
class LockWaitTest : public VelkctlTest {
 protected:
  // Starts velkctl with `args` once the holder has had the lock for a
  // moment; it holds it `hold_ms`. With `own_pids` the holder runs in a pid
  // namespace of its own too. The pid of velkctl, or -1 when there is no
  // such namespace here (the test is skipped).
  pid_t StartWhileHeld(const std::vector<std::string>& args, int hold_ms, bool own_pids = false) {
    const std::string unshare = "/usr/bin/unshare";
    if (access(unshare.c_str(), X_OK) != 0) return -1;
    std::vector<std::string> line = {"--user",
                                     "--map-root-user",
                                     "--mount",
                                     "sh",
                                     "-c",
                                     "mount -t tmpfs tmpfs /dev/shm || exit 99; "
                                     "VELKCTL_TEST_HOLD_MS=$1 VELKCTL_TEST_HELD=$2 " +
                                         std::string(own_pids ? "unshare --pid --fork " : "") +
                                         "\"$0\" >/dev/null 2>&1 & "
                                         "while [ ! -e \"$2\" ]; do "
                                         "kill -0 $! 2>/dev/null || exit 99; sleep 0.01; done; "
                                         "shift 2; exec \"$@\"",
                                     OwnProgram(),
                                     std::to_string(hold_ms),
                                     held_,
                                     program_};
    line.insert(line.end(), args.begin(), args.end());
    const std::string velkctl = program_;
    program_ = unshare;
    const pid_t pid = Spawn(line, "/dev/null", dir_ + "/wait.out", dir_ + "/wait.err");
    program_ = velkctl;
    if (pid <= 0) return pid;
    // velkctl starts once the holder has the lock (or the shell gave up).
    for (int waited = 0; waited < 10000 && !std::filesystem::exists(held_); waited += 10) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 99) return -1;
        ADD_FAILURE() << "ended before velkctl started: " << status << " " << WaitErr();
        return 0;
      }
      usleep(10 * 1000);
    }
    return pid;
  }

  // The holder's pid, as it wrote it.
  pid_t Holder() { return static_cast<pid_t>(std::atoi(ReadFile(held_).c_str())); }

  // The exit status of a velkctl that ends within `ms`; -1 when it did not
  // (it is then killed), -2 when a signal ended it.
  static int StatusWithin(pid_t pid, int ms) {
    int status = 0;
    for (int waited = 0; waited <= ms; waited += 10) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }

  // Whether standard error of the started velkctl has `text` within `ms`.
  bool ErrorSaysWithin(const std::string& text, int ms) {
    for (int waited = 0; waited <= ms; waited += 10) {
      if (WaitErr().find(text) != std::string::npos) return true;
      usleep(10 * 1000);
    }
    return false;
  }

  std::string WaitErr() { return ReadFile(dir_ + "/wait.err"); }

  // This program's file: the holder's command line.
  static std::string OwnProgram() { return std::filesystem::read_symlink("/proc/self/exe"); }

  void SetUp() override {
    VelkctlTest::SetUp();
    held_ = dir_ + "/held";
  }

  std::string held_;  // where the holder writes its pid once it has the lock
};

// velkctl waiting for the lock tells once who holds it, then does its work
// when the holder lets go.
TEST_F(LockWaitTest, AWaitForTheLockNamesItsHolderOnce) {
  const pid_t velkctl = StartWhileHeld({"create", db(), "--data-size", "4"}, 2000);
  if (velkctl < 0) GTEST_SKIP() << "no user and mount namespace of its own";
  ASSERT_GT(velkctl, 0);
  EXPECT_EQ(StatusWithin(velkctl, 30000), 0) << WaitErr();
  const std::string told = "velkctl: waiting for the database lock, held by pid " +
                           std::to_string(Holder()) + " (" + OwnProgram() + ")\n";
  const std::string err = WaitErr();
  EXPECT_THAT(err, HasSubstr(told));
  EXPECT_EQ(err.find(told), err.rfind(told)) << "told once: " << err;
  EXPECT_THAT(err, Not(HasSubstr("second signal")));
  EXPECT_EQ(Ok({"verify", "{db}"}), "ok\n") << "created once the lock was free";
}

// One signal asks velkctl to stop after the call, which waits on; a second
// ends velkctl at once with the status of that signal.
TEST_F(LockWaitTest, ASecondSignalEndsAWaitForTheLock) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs a handler only once the call the thread waits in returns";
#endif
  const pid_t velkctl = StartWhileHeld({"create", db(), "--data-size", "4"}, 20000);
  if (velkctl < 0) GTEST_SKIP() << "no user and mount namespace of its own";
  ASSERT_GT(velkctl, 0);
  ASSERT_TRUE(ErrorSaysWithin("velkctl: waiting for the database lock, held by pid", 15000))
      << WaitErr();
  ASSERT_EQ(kill(velkctl, SIGTERM), 0);
  EXPECT_TRUE(ErrorSaysWithin("a second signal ends velkctl now", 2000)) << WaitErr();
  usleep(300 * 1000);
  int status = 0;
  ASSERT_EQ(waitpid(velkctl, &status, WNOHANG), 0) << "one signal ends no wait of the module";
  ASSERT_EQ(kill(velkctl, SIGTERM), 0);
  const auto second = std::chrono::steady_clock::now();
  EXPECT_EQ(StatusWithin(velkctl, 10000), 128 + SIGTERM) << WaitErr();
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(5)) << "at once";
  EXPECT_THAT(WaitErr(), HasSubstr("velkctl: second signal: ending now"));
}

// A holder in another pid namespace has a pid that names nobody, or
// somebody else, here: it is "another process".
TEST_F(LockWaitTest, AHolderInAnotherPidNamespaceIsAnotherProcess) {
  const pid_t velkctl = StartWhileHeld({"create", db(), "--data-size", "4"}, 2000, true);
  if (velkctl < 0) GTEST_SKIP() << "no user, mount and pid namespace of its own";
  ASSERT_GT(velkctl, 0);
  EXPECT_EQ(StatusWithin(velkctl, 30000), 0) << WaitErr();
  EXPECT_EQ(Holder(), 1) << "the first process of its namespace";
  const std::string err = WaitErr();
  EXPECT_THAT(err, HasSubstr("velkctl: waiting for the database lock, held by another process\n"));
  EXPECT_THAT(err, Not(HasSubstr("held by pid")));
}

}  // namespace
