// velkctl demo: the guided tour of a fresh database.
//
// Everything happens in a new temporary directory, which is removed at the
// end: a small database is made, shared with a second velkctl process, filled
// until it grows by splits and then evicts at its limit, saved with checksum
// and scrambling, verified offline, loaded from the file by a fresh process
// and compacted by age with the host clock moved on. Each step is told in a
// few lines with its figures.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "dbfile.h"
#include "session.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger_interface.h"

namespace velkctl {
namespace {

constexpr uint32_t kDataSize = 16;
constexpr uint32_t kPage = 4096;
// The fill must overflow this: 15 days of 100 records, each with 16 data bytes and a 64-bit key,
// need at least 36000 bytes, and the limit is 32768.
constexpr uint32_t kLimit = 8 * kPage;  // the cluster area may grow to 8 clusters
constexpr int kFillDays = 15;
constexpr int kFillPerDay = 100;
constexpr uint32_t kMaxAgeDays = 30;
// Chosen against kMaxAgeDays so that compaction finds both kinds of record. The fill covers days 0
// to 14 and the clock ends at day 37: what was written on days 0 to 6 is then 31 to 37 days old,
// what was written on days 7 to 14 only 23 to 30.
constexpr uint32_t kDaysOn = 23;  // after the last day of the fill

using Clock = std::chrono::steady_clock;

// Counts in whole microseconds and divides as floating point, which keeps the fraction: 12345
// microseconds become "12.3 ms".
std::string Millis(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

// The temporary directory of the tour, removed with what it holds.
class TourDir {
 public:
  // Leaves `path_` empty when the directory cannot be made; Run tests for that. A relative TMPDIR
  // is passed over for /tmp, so the path is absolute and means the same to the child processes.
  TourDir() {
    const char* env = std::getenv("TMPDIR");
    std::string base = env != nullptr && env[0] == '/' ? env : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string pattern = base + "/velkctl-demo-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TourDir() {
    if (path_.empty()) return;
    // The overload with an error code does not report failures by throwing, which in a destructor
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Not copyable, because each copy would remove the same directory when destroyed.
  TourDir(const TourDir&) = delete;
  TourDir& operator=(const TourDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs this program again with `args`; its standard output is captured when
// `output` is given. Returns its exit status, or -1.
int RunSelf(const std::string& self, const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv_strings = {"velkctl"};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_strings.size() + 1);
  // The pointers lead into `argv_strings`, which must not change from here until the child is
  // spawned.
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    // Close-on-exec keeps both pipe ends out of the child's program. The copy that adddup2 makes
    // on standard output does not carry the flag, so it alone stays open there.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }
  // Text still buffered here would otherwise appear after the child's own output when both write
  // to the same pipe or file.
  std::fflush(stdout);
  pid_t pid = -1;
  // A bare name (no /proc to tell where this program is) is looked up on PATH.
  const bool bare = self.find('/') == std::string::npos;
  const int spawned = (bare ? posix_spawnp : posix_spawn)(&pid, self.c_str(), &actions, nullptr,
                                                          argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    // The parent's write end has to go before the loop: while it is open, read never reports end
    // of file and the loop would wait forever.
    close(pipe_fds[1]);
    if (spawned == 0) {
      char buffer[4096];
      ssize_t n;
      // Reads to the end before waitpid. In the other order, a child with more output than the
      // pipe holds would block on writing while this process waits for it to exit.
      while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        output->append(buffer, static_cast<size_t>(n));
      }
    }
    close(pipe_fds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of "Field: value" in `info` output.
std::string Field(const std::string& info, const std::string& name) {
  const std::string key = name + ": ";
  for (size_t at = 0; at < info.size();) {
    size_t end = info.find('\n', at);
    if (end == std::string::npos) end = info.size();
    if (info.compare(at, key.size(), key) == 0) {
      return info.substr(at + key.size(), end - at - key.size());
    }
    at = end + 1;
  }
  return "?";
}

// A reproducible stream of 64-bit keys.
uint64_t NextKey(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Pads with zeros to the record's data size and cuts longer text. Run prints such data as a C
// string, so text that is to be shown must stay below 16 characters; "from process 2" has 14 and
// leaves two zeros.
std::vector<uint8_t> TextData(const std::string& text) {
  std::vector<uint8_t> data(kDataSize, 0);
  std::memcpy(data.data(), text.data(), std::min<size_t>(text.size(), kDataSize));
  return data;
}

// Holds what the steps of Run share: the host, the module's path for the child processes and the
// eviction figures. The Invocation is kept by reference and must outlive the object.
class Tour {
 public:
  Tour(const Invocation& inv, std::string self) : inv_(inv), self_(std::move(self)) {}
  int Run();

 private:
  // Only negative results are failures; warnings such as warnRECORD_UPDATED pass as 0. Run's
  // pattern of returning any nonzero Step depends on ReportFailure giving a nonzero exit status.
  int Step(const char* what, tERROR r) { return r < 0 ? ReportFailure(what, r) : 0; }
  bool Header(tavrin::VelkLedger& db, velk::DatabaseHeader* h) {
    if (ReadLiveHeader(*host_, db.handle(), h)) return true;
    std::fprintf(stderr, "velkctl: demo: the database header cannot be read\n");
    return false;
  }
  // Hands every child the module and the day explicitly, so that it works with the same module as
  // this process and on the day the tour has reached, not on the real date.
  std::vector<std::string> ChildArgs(uint32_t day, std::vector<std::string> rest) const {
    std::vector<std::string> args = {"--module", module_, "--day", std::to_string(day)};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }

  const Invocation& inv_;
  const std::string self_;
  std::string module_;
  std::unique_ptr<tavrin::Host> host_;
  // `evictions_` counts messages and `offered_` the records in them; one message may offer
  // several.
  uint64_t evictions_ = 0;
  uint64_t offered_ = 0;
};

int Tour::Run() {
  // A reader that goes away (velkctl demo | head) must not end the tour
  // before it has cleaned up; the lost output is reported by the exit status.
  signal(SIGPIPE, SIG_IGN);
  const auto start = Clock::now();
  // Declared ahead of the database objects, so on every return they close before the directory is
  // removed. The host is a member and outlives them all.
  TourDir dir;
  if (dir.path().empty()) {
    std::fprintf(stderr, "velkctl: demo: cannot make a temporary directory: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const std::string path = DatabasePath(dir.path() + "/demo.velk");
  module_ = inv_.module.empty() ? DefaultModulePath() : inv_.module;

  tavrin::HostOptions options;
  options.trace_level = inv_.trace_level;
  host_ = std::make_unique<tavrin::Host>(options);
  // Whole days since the Unix epoch: 50 hours would give day 2. The clock is then moved only by
  // SetClockDay, so the ages in the tour do not depend on how long it runs.
  const uint32_t day0 =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::hours>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() /
                            24);
  host_->SetClockDay(day0);
  std::string why;
  if (const tERROR r = host_->LoadModule(module_, &why); r < 0) {
    ReportFailure("LoadModule", r);
    std::fprintf(stderr, "velkctl: %s: %s\n", module_.c_str(), why.c_str());
    return 1;
  }
  // Registered before any database exists, so no eviction goes uncounted. The lambda holds `this`,
  // which is sound because the host belongs to the Tour.
  host_->AddReceiver(tavrin::kEvictionMessageClass, tavrin::kEvictionMessageId,
                     [this](hOBJECT, tDWORD, tDWORD, void*, void*, tDWORD* size) -> tERROR {
                       ++evictions_;
                       // The message gives its size in bytes; dividing by the size of one ID, its
                       // data and its trailer turns that into records. A null size adds nothing.
                       offered_ += (size != nullptr ? *size : 0) /
                                   (velk::kRecordIDSize + kDataSize + velk::kRecordTrailerSize);
                       return errOK;
                     });

  std::printf("Velk Ledger tour in %s\n", dir.path().c_str());
  std::printf("  module %s\n", module_.c_str());
  std::printf("  host clock fixed at day %u\n\n", day0);

  uint64_t records_after_fill = 0;
  velk::DatabaseHeader h;
  {
    // This object stays open through step 6. The child processes of step 3 can join its image only
    // while it lives, and step 7 needs it gone so that the file is really loaded.
    auto db = std::make_unique<tavrin::VelkLedger>(*host_);
    if (int s = Step("CreateObject", db->status())) return s;
    if (int s = Step("SetMaxDatabaseSize", db->SetMaxDatabaseSize(kLimit))) return s;
    if (int s = Step("Complete", db->Complete())) return s;
    if (int s = Step("SetFileName", db->SetFileName(path))) return s;

    // 1. A database of one cluster.
    auto t = Clock::now();
    if (int s = Step("InitNew", db->InitNew(1, velk::kRecordIDSize, kDataSize, kPage))) return s;
    // The figures printed next are read back from the live header, not repeated from the
    // arguments.
    if (!Header(*db, &h)) return 1;
    std::printf(
        "1. InitNew: demo.velk with %u-byte records, %u cluster of %u bytes (%u records "
        "each), limit %u bytes (%s)\n",
        kDataSize, h.ClusterCount, h.ClusterSize, h.RecordsPerCluster, kLimit, Millis(t).c_str());

    // 2. A few records, read back.
    const char* const kWords[] = {"alpha", "bravo", "charlie", "delta"};
    for (uint64_t i = 0; i < 4; ++i) {
      if (int s = Step("UpdateRecord", db->UpdateRecord(i + 1, TextData(kWords[i]).data()))) {
        return s;
      }
    }
    std::vector<uint8_t> data(kDataSize);
    // Keys start at 1 and the words at index 0, so key 3 holds "charlie".
    if (int s = Step("GetRecord", db->GetRecord(uint64_t{3}, data.data()))) return s;
    std::printf(
        "2. UpdateRecord of keys 1 to 4; GetRecord(3) gives %s (\"%s\"); EnumRecords "
        "lists:\n",
        ToHex(data.data(), data.size()).c_str(), reinterpret_cast<const char*>(data.data()));
    for (uint32_t i = 0;; ++i) {
      uint64_t key = 0;
      const tERROR r = db->EnumRecords(i, &key, data.data());
      // The normal end of the list, tested before Step, which would report it as a failure.
      if (r == errRECORD_NOT_FOUND) break;
      if (int s = Step("EnumRecords", r)) return s;
      std::printf("     %016llX %s\n", static_cast<unsigned long long>(key),
                  ToHex(data.data(), data.size()).c_str());
    }

    // 3. A second process joins the image instead of reading the file.
    t = Clock::now();
    const std::string hello = ToHex(TextData("from process 2").data(), kDataSize);
    if (RunSelf(self_, ChildArgs(day0, {"put", path, "0xC0FFEE", hello}), nullptr) != 0) {
      std::fprintf(stderr, "velkctl: demo: the second process failed\n");
      return 1;
    }
    std::string info;
    if (RunSelf(self_, ChildArgs(day0, {"info", path}), &info) != 0) {
      std::fprintf(stderr, "velkctl: demo: the third process failed\n");
      return 1;
    }
    if (int s = Step("GetRecord", db->GetRecord(uint64_t{0xC0FFEE}, data.data()))) return s;
    std::printf(
        "3. Sharing: a second velkctl process loaded demo.velk, joined this process's "
        "image\n   and put key C0FFEE; a third one counted Clients: %s, Records: %s.\n"
        "   This process reads the new record without loading anything: \"%s\" (%s)\n",
        Field(info, "Clients").c_str(), Field(info, "Records").c_str(),
        reinterpret_cast<const char*>(data.data()), Millis(t).c_str());

    // 4. Fill past the limit: splits first, then evictions.
    t = Clock::now();
    // A fixed seed, so each run of the tour offers the same keys.
    uint64_t seed = 58006;
    uint64_t added = 0;
    // Saved now because `h` is read anew after the fill.
    const uint32_t clusters_before = h.ClusterCount;
    const int64_t before = CountRecords(*db);
    for (int d = 0; d < kFillDays; ++d) {
      // Moving the clock with each batch gives the records different days of last use, which the
      // compaction in step 8 relies on.
      host_->SetClockDay(day0 + static_cast<uint32_t>(d));
      for (int i = 0; i < kFillPerDay; ++i) {
        const uint64_t key = NextKey(&seed);
        const tERROR r = db->UpdateRecord(key, TextData("day " + std::to_string(d)).data());
        if (int s = Step("UpdateRecord", r)) return s;
        // An update of an existing key adds no record and must stay out of the sum below.
        if (r != warnRECORD_UPDATED) ++added;
      }
    }
    if (!Header(*db, &h)) return 1;
    // Discarded records are derived, not observed: those before the fill plus the new ones less
    // those remaining. With 5 before, 1500 added and 1100 left, that is 405.
    records_after_fill = static_cast<uint64_t>(CountRecords(*db));
    std::printf(
        "4. Filling: %llu new records over %d days. The image grew from %u to %u "
        "clusters by splits,\n   then at its limit %llu eviction messages offered the "
        "host %llu records and %llu were discarded;\n   %llu records remain (%s)\n",
        static_cast<unsigned long long>(added), kFillDays, clusters_before, h.ClusterCount,
        static_cast<unsigned long long>(evictions_), static_cast<unsigned long long>(offered_),
        static_cast<unsigned long long>(before + added - records_after_fill),
        static_cast<unsigned long long>(records_after_fill), Millis(t).c_str());

    // 5. Save with checksum and scrambling, and check the file offline.
    t = Clock::now();
    if (int s = Step("SetFlags", db->SetFlags(tavrin::DBF_CHECKSUM | tavrin::DBF_SCRAMBLE)))
      return s;
    if (int s = Step("Save", db->Save(path.c_str()))) return s;
    struct stat st {};
    stat(path.c_str(), &st);
    std::printf("5. Save with checksum,scramble: %lld bytes written (%s)\n",
                static_cast<long long>(st.st_size), Millis(t).c_str());
    t = Clock::now();
    const std::string problem = VerifyDatabaseFile(path);
    std::printf("6. Verify offline (unscrambled, checksum recomputed): %s (%s)\n",
                problem.empty() ? "ok" : problem.c_str(), Millis(t).c_str());
    if (!problem.empty()) return 1;
  }  // the last client closes: the image is gone, only the file remains

  // 7. A fresh process reads the file.
  auto t = Clock::now();
  std::string info;
  // The day of the last batch, day0 + 14, because the fill counts its days from 0.
  const uint32_t last_day = day0 + kFillDays - 1;
  if (RunSelf(self_, ChildArgs(last_day, {"info", path}), &info) != 0) {
    std::fprintf(stderr, "velkctl: demo: the fresh process failed\n");
    return 1;
  }
  std::printf(
      "7. Closed. A fresh process loads the file (unscrambles it, checks the sum): "
      "Records: %s,\n   ClusterCount: %s, FileFlags: %s (%s)\n",
      Field(info, "Records").c_str(), Field(info, "ClusterCount").c_str(),
      Field(info, "FileFlags").c_str(), Millis(t).c_str());

  // 8. Compaction by age.
  {
    t = Clock::now();
    auto db = std::make_unique<tavrin::VelkLedger>(*host_);
    if (int s = Step("CreateObject", db->status())) return s;
    if (int s = Step("SetMaxDatabaseSize", db->SetMaxDatabaseSize(kLimit))) return s;
    if (int s = Step("SetMaxAgeDays", db->SetMaxAgeDays(kMaxAgeDays))) return s;
    if (int s = Step("SetFlags", db->SetFlags(tavrin::DBF_CHECKSUM | tavrin::DBF_SCRAMBLE |
                                              tavrin::DBF_COMPACT_ON_SAVE))) {
      return s;
    }
    if (int s = Step("Complete", db->Complete())) return s;
    // Set before Load and Save, so that the age limit is measured from the later day.
    host_->SetClockDay(last_day + kDaysOn);
    if (int s = Step("Load", db->Load(path.c_str()))) return s;
    // Counted between Load and Save, since Save is what compacts; the difference from `kept` is
    // the number removed.
    const int64_t loaded = CountRecords(*db);
    if (int s = Step("Save", db->Save(path.c_str()))) return s;
    const int64_t kept = CountRecords(*db);
    std::printf(
        "8. The clock moves on %u days to day %u. With MaxAgeDays %u, Save with "
        "compact\n   removes the %lld records last used more than %u days ago; %lld "
        "remain (%s)\n",
        kDaysOn, last_day + kDaysOn, kMaxAgeDays, static_cast<long long>(loaded - kept),
        kMaxAgeDays, static_cast<long long>(kept), Millis(t).c_str());
  }
  // Checks the file that the compacting Save wrote, after the database object has closed.
  const std::string problem = VerifyDatabaseFile(path);
  std::printf("9. Verify offline: %s\n\n", problem.empty() ? "ok" : problem.c_str());
  if (!problem.empty()) return 1;
  std::printf("Done in %s; %s removed.\n", Millis(start).c_str(), dir.path().c_str());
  return 0;
}

}  // namespace

// The temporary Tour, and the host it owns, last until Run has returned.
int RunDemo(const Invocation& inv, const std::string& self) { return Tour(inv, self).Run(); }

}  // namespace velkctl
