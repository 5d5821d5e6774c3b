// velkctl as its users run it: the built program over tables of command
// lines, each run in a private directory (also its TMPDIR and HOME), with
// its standard output, standard error and exit status checked.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "store/database.h"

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

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// One command line of a table, with what it must give.
struct Step {
  std::vector<std::string> args;
  int status;
  Matcher<const std::string&> out;
  Matcher<const std::string&> err;
  std::string input = "";
};

class VelkctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/velkctl-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    work_ = dir_ + "/work";
    tmp_ = dir_ + "/tmp";
    std::filesystem::create_directory(work_);
    std::filesystem::create_directory(tmp_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs velkctl in the work directory with `args`, where "{db}" stands for
  // the path of the test's database file.
  Result Run(std::vector<std::string> args, const std::string& input = "") {
    for (std::string& a : args) {
      for (size_t at; (at = a.find("{db}")) != std::string::npos;) a.replace(at, 4, db());
    }
    const std::string tag = std::to_string(runs_++);
    const std::string in = dir_ + "/in" + tag, out = dir_ + "/out" + tag, err = dir_ + "/err" + tag;
    WriteFile(in, input);
    const pid_t pid = Spawn(args, in, out, err);
    Result r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      r.status = WEXITSTATUS(status);
    }
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  // Starts velkctl without waiting for it.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& in, const std::string& out,
              const std::string& err) {
    std::vector<std::string> argv_s = {"velkctl"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "HOME=", 5) != 0 &&
          std::strncmp(*e, "VELKCTL_MODULE=", 15) != 0) {
        env_s.push_back(*e);
      }
    }
    env_s.push_back("TMPDIR=" + tmp_);
    env_s.push_back("HOME=" + dir_);
    env_s.insert(env_s.end(), env_.begin(), env_.end());
    std::vector<char*> env;
    for (std::string& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work_.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(r, 0) << std::strerror(r);
    return r == 0 ? pid : -1;
  }

  std::string db() const { return work_ + "/" + db_name_; }
  std::string Path(const std::string& name) const { return work_ + "/" + name; }

  // Runs a command that must succeed silently (its output is returned).
  std::string Ok(const std::vector<std::string>& args, const std::string& input = "") {
    const Result r = Run(args, input);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
    return r.out;
  }

  // Runs the steps in order.
  void RunSteps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(::testing::PrintToString(step.args));
      const Result r = Run(step.args, step.input);
      EXPECT_EQ(r.status, step.status) << r.err;
      EXPECT_THAT(r.out, step.out);
      EXPECT_THAT(r.err, step.err);
    }
  }

  std::string dir_, work_, tmp_;
  std::string db_name_ = "db";
  std::string program_ = VELKCTL_PATH;
  std::vector<std::string> env_;  // NAME=VALUE of velkctl's environment beyond TMPDIR and HOME
  int runs_ = 0;
};

std::string Info(uint32_t data_size, uint32_t type, const std::string& checksum, uint32_t flags,
                 const std::string& flag_names, int records) {
  const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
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

const std::string kZeroSum(32, '0');

// ---- the commands through the module -----------------------------------------

TEST_F(VelkctlTest, CreatePutGetListInfoDelRoundTrip) {
  const std::vector<Step> steps = {
      {{"create", "{db}", "--data-size", "4", "--type", "7"}, 0, IsEmpty(), IsEmpty()},
      {{"create", "{db}", "--data-size", "4"},
       1,
       IsEmpty(),
       Eq("velkctl: create: " + db() + " exists\n")},
      {{"info", "{db}"}, 0, Eq(Info(4, 7, kZeroSum, 0, "", 0)), IsEmpty()},
      {{"list", "{db}"}, 0, IsEmpty(), IsEmpty()},
      {{"--day", "100", "put", "{db}", "1", "a1b2"}, 0, IsEmpty(), IsEmpty()},
      {{"--day", "101", "put", "{db}", "0x10", "FFffFFff"}, 0, IsEmpty(), IsEmpty()},
      {{"--day", "102", "put", "{db}", "18446744073709551615", "01"}, 0, IsEmpty(), IsEmpty()},
      {{"--day", "103", "put", "{db}", "0x100000000", ""}, 0, IsEmpty(), IsEmpty()},
      {{"get", "{db}", "1"}, 0, Eq("a1b20000\n"), IsEmpty()},
      {{"get", "{db}", "0x0000000000000001"}, 0, Eq("a1b20000\n"), IsEmpty()},
      {{"get", "{db}", "2"},
       1,
       IsEmpty(),
       Eq("velkctl: GetRecord failed: errRECORD_NOT_FOUND (0x8000004C)\n")},
      // Ascending unsigned order, high word first.
      {{"list", "{db}"},
       0,
       Eq("0000000000000001 a1b20000\n"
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
       Eq("velkctl: DeleteRecord failed: errRECORD_NOT_FOUND (0x8000004C)\n")},
      {{"info", "{db}"}, 0, Eq(Info(4, 7, kZeroSum, 0, "", 3)), IsEmpty()},
      // The file as stored, with each record's LastAccessDay.
      {{"dump", "{db}"},
       0,
       Eq("0000000000000001 01020000 104\n"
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
       AllOf(StartsWith("0000000000000001 1100000000000000 "),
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
                "velkctl: InitNew failed: errGENERIC_FAILURE (0x80000040)\n"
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
  Ok({"--day", "160", "--max-age", "30", "--flags", "compact", "put", "{db}", "3", "03"});
  EXPECT_EQ(Ok({"dump", "{db}"}), "0000000000000002 02 130\n0000000000000003 03 160\n");
}

// The contract's line of the failed method comes first; when the user can do
// something about it, a line that says what follows.
TEST_F(VelkctlTest, LoadFailuresAreReportedWithTheMethodsCodeAndAHint) {
  WriteFile(db(), std::string(200, 'x'));
  WriteFile(Path("short"), "VELK");
  WriteFile(Path("text"), "KEY DATA\n");
  std::filesystem::create_directory(Path("dir"));
  const std::string bad_signature = "velkctl: Load failed: errBAD_SIGNATURE (0x8000004A)\n";
  const std::string load_failed = "velkctl: Load failed: errGENERIC_FAILURE (0x80000040)\n";
  const std::string not_database = "velkctl: " + db() + " is not a Velk Ledger database\n";
  const std::string missing =
      "velkctl: missing: no such file; create it with: velkctl create missing --data-size N\n";
  const std::vector<Step> steps = {
      {{"list", "{db}"}, 1, IsEmpty(), Eq(bad_signature + not_database)},
      {{"get", "{db}", "1"}, 1, IsEmpty(), Eq(bad_signature + not_database)},
      {{"put", "{db}", "1", "00"}, 1, IsEmpty(), Eq(bad_signature + not_database)},
      {{"--json", "info", "{db}"}, 1, IsEmpty(), Eq(bad_signature + not_database)},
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
       StartsWith("velkctl: LoadModule failed: errNOT_FOUND (0x80000047)\n")},
      // A shared object without the metadata section is not loaded.
      {{"--module", VELKCTL_PATH, "list", "{db}"},
       1,
       IsEmpty(),
       AllOf(StartsWith("velkctl: LoadModule failed: errMODULE_NOT_VALID (0x800000CB)\n"),
             HasSubstr("no tavrin_metadata section"))},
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
      {{"put", "{db}", "1"}, "velkctl: put takes 3 operands, not 2\n", of("put", " FILE KEY DATA")},
      {{"list"}, "velkctl: list takes 1 operand, not 0\n", of("list", " FILE")},
      {{"demo", "{db}"}, "velkctl: demo takes 0 operands, not 1\n", of("demo", "")},
      {{"get", "{db}", "seven"},
       "velkctl: KEY must be an unsigned 64-bit number, decimal or 0x hexadecimal: seven\n",
       of("get", " FILE KEY")},
      {{"get", "{db}", "0x"}, "velkctl: KEY must be", of("get", " FILE KEY")},
      {{"get", "{db}", "-1"}, "velkctl: unknown option -1\n", of("get", " FILE KEY")},
      {{"get", "{db}", "18446744073709551616"}, "velkctl: KEY must be", of("get", " FILE KEY")},
      {{"get", "{db}", "0x10000000000000000"}, "velkctl: KEY must be", of("get", " FILE KEY")},
      {{"--flags", "checksum,bogus", "list", "{db}"},
       "velkctl: --flags: not a list of flags",
       of("list", " FILE")},
      {{"--flags", "", "list", "{db}"},
       "velkctl: --flags: not a list of flags",
       of("list", " FILE")},
      {{"--day", "4294967296", "list", "{db}"},
       "velkctl: --day: not a 32-bit number",
       of("list", " FILE")},
      {{"list", "{db}", "--trace"}, "velkctl: --trace needs a value\n", of("list", " FILE")},
      {{"--bogus", "list", "{db}"}, "velkctl: unknown option --bogus\n", of("list", " FILE")},
      {{"list", "{db}", "--data-size", "4"},
       "velkctl: --data-size, --type and --size are options of create\n",
       of("list", " FILE")},
      {{"create", "{db}2"},
       "velkctl: create needs --data-size N\n",
       of("create", " FILE --data-size N [--type N] [--size BYTES]")},
      {{"--json", "put", "{db}", "1", "00"},
       "velkctl: --json is an option of info, list and dump\n",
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
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadFile(db()), before) << "wrong usage changes nothing";
  EXPECT_FALSE(std::filesystem::exists(db() + "2"));
}

// Names that a shell or an option parser could take for something else are
// plain paths.
TEST_F(VelkctlTest, OddPathsArePlainPaths) {
  for (const std::string name : {"with space", "quote'\"s", "-x", "--y", "semi;colon", "*"}) {
    SCOPED_TRACE(name);
    db_name_ = name;
    Ok({"create", "--data-size", "1", "--", name});
    Ok({"put", "--", name, "1", "5a"});
    if (name[0] == '-') {
      Ok({"put", "./" + name, "2", "5b"});
    } else {
      Ok({"put", name, "2", "5b"});
    }
    EXPECT_EQ(Ok({"list", "{db}"}), "0000000000000001 5a\n0000000000000002 5b\n");
    EXPECT_EQ(Ok({"verify", "{db}"}), "ok\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(db()));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_), {}), 6)
      << "no other file was made";
}

TEST_F(VelkctlTest, ImportAppliesEachLine) {
  Ok({"create", "{db}", "--data-size", "2", "--flags", "checksum"});
  Ok({"import", "{db}"}, "1 aa\n  0x2\tbbcc  \n\n# a comment\n3 cc\r\n0xFFFFFFFFFFFFFFFF 01\n");
  EXPECT_EQ(Ok({"list", "{db}"}),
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
      {"4 dd\nfive ee\n", "velkctl: import: line 2: KEY must be an unsigned 64-bit number: five\n"},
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
  ASSERT_EQ(write(writer, "2 bb\n", 5), 5);
  close(writer);
  int status = 0;
  ASSERT_EQ(waitpid(importer, &status, 0), importer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir_ + "/import.err");
  EXPECT_EQ(Ok({"list", "{db}"}), "0000000000000001 aa\n0000000000000002 bb\n");
}

// Several processes putting into one file at once share its image (or read
// each other's saves): no record is lost.
TEST_F(VelkctlTest, ConcurrentPutsLoseNoRecord) {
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
    pids.push_back(Spawn({"import", db()}, dir_ + "/" + tag + ".in", dir_ + "/" + tag + ".out",
                         dir_ + "/" + tag + ".err"));
    pids.push_back(Spawn({"put", db(), std::to_string(9000 + w), "ff"}, dir_ + "/" + tag + ".in",
                         dir_ + "/" + tag + ".pout", dir_ + "/" + tag + ".perr"));
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream listed(Ok({"list", "{db}"}));
  int lines = 0;
  for (std::string line; std::getline(listed, line);) ++lines;
  EXPECT_EQ(lines, kWriters * (kEach + 1));
  EXPECT_EQ(Ok({"verify", "{db}"}), "ok\n");
}

TEST_F(VelkctlTest, EvictionTellsHowManyRecordsWereOffered) {
  // Two records fill the one cluster that the size limit allows.
  const std::string page = std::to_string(sysconf(_SC_PAGESIZE));
  const std::string data_size = std::to_string((sysconf(_SC_PAGESIZE) - 4) / 2 - 16);
  Ok({"create", "{db}", "--data-size", data_size});
  Ok({"--max-size", page, "put", "{db}", "1", "01"});
  Ok({"--max-size", page, "put", "{db}", "2", "02"});
  const Result r = Run({"--max-size", page, "put", "{db}", "3", "03"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "velkctl: eviction: 2 records offered\n");
  EXPECT_THAT(Ok({"list", "{db}"}), HasSubstr("0000000000000003 03"));
}

TEST_F(VelkctlTest, TraceGoesToStandardError) {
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
  void Make(const std::string& flags) {
    Ok({"create", "{db}", "--data-size", "4", "--flags", flags});
    Ok({"--day", "77", "import", "{db}"}, "0x0000000100000002 a1a2a3a4\n0x0000000300000004 b1b2\n");
    file_ = ReadFile(db());
  }
  std::string file_;
};

TEST_F(OfflineTest, DumpShowsThePlainRecordsInFileOrder) {
  for (const char* flags : {"0", "checksum", "scramble", "checksum,scramble"}) {
    SCOPED_TRACE(flags);
    std::filesystem::remove(db());
    Make(flags);
    EXPECT_EQ(Ok({"dump", "{db}"}), "0000000100000002 a1a2a3a4 77\n0000000300000004 b1b20000 77\n");
    EXPECT_EQ(Ok({"verify", "{db}"}), "ok\n");
  }
  // Scrambled with a checksum, no plain byte of the records is left.
  EXPECT_EQ(file_.find("\xa1\xa2\xa3\xa4"), std::string::npos);
}

struct Damage {
  const char* name;
  const char* flags;
  std::function<void(std::string*)> apply;
  const char* verify;  // verify's first line
  bool dump_reads;     // the damage leaves the file readable for dump
};

using D = std::string*;
const Damage kDamages[] = {
    {"data_byte", "checksum", [](D f) { (*f)[84 + 9] ^= 1; }, "checksum mismatch: file has ", true},
    {"day_byte", "checksum,scramble", [](D f) { (*f)[84 + 12] ^= 1; }, "checksum mismatch", true},
    {"checksum_byte", "checksum", [](D f) { (*f)[8] ^= 1; }, "checksum mismatch", true},
    {"signature", "0", [](D f) { (*f)[0] = 'W'; }, "bad signature", false},
    {"version", "0", [](D f) { (*f)[6] = 2; }, "version 0x00020000 not supported", false},
    {"record_id_size", "0", [](D f) { (*f)[56] = 16; }, "RecordIDSize 16 not supported", false},
    {"cluster_mask", "0", [](D f) { (*f)[31] = 0x80; }, "ClusterMask 0x80000000 with ClusterBits 0",
     false},
    {"records_per_cluster", "0", [](D f) { (*f)[68] ^= 1; }, "RecordsPerCluster", false},
    {"header_only", "0", [](D f) { f->resize(80); },
     "file ends before the record count of cluster 0", false},
    {"shorter_than_header", "0", [](D f) { f->resize(79); }, "shorter than a header: 79 bytes",
     false},
    {"cut_record", "checksum", [](D f) { f->resize(f->size() - 3); },
     "file ends inside record 1 of cluster 0", false},
    {"count_too_big", "0",
     [](D f) {
       (*f)[80] = 0;
       (*f)[81] = 0x10;
     },
     "cluster 0 holds 4096 records, more than RecordsPerCluster", false},
    {"count_smaller", "0", [](D f) { (*f)[80] = 1; }, "16 bytes after the last cluster", true},
    {"trailing", "0", [](D f) { f->append("junk"); }, "4 bytes after the last cluster", true},
    {"larger_than_database", "0",
     [](D f) { f->append(3 * static_cast<size_t>(sysconf(_SC_PAGESIZE)), '\0'); }, "file of ",
     false},
    {"order", "0",
     [](D f) {
       // The second record's key below the first one's.
       (*f)[84 + 16 + 4] = 0;
     },
     "cluster 0: record 1 (0000000000000004) not above the one before", true},
};

class DamageTest : public OfflineTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamageTest, VerifyNamesTheFirstProblem) {
  const Damage& d = GetParam();
  Make(d.flags);
  ASSERT_EQ(Ok({"verify", "{db}"}), "ok\n");
  std::string damaged = file_;
  d.apply(&damaged);
  WriteFile(db(), damaged);
  const Result r = Run({"verify", "{db}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, AllOf(StartsWith(d.verify), EndsWith("\n")));
  EXPECT_EQ(r.err, "");
  const Result dump = Run({"dump", "{db}"});
  if (d.dump_reads) {
    EXPECT_EQ(dump.status, 0) << dump.err;
  } else {
    EXPECT_EQ(dump.status, 1);
    EXPECT_EQ(dump.out, "");
    EXPECT_THAT(dump.err, StartsWith("velkctl: dump: " + db() + ": " + d.verify));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VelkctlTest, VerifyOfWhatIsNoDatabaseFile) {
  std::filesystem::create_directory(Path("dir"));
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
  enum Kind { kLiteral, kNumber, kString, kArray, kObject } kind = kLiteral;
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
  explicit JsonReader(const std::string& in) : in_(in) {}
  bool Document(Json* out) {
    Space();
    if (!Value(out, 0)) return false;
    Space();
    return at_ == in_.size();
  }

 private:
  bool More() const { return at_ < in_.size(); }
  void Space() {
    while (More() && (in_[at_] == ' ' || in_[at_] == '\t' || in_[at_] == '\n' || in_[at_] == '\r'))
      ++at_;
  }
  bool Eat(char c) {
    if (!More() || in_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool Digits() {
    const size_t start = at_;
    while (More() && std::isdigit(static_cast<unsigned char>(in_[at_]))) ++at_;
    return at_ > start;
  }
  bool Value(Json* out, int depth) {
    if (depth > 32 || !More()) return false;
    if (in_[at_] == '{' || in_[at_] == '[') return Container(out, depth);
    if (in_[at_] == '"') {
      out->kind = Json::kString;
      return String(&out->text);
    }
    for (const std::string literal : {"true", "false", "null"}) {
      if (in_.compare(at_, literal.size(), literal) == 0) {
        out->text = literal;
        at_ += literal.size();
        return true;
      }
    }
    const size_t start = at_;
    Eat('-');
    if (!Eat('0') && !Digits()) return false;
    if (Eat('.') && !Digits()) return false;
    if ((Eat('e') || Eat('E')) && !((Eat('+') || Eat('-') || true) && Digits())) return false;
    out->kind = Json::kNumber;
    out->text = in_.substr(start, at_ - start);
    return true;
  }
  bool Container(Json* out, int depth) {
    const bool object = in_[at_++] == '{';
    out->kind = object ? Json::kObject : Json::kArray;
    Space();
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
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (!More()) return false;
      const char e = in_[at_++];
      static const std::string kEscapes = "\"\\/bfnrt", kValues = "\"\\/\b\f\n\r\t";
      if (const size_t i = kEscapes.find(e); i != std::string::npos) {
        *out += kValues[i];
      } else if (e == 'u' && at_ + 4 <= in_.size() &&
                 std::all_of(in_.begin() + at_, in_.begin() + at_ + 4,
                             [](char h) { return std::isxdigit(static_cast<unsigned char>(h)); })) {
        const unsigned code = std::stoul(in_.substr(at_, 4), nullptr, 16);
        *out += code < 0x80 ? static_cast<char>(code) : '?';
        at_ += 4;
      } else {
        return false;
      }
    }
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
  return JsonReader(document).Document(&v) ? Compact(v) : "not one JSON document: " + document;
}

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
      for (const std::string& line : split(Ok({command, "{db}"}), '\n')) {
        const std::vector<std::string> f = split(line, ' ');
        ASSERT_EQ(f.size(), command == "list" ? 2u : 3u) << line;
        expected += (expected.empty() ? "{" : ",{") + std::string("\"key\":\"") + f[0] +
                    "\",\"data\":\"" + f[1] + "\"" + (f.size() == 3 ? ",\"day\":" + f[2] : "") +
                    "}";
      }
      EXPECT_EQ(CompactDocument(Ok({"--json", command, "{db}"})), "[" + expected + "]");
    }
    // Numbers in JSON where the lines have decimal or 0x hex; flag names
    // are not repeated.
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
      expected += (expected.empty() ? "{\"" : ",\"") + name + "\":" + value;
    }
    EXPECT_EQ(CompactDocument(Ok({"info", "--json", "{db}"})), expected + "}");
  }
  EXPECT_THAT(CompactDocument(Ok({"--json", "list", "{db}"})),
              HasSubstr(",{\"key\":\"FFFFFFFFFFFFFFFF\",\"data\":\"010000\"}]"));
  EXPECT_THAT(CompactDocument(Ok({"--json", "dump", "{db}"})),
              HasSubstr("{\"key\":\"0000000100000000\",\"data\":\"ffffff\",\"day\":77}"));
  EXPECT_THAT(
      CompactDocument(Ok({"--json", "info", "{db}"})),
      AllOf(StartsWith("{\"Signature\":\"VELK\",\"Version\":65536,\"CheckSum\":\""),
            HasSubstr(",\"DatabaseType\":5,"), EndsWith(",\"FileFlags\":3,\"Records\":3}")));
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
    {"get", {"--day", "--module"}, {"--json", "--size"}},
    {"del", {"--flags", "--module"}, {"--json"}},
    {"list", {"--json", "--module"}, {"--data-size"}},
    {"info", {"--json", "--max-size"}, {"--type"}},
    {"verify", {}, {"--json", "--module", "--flags"}},
    {"dump", {"--json"}, {"--module", "--day"}},
    {"import", {"--flags", "--day", "--module"}, {"--json"}},
    {"demo", {"--module", "--trace"}, {"--flags", "--json"}},
};

const char* const kOptionNames[] = {"--flags", "--max-size", "--max-age", "--day",
                                    "--trace", "--module",   "--json",    "--data-size",
                                    "--type",  "--size",     "--help"};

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
    for (const std::string& option : c.options) {
      EXPECT_THAT(help.out, HasSubstr("\n  " + option + " "));
    }
    for (const std::string& option : c.others) {
      EXPECT_THAT(help.out, Not(HasSubstr("\n  " + option + " ")));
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
  EXPECT_EQ(ran, 10);
  EXPECT_EQ(Ok({"list", "ledger.velk"}), "0000000000000001 aa00" + std::string(28, '0') +
                                             "\n0000000000000002 bbcc" + std::string(28, '0') +
                                             "\n");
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
              AllOf(HasSubstr(".B 0"), HasSubstr(".B 1"), HasSubstr(".B 2")));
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
  EXPECT_THAT(r.err, AllOf(StartsWith("velkctl: LoadModule failed: errMODULE_NOT_VALID"),
                           HasSubstr("velkctl: " + module.string() + ": ")));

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
  EXPECT_THAT(r.out, AllOf(HasSubstr("Clients: 2"), HasSubstr("by splits"),
                           HasSubstr("eviction messages"), HasSubstr("6. Verify offline"),
                           HasSubstr("9. Verify offline: ok"), EndsWith("removed.\n")));
  EXPECT_THAT(r.out, Not(HasSubstr("mismatch")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "the tour leaves nothing in TMPDIR";
}

}  // namespace
