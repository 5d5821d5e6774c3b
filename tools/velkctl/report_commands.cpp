#include "report_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "command_parts.h"
#include "dbfile.h"
#include "format/layout.h"
#include "holders.h"
#include "json.h"
#include "session.h"

namespace velkctl {
namespace {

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
