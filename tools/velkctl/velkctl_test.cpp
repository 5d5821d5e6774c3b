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
      if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "HOME=", 5) != 0) {
        env_s.push_back(*e);
      }
    }
    env_s.push_back("TMPDIR=" + tmp_);
    env_s.push_back("HOME=" + dir_);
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
    const int r = posix_spawn(&pid, VELKCTL_PATH, &actions, nullptr, argv.data(), env.data());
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
      EXPECT_EQ(r.err, "velkctl: InitNew failed: errGENERIC_FAILURE (0x80000040)\n");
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

TEST_F(VelkctlTest, LoadFailuresAreReportedWithTheMethodsCode) {
  WriteFile(db(), std::string(200, 'x'));
  WriteFile(Path("short"), "VELK");
  const std::vector<Step> steps = {
      {{"list", "{db}"}, 1, IsEmpty(), Eq("velkctl: Load failed: errBAD_SIGNATURE (0x8000004A)\n")},
      {{"get", "{db}", "1"},
       1,
       IsEmpty(),
       Eq("velkctl: Load failed: errBAD_SIGNATURE (0x8000004A)\n")},
      {{"put", "{db}", "1", "00"},
       1,
       IsEmpty(),
       Eq("velkctl: Load failed: errBAD_SIGNATURE (0x8000004A)\n")},
      {{"info", "missing"},
       1,
       IsEmpty(),
       Eq("velkctl: Load failed: errGENERIC_FAILURE (0x80000040)\n")},
      {{"list", "short"},
       1,
       IsEmpty(),
       Eq("velkctl: Load failed: errGENERIC_FAILURE (0x80000040)\n")},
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
       Eq("velkctl: Load failed: errBAD_SIGNATURE (0x8000004A)\n")},
  };
  RunSteps(steps);
  EXPECT_EQ(ReadFile(db()), std::string(200, 'x')) << "a failed put writes nothing";
}

TEST_F(VelkctlTest, WrongUsageExitsWithTwo) {
  Ok({"create", "{db}", "--data-size", "2"});
  Ok({"put", "{db}", "7", "abcd"});
  const std::string before = ReadFile(db());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "velkctl: no command\n"},
      {{"frobnicate", "{db}"}, "velkctl: unknown command frobnicate\n"},
      {{"put", "{db}", "1"}, "velkctl: put takes 3 operands, not 2\n"},
      {{"list"}, "velkctl: list takes 1 operand, not 0\n"},
      {{"demo", "{db}"}, "velkctl: demo takes 0 operands, not 1\n"},
      {{"get", "{db}", "seven"}, "velkctl: KEY must be an unsigned 64-bit number"},
      {{"get", "{db}", "0x"}, "velkctl: KEY must be"},
      {{"get", "{db}", "-1"}, "velkctl: unknown option -1\n"},
      {{"get", "{db}", "18446744073709551616"}, "velkctl: KEY must be"},
      {{"get", "{db}", "0x10000000000000000"}, "velkctl: KEY must be"},
      {{"--flags", "checksum,bogus", "list", "{db}"}, "velkctl: --flags: not a list of flags"},
      {{"--flags", "", "list", "{db}"}, "velkctl: --flags: not a list of flags"},
      {{"--day", "4294967296", "list", "{db}"}, "velkctl: --day: not a 32-bit number"},
      {{"list", "{db}", "--trace"}, "velkctl: --trace needs a value\n"},
      {{"--bogus", "list", "{db}"}, "velkctl: unknown option --bogus\n"},
      {{"list", "{db}", "--data-size", "4"},
       "velkctl: --data-size, --type and --size are options of create\n"},
      {{"create", "{db}2"}, "velkctl: create needs --data-size N\n"},
      {{"put", "{db}", "1", "abc"}, "velkctl: DATA must have an even number of hex digits\n"},
      {{"put", "{db}", "1", "zz"}, "velkctl: DATA must be hex digits\n"},
      {{"put", "{db}", "1", "0x00"}, "velkctl: DATA must be hex digits\n"},
      {{"put", "{db}", "1", "001122"},
       "velkctl: DATA has 6 hex digits, more than 4 (twice RecordDataSize)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, StartsWith(c.message));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadFile(db()), before) << "wrong usage changes nothing";
  EXPECT_FALSE(std::filesystem::exists(db() + "2"));
  const Result help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("usage: velkctl"));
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
      {"4 dd\n\n5 eeffaa\n", "velkctl: import: line 3: DATA has 6 hex digits, more than 4"},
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
  // Offsets in the file.
  static constexpr size_t kCount = 80;
  static constexpr size_t kFirst = 84;  // first record: key, data, day
  static constexpr size_t kStored = 8 + 4 + 4;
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
