// The commands of velkctl. Those that take FILE through the module load it,
// work on the shared image and save it back when they changed it; verify
// and dump read the file offline.
#include "commands.h"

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
#include <string_view>

#include "dbfile.h"
#include "format/checker.h"
#include "interrupt.h"
#include "json.h"
#include "session.h"
#include "tavrin/errors.h"
#include "tavrin/host.h"
#include "tavrin/velkledger_interface.h"

namespace velkctl {
namespace {

int Usage(const std::string& problem) {
  std::fflush(stdout);
  std::fprintf(stderr, "velkctl: %s\n", problem.c_str());
  return 2;
}

int Fail(const std::string& problem) {
  std::fflush(stdout);
  std::fprintf(stderr, "velkctl: %s\n", problem.c_str());
  return 1;
}

// The second line after bad DATA: what DATA may be for this FILE.
void DataHint(const std::string& file, uint32_t size) {
  std::fprintf(stderr,
               "velkctl: %s has RecordDataSize %u: DATA takes at most %u hex digits, without "
               "0x, and is padded with zero bytes\n",
               file.c_str(), size, 2 * size);
}

// A line on what to do about FILE after a failure to read it, when there
// is something to tell.
void Hint(const std::string& file, const std::string& path, bool tell_problem) {
  if (const std::string hint = FileHint(file, path, tell_problem); !hint.empty()) {
    std::fprintf(stderr, "velkctl: %s\n", hint.c_str());
  }
}

// The most bytes RecordLine writes for data of `size` bytes.
size_t RecordLineCapacity(size_t size) { return 64 + 2 * size; }

// One record's line of list ("KEY DATA\n") or dump ("KEY DATA DAY\n"), or
// its JSON object (after `separator`), into `out` (RecordLineCapacity
// bytes); its length. No allocation: it runs once per record.
size_t RecordLine(char* out, bool json, const char* separator, uint64_t key, const uint8_t* data,
                  size_t size, const uint32_t* day) {
  static const char kUpper[] = "0123456789ABCDEF";
  static const char kLower[] = "0123456789abcdef";
  char* p = out;
  const auto put = [&p](const char* text) {
    const size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    p += n;
  };
  if (json) {
    put(separator);
    put("  {\"key\": \"");
  }
  for (int shift = 60; shift >= 0; shift -= 4) *p++ = kUpper[(key >> shift) & 15];
  put(json ? "\", \"data\": \"" : " ");
  for (size_t i = 0; i < size; ++i) {
    *p++ = kLower[data[i] >> 4];
    *p++ = kLower[data[i] & 15];
  }
  if (day != nullptr) {
    put(json ? "\", \"day\": " : " ");
    char digits[12];
    int n = 0;
    uint32_t v = *day;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    put(json ? "}" : "\n");
  } else {
    put(json ? "\"}" : "\n");
  }
  return static_cast<size_t>(p - out);
}

// The empty file `create` claims its path with, so that of two creators one
// is refused; Save replaces it. Removed again unless kept, and only while
// it is still the file we made.
class Placeholder {
 public:
  explicit Placeholder(std::string path) : path_(std::move(path)) {}
  ~Placeholder() {
    struct stat st;
    if (made_ && !kept_ && lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_) {
      unlink(path_.c_str());
    }
  }
  Placeholder(const Placeholder&) = delete;
  Placeholder& operator=(const Placeholder&) = delete;

  // 0, or errno.
  int Make() {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) == 0) {
      made_ = true;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    close(fd);
    return 0;
  }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool made_ = false;
  bool kept_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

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

// A key of a line after a header: bare hex digits, as list and dump print.
bool ParseHexKey(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  *out = value;
  return true;
}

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

// Loads FILE into a session; the exit status (0: loaded).
int Open(Session* s, const std::string& path) {
  if (const int status = s->Open(); status != 0) return status;
  return s->Load(path);
}

// The end of a command that loaded FILE and changed no record: saved when
// --flags asks for another form.
int Finish(Session* s, const std::string& path, int status) {
  if (const int saved = s->SaveIfFlagsChanged(path); saved != 0 && status == 0) status = saved;
  return s->Summary(status);
}

int Put(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  uint32_t size = 0;
  if (const int status = s.DataSize(&size); status != 0) return status;
  std::vector<uint8_t> data;
  std::string why;
  if (!ParseData(inv.data, size, &data, &why)) {
    Usage(why);
    DataHint(inv.file, size);
    return 2;
  }
  const tERROR r = s.UpdateRecord(inv.key, data.data());
  if (r < 0) return ReportFailure("UpdateRecord", r, inv.file, &inv.key);
  if (r == errOK) s.NoteAdded();
  return s.Summary(s.Save(path));
}

int Get(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  uint32_t size = 0;
  if (const int status = s.DataSize(&size); status != 0) return status;
  std::vector<uint8_t> data(size);
  const tERROR r = s.GetRecord(inv.key, data.data());
  if (r < 0) return Finish(&s, path, ReportFailure("GetRecord", r, inv.file, &inv.key));
  const std::string hex = ToHex(data.data(), data.size());
  if (inv.json) {
    std::printf("{\"key\": %s, \"data\": %s}\n", JsonString(KeyText(inv.key)).c_str(),
                JsonString(hex).c_str());
  } else {
    std::printf("%s\n", hex.c_str());
  }
  return Finish(&s, path, 0);
}

int Del(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  const tERROR r = s.DeleteRecord(inv.key);
  if (r < 0) return Finish(&s, path, ReportFailure("DeleteRecord", r, inv.file, &inv.key));
  return s.Summary(s.Save(path));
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

void PrintInfo(const Invocation& inv, const velk::DatabaseHeader& h, int64_t records) {
  std::vector<HeaderField> fields = HeaderFields(h);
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
    PrintInfo(inv, stored, static_cast<int64_t>(stored_records));
    return 0;
  }
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  velk::DatabaseHeader h;
  if (!s.Header(&h)) return Fail("info: the database header cannot be read");
  const int64_t records = CountRecords(s.db());
  if (Interrupted() != 0) return Finish(&s, path, 1);
  if (records < 0) return ReportFailure("EnumRecords", static_cast<tERROR>(records), inv.file);
  PrintInfo(inv, h, records);
  return Finish(&s, path, 0);
}

// The first blank (' ' or '\t') of [at, end), or end. Eight bytes at a
// time: the fields of an import line are long runs without one.
const char* FindBlank(const char* at, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const auto has_byte = [](uint64_t word, uint64_t byte) {
    const uint64_t x = word ^ (byte * kOnes);
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  for (; end - at >= 8; at += 8) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if (has_byte(word, ' ') || has_byte(word, '\t')) break;
  }
  while (at < end && *at != ' ' && *at != '\t') ++at;
  return at;
}

// The blank-separated fields of a line, up to `most` of them (then one
// more, which tells that there were too many); the count.
size_t SplitFields(std::string_view line, std::string_view* fields, size_t most) {
  size_t n = 0;
  const char* at = line.data();
  const char* end = at + line.size();
  while (at < end && n <= most) {
    while (at < end && (*at == ' ' || *at == '\t')) ++at;
    const char* start = at;
    at = FindBlank(at, end);
    if (at > start) fields[n++] = std::string_view(start, static_cast<size_t>(at - start));
  }
  return n;
}

bool Skipped(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos || line[0] == '#';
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
    if (Skipped(line)) continue;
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

  // Each line is applied as it arrives; a bad line, a failed update or a
  // signal ends the import, and what was applied so far is saved all the
  // same.
  int status = 0;
  size_t applied = 0;
  const size_t fields_wanted = has_header && header.days ? 3 : 2;
  const char* form = fields_wanted == 3 ? "\"KEY DATA DAY\"" : "\"KEY DATA\"";
  std::vector<uint8_t> data(size);
  std::string why;
  while (status == 0 && (pending || reader.Next(&line))) {
    if (!pending) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    pending = false;
    if (Interrupted() != 0) break;
    if (Skipped(line)) continue;
    // Nothing is allocated for a sound line: the fields are views of it,
    // the data goes into storage kept from line to line.
    std::string_view fields[4];
    const size_t count = SplitFields(line, fields, 3);
    uint64_t key = 0;
    uint32_t day = 0;
    const auto where = [number] { return "import: line " + std::to_string(number) + ": "; };
    if (count != fields_wanted) {
      status = Fail(where() + "expected " + form);
    } else if (has_header ? !ParseHexKey(fields[0], &key) : !ParseU64(fields[0], &key)) {
      status = Fail(where() + "KEY is not an unsigned 64-bit number" +
                    (has_header ? " in hex" : "") + ": " + std::string(fields[0]));
    } else if (!ParseData(fields[1], size, &data, &why)) {
      status = Fail(where() + why);
      DataHint(inv.file, size);
    } else if (fields_wanted == 3 && !ParseU32(fields[2], &day)) {
      status = Fail(where() + "DAY is not a 32-bit number: " + std::string(fields[2]));
    } else {
      if (fields_wanted == 3) s.SetDay(day);
      const tERROR r = s.UpdateRecord(key, data.data());
      if (r < 0) {
        status = ReportFailure("UpdateRecord", r, inv.file, &key);
      } else {
        ++applied;
        if (r == errOK) s.NoteAdded();
      }
    }
  }
  if (status == 0 && reader.error() != 0) {
    status = Fail(std::string("import: reading: ") + std::strerror(reader.error()));
  }
  if (applied > 0 || create || s.FlagsChanged()) {
    if (const int saved = s.Save(path); saved != 0) return saved;
    placeholder.Keep();
  }
  return s.Summary(status);
}

// compact: Save with the compact flag on top of the file's own, then the
// file's own flags again (unless --flags says others), so that compacting
// once leaves no flag behind.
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

void PutJsonWarning(const std::string& warning) {
  if (!warning.empty()) std::printf(", \"warnings\": [%s]", JsonString(warning).c_str());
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

// rebuild: the records (data and days) into a fresh database of the fewest
// clusters that hold them, same type and flags, saved beside FILE and
// renamed over it. Clusters never merge in place, so this is how a file
// shrinks. Refused while another process holds FILE's image: it would
// save its image, of the old geometry, over the new file.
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

// holders: who has FILE's live image loaded, from the kernel's locks on the
// region's file; and whether the machine-wide database lock is free.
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

}  // namespace

int RunCommand(const Invocation& inv, const std::string& self) {
  // Commands that open the database through the module need a path it
  // takes; never a shorter name instead: it would be another database.
  const bool offline = (inv.command == Command::kVerify && !inv.live) ||
                       inv.command == Command::kDump || inv.command == Command::kStats ||
                       inv.command == Command::kHolders;
  if (const std::string problem = offline ? "" : PathProblem(inv.file); !problem.empty()) {
    std::fprintf(stderr, "velkctl: %s\n", problem.c_str());
    return 1;
  }
  switch (inv.command) {
    case Command::kCreate:
      return Create(inv);
    case Command::kPut:
      return Put(inv);
    case Command::kGet:
      return Get(inv);
    case Command::kDel:
      return Del(inv);
    case Command::kList:
      return List(inv);
    case Command::kInfo:
      return Info(inv);
    case Command::kVerify:
      return Verify(inv);
    case Command::kDump:
      return Dump(inv);
    case Command::kImport:
      return Import(inv);
    case Command::kCompact:
      return Compact(inv);
    case Command::kConvert:
      return Convert(inv);
    case Command::kStats:
      return Stats(inv);
    case Command::kRebuild:
      return Rebuild(inv);
    case Command::kHolders:
      return Holders(inv);
    case Command::kVersion:
      return Version(inv);
    case Command::kDemo:
      return RunDemo(inv, self);
  }
  return 2;
}

}  // namespace velkctl
