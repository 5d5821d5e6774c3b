#include "file_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_parts.h"
#include "dbfile.h"
#include "format/checker.h"
#include "format/layout.h"
#include "holders.h"
#include "interrupt.h"
#include "json.h"
#include "session.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger_interface.h"

namespace velkctl {
namespace {

// The header's fields in header order: their text form and their JSON
// value (numbers, and strings for Signature and CheckSum).
struct HeaderField {
  const char* name;
  std::string text;
  std::string json;
};

std::vector<HeaderField> HeaderFields(const velk::DatabaseHeader& h) {
  std::string signature;
  for (char c : h.Signature) signature += (c >= 0x20 && c < 0x7F) ? c : '?';
  const auto hex32 = [](uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return std::string(text);
  };
  const auto number = [](const char* name, uint32_t v) {
    return HeaderField{name, std::to_string(v), std::to_string(v)};
  };
  const std::string checksum = ToHex(h.CheckSum, sizeof h.CheckSum);
  const std::string names = FlagNames(h.FileFlags);
  return {
      {"Signature", signature, JsonString(signature)},
      {"Version", hex32(h.Version), std::to_string(h.Version)},
      {"CheckSum", checksum, JsonString(checksum)},
      number("ClusterBits", h.ClusterBits),
      {"ClusterMask", hex32(h.ClusterMask), std::to_string(h.ClusterMask)},
      number("ClusterCount", h.ClusterCount),
      number("ClustersOffset", h.ClustersOffset),
      number("DatabaseSize", h.DatabaseSize),
      number("ClusterSize", h.ClusterSize),
      number("ClusterHeaderSize", h.ClusterHeaderSize),
      number("DatabaseType", h.DatabaseType),
      number("RecordIDSize", h.RecordIDSize),
      number("RecordDataSize", h.RecordDataSize),
      number("RecordSize", h.RecordSize),
      number("RecordsPerCluster", h.RecordsPerCluster),
      number("Clients", h.Clients),
      {"FileFlags", hex32(h.FileFlags) + (names.empty() ? "" : " (" + names + ")"),
       std::to_string(h.FileFlags)},
  };
}

// `live_clients`, the attachments to a live image that the kernel's locks
// show (-1: no live image, or unknown), follows Clients, which a holder
// killed before its close leaves counted until the module finds it gone.
void PrintInfo(const Invocation& inv, const velk::DatabaseHeader& h, int64_t live_clients,
               int64_t records) {
  std::vector<HeaderField> fields = HeaderFields(h);
  if (live_clients >= 0) {
    const auto clients = std::find_if(fields.begin(), fields.end(), [](const HeaderField& f) {
      return std::strcmp(f.name, "Clients") == 0;
    });
    fields.insert(clients + 1,
                  {"LiveClients", std::to_string(live_clients), std::to_string(live_clients)});
  }
  fields.push_back({"Records", std::to_string(records), std::to_string(records)});
  if (!inv.json) {
    for (const HeaderField& f : fields) std::printf("%s: %s\n", f.name, f.text.c_str());
    return;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    std::printf("%s  \"%s\": %s", i == 0 ? "{\n" : ",\n", SnakeCase(fields[i].name).c_str(),
                fields[i].json.c_str());
  }
  std::printf("\n}\n");
}

// verify --live: the image processes share (the one a load makes, when
// none exists), checked as the file's image is, from a snapshot.
std::string VerifyLive(const Invocation& inv, int* status) {
  Session s(inv);
  if ((*status = Open(&s, DatabasePath(inv.file))) != 0) return "";
  ImageMemory copy;
  if (!CopyLiveImage(s.host(), s.db().handle(), &copy)) {
    return "the live image cannot be copied (the lock is busy or memory is short)";
  }
  velk::ProblemText problem;
  return velk::VerifyImage(copy.data(), copy.size(), &problem) < 0 ? problem : "";
}

// The fewest ClusterBits at which no cluster of a database of `h`'s
// geometry would get more than RecordsPerCluster of the keys whose high
// words are `high` (a cluster is chosen by the top ClusterBits bits of a
// key's high word); 32 when none does.
uint32_t FewestClusterBits(const velk::DatabaseHeader* h, std::vector<uint32_t>* high) {
  std::sort(high->begin(), high->end());
  for (uint32_t bits = 0; bits <= 31; ++bits) {
    uint32_t most = 0;
    for (size_t i = 0, run = 0; i < high->size(); ++i) {
      const bool same =
          i > 0 && (bits == 0 || ((*high)[i] >> (32 - bits)) == ((*high)[i - 1] >> (32 - bits)));
      run = same ? run + 1 : 1;
      most = std::max<uint32_t>(most, static_cast<uint32_t>(run));
    }
    if (most <= h->RecordsPerCluster) return bits;
  }
  return 32;
}

}  // namespace

int Create(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Placeholder placeholder(path);
  if (const int e = placeholder.Make(); e != 0) {
    if (e == EEXIST) return Fail("create: " + inv.file + " exists");
    return Fail("create: " + inv.file + ": " + std::strerror(e));
  }
  Session s(inv);
  if (const int status = s.Open(); status != 0) return status;
  tERROR r = s.db().SetFileName(path);
  if (r < 0) return ReportFailure("SetFileName", r, inv.file);
  // The module would refuse it too, with no word of the limit.
  tDWORD limit = 0;
  if (s.db().GetMaxDatabaseSize(&limit) >= 0 && inv.size > limit) {
    return Fail("--size " + std::to_string(inv.size) + " is more than MaxDatabaseSize " +
                std::to_string(limit) + "; raise the limit with --max-size " +
                std::to_string(inv.size));
  }
  r = s.db().InitNew(inv.type, velk::kRecordIDSize, *inv.data_size, inv.size);
  if (r < 0) return ReportFailure("InitNew", r, inv.file);
  // A database whose clusters cannot hold a single record would refuse
  // every put: refuse it now, while nothing is saved.
  velk::DatabaseHeader header;
  if (s.Header(&header) && header.RecordsPerCluster == 0) {
    return Fail("create: a record of " + std::to_string(header.RecordSize) +
                " bytes does not fit a cluster of " + std::to_string(header.ClusterSize) +
                " bytes; --data-size may be at most " +
                std::to_string(header.ClusterSize - 4 - velk::kRecordIDSize - 8));
  }
  if (const int status = s.Save(path); status != 0) return status;
  placeholder.Keep();
  return 0;
}

int Info(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  // Without a live image, the file's header and count words are all info
  // needs; loading would read every record. A file that does not read so,
  // or that the module would refuse at this --max-size, goes the module's
  // way, which says what is wrong.
  velk::DatabaseHeader stored;
  uint64_t stored_records = 0;
  if (!inv.flags && !LiveImageExists(path) && CountStoredRecords(path, &stored, &stored_records) &&
      stored.DatabaseSize - stored.ClustersOffset <=
          (inv.max_size ? *inv.max_size : kAutoMaxSize)) {
    // The image a load would make counts this process as its one client.
    stored.Clients = 1;
    PrintInfo(inv, stored, -1, static_cast<int64_t>(stored_records));
    return 0;
  }
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  velk::DatabaseHeader h;
  if (!s.Header(&h)) return Fail("info: the database header cannot be read");
  const int64_t records = CountRecords(s.db());
  if (Interrupted() != 0) return Finish(&s, path, 1);
  if (records < 0) return ReportFailure("EnumRecords", static_cast<tERROR>(records), inv.file);
  // This process holds the image now: none found means the locks could
  // not be read.
  int64_t live_clients = 0;
  for (const Holder& holder : HoldersOf(LiveImageFile(path))) live_clients += holder.attachments;
  PrintInfo(inv, h, live_clients > 0 ? live_clients : -1, records);
  return Finish(&s, path, 0);
}

int Verify(const Invocation& inv) {
  std::string warning;
  int loaded = 0;
  const std::string problem =
      inv.live ? VerifyLive(inv, &loaded) : VerifyDatabaseFile(inv.file, &warning);
  if (loaded != 0) return loaded;  // reported
  if (inv.json) {
    NoteFailureTold();
    std::printf("{\"ok\": %s", problem.empty() ? "true" : "false");
    if (!problem.empty()) std::printf(", \"problem\": %s", JsonString(problem).c_str());
    PutJsonWarning(warning);
    std::printf("}\n");
  } else {
    std::printf("%s\n", problem.empty() ? "ok" : problem.c_str());
  }
  if (!warning.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "velkctl: verify: warning: %s: %s\n", inv.file.c_str(), warning.c_str());
  }
  // Judging the content is verify's answer; a file that is not there gets
  // the hint of every other command.
  if (!problem.empty() && access(inv.file.c_str(), F_OK) != 0 && errno == ENOENT) {
    std::fflush(stdout);
    Hint(inv.file, DatabasePath(inv.file), false);
  }
  return problem.empty() ? 0 : 1;
}

int Compact(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  tDWORD flags = 0;
  tERROR r = s.db().GetFlags(&flags);
  if (r < 0) return ReportFailure("GetFlags", r);
  const int64_t before = LiveRecordCount(s.host(), s.db().handle());
  if ((r = s.db().SetFlags(flags | tavrin::DBF_COMPACT_ON_SAVE)) < 0) {
    return ReportFailure("SetFlags", r);
  }
  if (const int status = s.Save(path); status != 0) return status;
  const int64_t removed = s.compacted();
  if ((flags & tavrin::DBF_COMPACT_ON_SAVE) == 0) {
    if ((r = s.db().SetFlags(flags)) < 0) return ReportFailure("SetFlags", r);
    if (const int status = s.Save(path); status != 0) return status;
  }
  tDWORD age = 0;
  s.db().GetMaxAgeDays(&age);
  const int64_t future = s.compacted_future();
  std::printf("compact: %lld of %lld records removed, last used more than %u days before day %u",
              static_cast<long long>(removed), static_cast<long long>(before), age, s.Today());
  if (future > 0) {
    std::printf(" (%lld of them with a LastAccessDay after day %u: a clock set back?)",
                static_cast<long long>(future), s.Today());
  }
  std::printf("\n");
  return 0;
}

int Convert(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  // Saved even in the form it has: convert says "write FILE as --flags".
  return s.Summary(s.Save(path));
}

int Rebuild(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  ImageMemory copy;
  if (!CopyLiveImage(s.host(), s.db().handle(), &copy)) {
    return Fail("rebuild: " + inv.file +
                ": the image cannot be copied (the lock is busy or "
                "memory is short)");
  }
  const auto* h = reinterpret_cast<velk::DatabaseHeader*>(copy.data());
  if (h->Clients > 1) {
    return Fail("rebuild: " + inv.file + " is loaded by " + std::to_string(h->Clients - 1) +
                " other process(es), which would save its old form over the new file; rebuild "
                "it when they are done");
  }
  tDWORD flags = 0;
  tERROR r = s.db().GetFlags(&flags);
  if (r < 0) return ReportFailure("GetFlags", r, inv.file);
  // Neither image may save itself at its close: the old one would undo
  // the rebuild, the new one is saved below.
  if ((r = s.db().SetFlags(flags & ~tavrin::DBF_SAVE_ON_CLOSE)) < 0) {
    return ReportFailure("SetFlags", r, inv.file);
  }
  struct Kept {
    uint64_t key;
    uint32_t cluster;
    uint32_t index;
  };
  std::vector<uint32_t> high;
  std::vector<Kept> records;
  auto* image = reinterpret_cast<velk::DatabaseHeader*>(copy.data());
  for (uint32_t c = 0; c < h->ClusterCount; ++c) {
    uint8_t* cluster = velk::ClusterAt(image, c);
    const uint32_t count = std::min(velk::RecordsInCluster(cluster), h->RecordsPerCluster);
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t key = velk::KeyOf(velk::RecordAt(image, cluster, i));
      high.push_back(static_cast<uint32_t>(key >> 32));
      records.push_back({key, c, i});
    }
  }
  const uint32_t bits = FewestClusterBits(h, &high);
  const uint64_t size = uint64_t{h->ClusterSize} << bits;
  if (bits > 31 || size > 0x80000000ull) {
    return Fail("rebuild: " + inv.file + ": no geometry holds its records");
  }

  const std::string fresh_path = path + ".rebuild-" + std::to_string(getpid());
  Placeholder placeholder(fresh_path);
  if (const int e = placeholder.Make(); e != 0) {
    return Fail("rebuild: " + fresh_path + ": " + std::strerror(e));
  }
  tavrin::VelkLedger fresh(s.host());
  tDWORD max_size = 0;
  tDWORD max_age = 0;
  s.db().GetMaxDatabaseSize(&max_size);
  s.db().GetMaxAgeDays(&max_age);
  if ((r = fresh.status()) < 0 || (r = fresh.SetMaxDatabaseSize(max_size)) < 0 ||
      (r = fresh.SetMaxAgeDays(max_age)) < 0 ||
      (r = fresh.SetFlags(flags & ~tavrin::DBF_SAVE_ON_CLOSE)) < 0 || (r = fresh.Complete()) < 0 ||
      (r = fresh.SetFileName(fresh_path)) < 0 ||
      (r = fresh.InitNew(h->DatabaseType, velk::kRecordIDSize, h->RecordDataSize,
                         static_cast<tDWORD>(size))) < 0) {
    return ReportFailure("InitNew", r, fresh_path);
  }
  for (const Kept& k : records) {
    if (Interrupted() != 0) return 1;  // FILE as it was; the placeholder goes
    const uint8_t* record = velk::RecordAt(image, velk::ClusterAt(image, k.cluster), k.index);
    s.SetDayOf(fresh.handle(), velk::GetLastAccessDay(h, record));
    r = fresh.UpdateRecord(k.key, record + h->RecordIDSize);
    if (r < 0) return ReportFailure("UpdateRecord", r, fresh_path, &k.key);
  }
  // Save writes the object's Flags as FileFlags: the file's own again.
  if ((r = fresh.SetFlags(flags)) < 0) return ReportFailure("SetFlags", r, fresh_path);
  s.ClockAsGiven();
  if ((r = fresh.Save(fresh_path.c_str())) < 0) return ReportFailure("Save", r, fresh_path);
  if ((r = fresh.SetFlags(flags & ~tavrin::DBF_SAVE_ON_CLOSE)) < 0) {
    return ReportFailure("SetFlags", r, fresh_path);
  }
  if (rename(fresh_path.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(fresh_path.c_str());
    return Fail("rebuild: cannot replace " + inv.file + ": " + std::strerror(e));
  }
  placeholder.Keep();
  std::printf("rebuild: %zu records in %llu clusters of %u bytes, from %u\n", records.size(),
              1ull << bits, h->ClusterSize, h->ClusterCount);
  return 0;
}

int Version(const Invocation& inv) {
  std::printf("velkctl %s\n", VELKCTL_VERSION);
  Session s(inv);
  if (const int status = s.Open(); status != 0) return status;
  tDWORD version = 0;
  const tERROR r = s.db().GetInterfaceVersion(&version);
  if (r < 0) return ReportFailure("InterfaceVersion", r);
  std::printf("module %s: InterfaceVersion 0x%08X\n",
              inv.module.empty() ? DefaultModulePath().c_str() : inv.module.c_str(), version);
  return 0;
}

}  // namespace velkctl
