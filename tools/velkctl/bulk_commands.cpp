#include "bulk_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_parts.h"
#include "dbfile.h"
#include "format/layout.h"
#include "import_lines.h"
#include "interrupt.h"
#include "session.h"
#include "tavrin/errors.h"

namespace velkctl {
namespace {

// The geometry a dump or list begins with, so that import can make the
// database again: "# velkctl dump data-size=4 type=7 flags=0x00000003
// size=4096", then a line that says what follows.
struct StreamHeader {
  bool days = false;  // lines KEY DATA DAY (dump) rather than KEY DATA (list)
  uint32_t data_size = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t size = 0;  // the cluster area in bytes
};

std::string HeaderLines(const velk::DatabaseHeader& h, bool days) {
  char line[160];
  std::snprintf(line, sizeof line, "# velkctl %s data-size=%u type=%u flags=0x%08X size=%u\n",
                days ? "dump" : "list", h.RecordDataSize, h.DatabaseType, h.FileFlags,
                h.DatabaseSize > h.ClustersOffset ? h.DatabaseSize - h.ClustersOffset : 0);
  const std::string names = FlagNames(h.FileFlags);
  return line + std::string("# ") + (days ? "KEY DATA DAY" : "KEY DATA") +
         ": KEY in hex, DATA in hex" + (days ? ", DAY the LastAccessDay" : "") +
         "; flags: " + (names.empty() ? "none" : names) + "\n";
}

// A header line of list or dump; false for any other line.
bool ParseStreamHeader(const std::string& line, StreamHeader* out) {
  std::istringstream words(line);
  std::string hash, program, kind;
  if (!(words >> hash >> program >> kind) || hash != "#" || program != "velkctl" ||
      (kind != "dump" && kind != "list")) {
    return false;
  }
  StreamHeader h;
  h.days = kind == "dump";
  bool has_size = false;
  for (std::string word; words >> word;) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = word.substr(0, eq);
    uint32_t value = 0;
    if (!ParseU32(word.substr(eq + 1), &value)) return false;
    if (name == "data-size") {
      h.data_size = value;
      has_size = true;
    }
    if (name == "type") h.type = value;
    if (name == "flags") h.flags = value;
    if (name == "size") h.size = value;
  }
  if (!has_size) return false;
  *out = h;
  return true;
}

// list of a file that no process has loaded: its records read offline, in
// the order EnumRecords gives them (cluster by cluster, as stored), without
// making an image that nobody else would see. -1 when the file does not
// read and check soundly or the module would refuse it at this --max-size:
// the module's way then says what is wrong.
int ListOffline(const Invocation& inv, const std::string& path) {
  DatabaseFile f;
  std::string warning;
  if (LiveImageExists(path) || !ReadDatabaseFile(path, &f).empty() ||
      !CheckDatabaseFile(f, &warning).empty() || !warning.empty() ||
      f.header.DatabaseSize - f.header.ClustersOffset >
          (inv.max_size ? *inv.max_size : kAutoMaxSize)) {
    return -1;
  }
  const velk::DatabaseHeader& h = f.header;
  std::vector<char> line(RecordLineCapacity(h.RecordDataSize));
  Output out;
  out.Put(inv.json ? "[" : HeaderLines(h, false));
  for (size_t i = 0; i < f.records.size() && !out.failed(); ++i) {
    if (Interrupted() != 0) return 1;
    const uint8_t* record = f.Record(f.records[i]);
    out.Put(line.data(),
            RecordLine(line.data(), inv.json, i == 0 ? "\n" : ",\n", velk::KeyOf(record),
                       record + h.RecordIDSize, h.RecordDataSize, nullptr));
  }
  if (inv.json && Interrupted() == 0) out.Put("\n]\n");
  return out.Flush() ? 0 : 1;
}

// Makes the database of a dump's or list's header at `path`, which does
// not exist: its geometry, and its flags unless --flags says others.
int CreateFromHeader(Session* s, const Invocation& inv, const std::string& path,
                     const StreamHeader& header) {
  if (const int status = s->Open(); status != 0) return status;
  tERROR r = errOK;
  tDWORD limit = 0;
  if (!inv.max_size && s->db().GetMaxDatabaseSize(&limit) >= 0 && header.size > limit &&
      (r = s->db().SetMaxDatabaseSize(header.size)) < 0) {
    return ReportFailure("SetMaxDatabaseSize", r);
  }
  if (!inv.flags && (r = s->db().SetFlags(header.flags)) < 0) return ReportFailure("SetFlags", r);
  if ((r = s->db().SetFileName(path)) < 0) return ReportFailure("SetFileName", r);
  r = s->db().InitNew(header.type, velk::kRecordIDSize, header.data_size, header.size);
  if (r < 0) return ReportFailure("InitNew", r, inv.file);
  s->WatchEvictions();
  return 0;
}

// dump of a live image: its records as the processes sharing it see them,
// saved or not, in the order a save would store them, from a snapshot.
int DumpLive(const Invocation& inv, const std::string& path) {
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  ImageMemory copy;
  if (!CopyLiveImage(s.host(), s.db().handle(), &copy)) {
    return Fail("dump: " + inv.file +
                ": the live image cannot be copied (the lock is busy or "
                "memory is short); --offline dumps the file as saved");
  }
  auto* h = reinterpret_cast<velk::DatabaseHeader*>(copy.data());
  velk::DatabaseHeader shown = *h;
  shown.FileFlags = s.file_flags();
  Output out;
  out.Put(inv.json ? "[" : HeaderLines(shown, true));
  std::vector<char> line(RecordLineCapacity(h->RecordDataSize));
  bool first = true;
  for (uint32_t c = 0; c < h->ClusterCount && !out.failed(); ++c) {
    if (Interrupted() != 0) return 1;
    uint8_t* cluster = velk::ClusterAt(h, c);
    const uint32_t count = std::min(velk::RecordsInCluster(cluster), h->RecordsPerCluster);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* record = velk::RecordAt(h, cluster, i);
      const uint32_t day = velk::GetLastAccessDay(h, record);
      out.Put(line.data(),
              RecordLine(line.data(), inv.json, first ? "\n" : ",\n", velk::KeyOf(record),
                         record + h->RecordIDSize, h->RecordDataSize, &day));
      first = false;
    }
  }
  if (inv.json) out.Put(first ? "]\n" : "\n]\n");
  return out.Flush() ? 0 : 1;
}

}  // namespace

int List(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  if (const int status = ListOffline(inv, path); status >= 0) return status;
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  uint32_t size = 0;
  if (const int status = s.DataSize(&size); status != 0) return status;
  velk::DatabaseHeader h;
  if (!s.Header(&h)) return Fail("list: the database header cannot be read");
  h.FileFlags = s.file_flags();
  std::vector<uint8_t> data(size);
  std::vector<char> line(RecordLineCapacity(size));
  // Lines go out as the records are enumerated; a failure or a signal
  // halfway leaves the output cut short, and the exit status says so.
  Output out;
  out.Put(inv.json ? "[" : HeaderLines(h, false));
  int status = 0;
  for (uint32_t i = 0; !out.failed(); ++i) {
    if (Interrupted() != 0) break;
    uint64_t key = 0;
    const tERROR r = s.EnumRecords(i, &key, data.data());
    if (r == errRECORD_NOT_FOUND) break;
    if (r < 0) {
      out.Flush();
      status = ReportFailure("EnumRecords", r, inv.file);
      break;
    }
    out.Put(line.data(), RecordLine(line.data(), inv.json, i == 0 ? "\n" : ",\n", key, data.data(),
                                    data.size(), nullptr));
  }
  if (inv.json && status == 0 && Interrupted() == 0) out.Put(data.empty() ? "]\n" : "\n]\n");
  // A document cut short by a failure ends its line: the error object has
  // one of its own.
  if (inv.json && status != 0) out.Put("\n");
  if (!out.Flush() && status == 0) status = 1;
  return Finish(&s, path, status);
}

int Dump(const Invocation& inv) {
  // A live image holds what the file may not have yet: dump shows it, as
  // list does, unless asked for the file's bytes (or to salvage them).
  const std::string path = DatabasePath(inv.file);
  const bool live = PathProblem(inv.file).empty() && LiveImageExists(path);
  if (live && !inv.offline && !inv.salvage) return DumpLive(inv, path);
  if (live) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "velkctl: dump: %s has a live image, whose records may not all be saved yet; "
                 "this is the file as saved (without --offline and --salvage, dump shows the "
                 "live image)\n",
                 inv.file.c_str());
  }
  DatabaseFile f;
  std::string problem = ReadDatabaseFile(inv.file, &f, inv.salvage);
  std::string warning;
  // A file that read whole is checked as verify checks it; the records are
  // printed in any case, the problem told after them.
  if (problem.empty()) problem = CheckDatabaseFile(f, &warning);
  const velk::DatabaseHeader& h = f.header;
  Output out;
  if (f.image.data() != nullptr) {
    out.Put(inv.json ? (f.records.empty() ? "[" : "[\n") : HeaderLines(h, true));
    std::vector<char> line(RecordLineCapacity(h.RecordDataSize));
    for (size_t i = 0; i < f.records.size() && !out.failed(); ++i) {
      if (Interrupted() != 0) return 1;
      const uint8_t* record = f.Record(f.records[i]);
      const uint32_t day = velk::Load32(record + h.RecordIDSize + h.RecordDataSize);
      out.Put(line.data(),
              RecordLine(line.data(), inv.json, i == 0 ? "" : ",\n", velk::KeyOf(record),
                         record + h.RecordIDSize, h.RecordDataSize, &day));
    }
    if (inv.json) out.Put(f.records.empty() ? "]\n" : "\n]\n");
  }
  if (!out.Flush()) return 1;
  if (!warning.empty())
    std::fprintf(stderr, "velkctl: dump: warning: %s: %s\n", inv.file.c_str(), warning.c_str());
  if (!problem.empty()) {
    Fail("dump: " + inv.file + ": " + problem);
    if (f.image.data() != nullptr) {
      std::fprintf(stderr, "velkctl: dump: %zu records read%s\n", f.records.size(),
                   inv.salvage ? "" : "; --salvage reads past damage where it can");
    } else {
      Hint(inv.file, DatabasePath(inv.file), false);
    }
    return 1;
  }
  return 0;
}

int Import(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  const bool from_stdin = inv.input.empty() || inv.input == "-";
  const int fd = from_stdin ? STDIN_FILENO : OpenInput(inv.input);
  if (fd < 0) {
    if (Interrupted() != 0) return 1;
    return Fail("import: " + inv.input + ": " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd != STDIN_FILENO) close(fd);
    }
  } closer{fd};
  if (from_stdin && isatty(STDIN_FILENO)) {
    std::fprintf(stderr,
                 "velkctl: import: type lines \"KEY DATA\" for %s; end with Ctrl-D on a line of "
                 "its own\n",
                 inv.file.c_str());
  }

  // The lines before the first record: a header of list or dump among them
  // says how to read the rest, and what to make FILE as when it is missing.
  LineReader reader(fd);
  StreamHeader header;
  bool has_header = false;
  std::string_view line;
  size_t number = 0;
  bool pending = false;
  while (reader.Next(&line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!has_header && line.starts_with("# velkctl ")) {
      has_header = ParseStreamHeader(std::string(line), &header);
    }
    if (SkippedLine(line)) continue;
    pending = true;
    break;
  }
  if (reader.error() != 0)
    return Fail(std::string("import: reading: ") + std::strerror(reader.error()));
  if (Interrupted() != 0) return 1;

  Session s(inv);
  Placeholder placeholder(path);
  struct stat st;
  const bool create = has_header && lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (create) {
    if (const int e = placeholder.Make(); e != 0) {
      return Fail("import: " + inv.file + ": " + std::strerror(e));
    }
    if (const int status = CreateFromHeader(&s, inv, path, header); status != 0) return status;
  } else if (const int status = Open(&s, path); status != 0) {
    return status;
  }
  uint32_t size = 0;
  if (const int status = s.DataSize(&size); status != 0) return status;
  if (has_header && header.data_size != size) {
    return Finish(
        &s, path,
        Fail("import: the input is of RecordDataSize " + std::to_string(header.data_size) + "; " +
             inv.file + " has RecordDataSize " + std::to_string(size)));
  }

  // Each line is applied as it arrives (from a regular file, parsed ahead
  // of the records applied); a bad line, a failed update or a signal ends
  // the import, and what was applied so far is saved all the same.
  int status = 0;
  size_t applied = 0;
  LineForm form;
  form.hex_keys = has_header;
  form.days = has_header && header.days;
  form.data_size = size;
  struct stat input;
  const bool regular = fstat(fd, &input) == 0 && S_ISREG(input.st_mode);
  ImportLines lines(std::move(reader), line, number, form, pending && regular);
  ImportRecord record;
  while (status == 0 && pending && lines.Next(&record)) {
    if (Interrupted() != 0) break;
    if (form.days) s.SetDay(record.day);
    const tERROR r = s.UpdateRecord(record.key, record.data);
    if (r < 0) {
      status = ReportFailure("UpdateRecord", r, inv.file, &record.key);
    } else {
      ++applied;
      if (r == errOK) s.NoteAdded();
    }
  }
  if (status == 0 && Interrupted() == 0 && !lines.problem().empty()) {
    status = Fail(lines.problem());
    if (lines.data_problem()) DataHint(inv.file, size);
  }
  if (status == 0 && lines.error() != 0) {
    status = Fail(std::string("import: reading: ") + std::strerror(lines.error()));
  }
  lines.Stop();
  if (applied > 0 || create || s.FlagsChanged()) {
    if (const int saved = s.Save(path); saved != 0) return saved;
    placeholder.Keep();
  }
  return s.Summary(status);
}

}  // namespace velkctl
