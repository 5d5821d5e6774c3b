#include "report_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "command_parts.h"
#include "dbfile.h"
#include "format/layout.h"
#include "json.h"
#include "session.h"

namespace velkctl {
namespace {

// A process that holds a live image: the kernel's word for it.
struct Holder {
  long pid = 0;
  int attachments = 0;  // the region's file locks it holds, one per attachment
  std::string started;  // "YYYY-MM-DD HH:MM:SS" UTC, "" when gone
  std::string command;  // its command line, arguments separated by blanks
};

std::string ReadSmallFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
  close(fd);
  return text;
}

// The processes holding the file `image` (a region's published name): every
// holder keeps a shared lock on it, which the kernel lists in /proc/locks
// with the holder's pid, and drops when the holder dies.
std::vector<Holder> HoldersOf(const std::string& image) {
  std::vector<Holder> out;
  struct stat st;
  if (stat(image.c_str(), &st) != 0) return out;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::istringstream locks(ReadSmallFile("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "1: FLOCK ADVISORY READ <pid> <maj:min:ino> 0 EOF", or "1: -> ..." for a waiter.
    if (w.size() < 6 || w[1] == "->" || w[5] != id) continue;
    const long pid = std::strtol(w[4].c_str(), nullptr, 10);
    if (pid <= 0) continue;
    auto it = std::find_if(out.begin(), out.end(), [pid](const Holder& h) { return h.pid == pid; });
    if (it == out.end()) {
      out.push_back({pid, 0, "", ""});
      it = out.end() - 1;
    }
    ++it->attachments;
  }
  // Start times: ticks after boot (field 22 of stat, after the command's
  // parentheses), from the boot time of /proc/stat.
  long long boot = 0;
  std::istringstream stat_lines(ReadSmallFile("/proc/stat"));
  for (std::string line; std::getline(stat_lines, line);) {
    if (line.rfind("btime ", 0) == 0) boot = std::atoll(line.c_str() + 6);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  for (Holder& h : out) {
    const std::string proc = "/proc/" + std::to_string(h.pid);
    const std::string stat_text = ReadSmallFile(proc + "/stat");
    const size_t paren = stat_text.rfind(')');
    if (paren != std::string::npos && ticks > 0 && boot > 0) {
      std::istringstream fields(stat_text.substr(paren + 2));
      std::string field;
      for (int i = 3; i <= 22 && fields >> field; ++i) {
      }
      const time_t started = static_cast<time_t>(boot + std::atoll(field.c_str()) / ticks);
      struct tm tm;
      char text[32];
      if (gmtime_r(&started, &tm) != nullptr && strftime(text, sizeof text, "%F %T", &tm) > 0) {
        h.started = text;
      }
    }
    std::string cmdline = ReadSmallFile(proc + "/cmdline");
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    h.command = cmdline;
  }
  return out;
}

// A small histogram: counts in buckets [from, to], with bars.
struct Bucket {
  std::string label;
  uint64_t from;
  uint64_t to;
  uint64_t count = 0;
};

std::string Bars(const std::vector<Bucket>& buckets, const char* unit) {
  uint64_t most = 1;
  for (const Bucket& b : buckets) most = std::max(most, b.count);
  std::string out;
  for (const Bucket& b : buckets) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-12s %10llu %s %s\n", b.label.c_str(),
                  static_cast<unsigned long long>(b.count), unit,
                  std::string(static_cast<size_t>((b.count * 40 + most - 1) / most), '#').c_str());
    out += line;
  }
  return out;
}

std::string BucketsJson(const std::vector<Bucket>& buckets, const char* unit) {
  std::string out = "[";
  for (size_t i = 0; i < buckets.size(); ++i) {
    out += std::string(i == 0 ? "" : ", ") + "{\"from\": " + std::to_string(buckets[i].from) +
           ", \"to\": " + std::to_string(buckets[i].to) + ", \"" + unit +
           "\": " + std::to_string(buckets[i].count) + "}";
  }
  return out + "]";
}

}  // namespace

int Holders(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  const std::string image = LiveImageFile(path);
  struct stat st;
  const bool live = !image.empty() && lstat(image.c_str(), &st) == 0;
  const std::vector<Holder> holders = live ? HoldersOf(image) : std::vector<Holder>{};
  tavrin::Host host;
  tavrin::Mutex lock(host, tavrin::kVelkLedgerMutexName);
  const tERROR taken = lock.Lock(0);
  const bool lock_free = taken >= 0;
  if (lock_free) lock.Release();
  if (inv.json) {
    std::printf("{\"file\": %s, \"live\": %s", JsonString(inv.file).c_str(),
                live ? "true" : "false");
    if (live) std::printf(", \"image\": %s", JsonString(image).c_str());
    std::printf(", \"holders\": [");
    for (size_t i = 0; i < holders.size(); ++i) {
      const Holder& h = holders[i];
      std::printf("%s{\"pid\": %ld, \"started\": %s, \"attachments\": %d, \"command\": %s}",
                  i == 0 ? "" : ", ", h.pid, JsonString(h.started).c_str(), h.attachments,
                  JsonString(h.command).c_str());
    }
    std::printf("], \"lock_held\": %s}\n", lock_free ? "false" : "true");
    return 0;
  }
  if (!live) {
    std::printf("%s: no live image: no process has it loaded\n", inv.file.c_str());
  } else {
    std::printf("%s: live image %s, %zu holding process%s\n", inv.file.c_str(), image.c_str(),
                holders.size(), holders.size() == 1 ? "" : "es");
    if (!holders.empty()) std::printf("PID      STARTED (UTC)        ATTACHMENTS  COMMAND\n");
    for (const Holder& h : holders) {
      std::printf("%-8ld %-20s %-12d %s\n", h.pid, h.started.empty() ? "-" : h.started.c_str(),
                  h.attachments, h.command.c_str());
    }
  }
  std::printf("database lock: %s\n", lock_free ? "free" : "held by another call");
  return 0;
}

int Stats(const Invocation& inv) {
  DatabaseFile f;
  if (const std::string problem = ReadDatabaseFile(inv.file, &f); !problem.empty()) {
    Fail("stats: " + inv.file + ": " + problem);
    Hint(inv.file, DatabasePath(inv.file), false);
    return 1;
  }
  const velk::DatabaseHeader& h = f.header;
  const uint32_t today = inv.day ? *inv.day : static_cast<uint32_t>(std::time(nullptr) / 86400);
  const uint32_t max_age = inv.max_age ? *inv.max_age : tavrin::kDefaultMaxAgeDays;

  // Fill: records per cluster, in fifths of the capacity.
  std::vector<uint32_t> fill(h.ClusterCount, 0);
  for (const DatabaseFile::Ref& r : f.records) ++fill[r.cluster];
  std::vector<uint32_t> sorted = fill;
  std::sort(sorted.begin(), sorted.end());
  const uint32_t per = h.RecordsPerCluster;
  std::vector<Bucket> fill_buckets = {{"empty", 0, 0}};
  for (uint32_t k = 0; k < 5; ++k) {
    const uint64_t from = k == 0 ? 1 : per * k / 5 + 1;
    const uint64_t to = k == 4 ? per - 1 : per * (k + 1) / 5;
    if (from > to) continue;
    fill_buckets.push_back({std::to_string(from) + "-" + std::to_string(to), from, to});
  }
  fill_buckets.push_back({"full " + std::to_string(per), per, per});
  for (uint32_t n : fill) {
    for (Bucket& b : fill_buckets) {
      if (n >= b.from && n <= b.to) {
        ++b.count;
        break;
      }
    }
  }

  // Ages: today minus LastAccessDay, modulo 2^32 as compaction counts them;
  // a day after today is an age of more than 2^31 days.
  std::vector<Bucket> ages = {{"0", 0, 0},
                              {"1-7", 1, 7},
                              {"8-30", 8, 30},
                              {"31-90", 31, 90},
                              {"91-365", 91, 365},
                              {"366-3650", 366, 3650},
                              {">3650", 3651, 0x7FFFFFFF},
                              {"future", 0x80000000, 0xFFFFFFFF}};
  uint64_t removable = 0;
  for (const DatabaseFile::Ref& r : f.records) {
    const uint32_t day = velk::Load32(f.Record(r) + h.RecordIDSize + h.RecordDataSize);
    const uint32_t age = today - day;
    if (max_age != 0 && today != 0 && age > max_age) ++removable;
    for (Bucket& b : ages) {
      if (age >= b.from && age <= b.to) {
        ++b.count;
        break;
      }
    }
  }
  const uint32_t median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  const uint32_t least = sorted.empty() ? 0 : sorted.front();
  const uint32_t most = sorted.empty() ? 0 : sorted.back();
  if (inv.json) {
    std::printf(
        "{\n  \"records\": %zu,\n  \"clusters\": %u,\n  \"records_per_cluster\": %u,\n"
        "  \"fill\": {\"min\": %u, \"median\": %u, \"max\": %u, \"histogram\": %s},\n"
        "  \"day\": %u,\n  \"ages\": %s,\n  \"max_age\": %u,\n  \"compaction_removes\": %llu\n}\n",
        f.records.size(), h.ClusterCount, per, least, median, most,
        BucketsJson(fill_buckets, "clusters").c_str(), today, BucketsJson(ages, "records").c_str(),
        max_age, static_cast<unsigned long long>(removable));
    return 0;
  }
  std::printf("Records: %zu\nClusters: %u\nRecordsPerCluster: %u\n", f.records.size(),
              h.ClusterCount, per);
  std::printf("Fill: min %u, median %u, max %u records per cluster\n%s", least, median, most,
              Bars(fill_buckets, "clusters").c_str());
  std::printf("Ages in days before day %u (LastAccessDay):\n%s", today,
              Bars(ages, "records").c_str());
  std::printf("Compaction at --max-age %u would remove: %llu\n", max_age,
              static_cast<unsigned long long>(removable));
  return 0;
}

}  // namespace velkctl
