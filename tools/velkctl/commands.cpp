// The commands of velkctl. Those that take FILE through the module load it,
// work on the shared image and save it back when they changed it; verify
// and dump read the file offline.
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "dbfile.h"
#include "session.h"
#include "tavrin/errors.h"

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

// A JSON string of text that needs no more than the escapes of quotes,
// backslashes and control characters.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string KeyText(uint64_t key) {
  char text[20];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(key));
  return text;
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
  if (r < 0) return ReportFailure("SetFileName", r);
  r = s.db().InitNew(inv.type, velk::kRecordIDSize, *inv.data_size, inv.size);
  if (r < 0) {
    ReportFailure("InitNew", r);
    tDWORD limit = 0;
    if (s.db().GetMaxDatabaseSize(&limit) >= 0 && inv.size > limit) {
      std::fprintf(stderr,
                   "velkctl: --size %u is more than MaxDatabaseSize %u; raise the limit with "
                   "--max-size %u\n",
                   inv.size, limit, inv.size);
    }
    return 1;
  }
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
  if (r < 0) return ReportFailure("UpdateRecord", r);
  return s.Save(path);
}

int Get(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  uint32_t size = 0;
  if (const int status = s.DataSize(&size); status != 0) return status;
  std::vector<uint8_t> data(size);
  const tERROR r = s.GetRecord(inv.key, data.data());
  if (r < 0) return ReportFailure("GetRecord", r);
  std::printf("%s\n", ToHex(data.data(), data.size()).c_str());
  return 0;
}

int Del(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  const tERROR r = s.DeleteRecord(inv.key);
  if (r < 0) return ReportFailure("DeleteRecord", r);
  return s.Save(path);
}

int List(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  uint32_t size = 0;
  if (const int status = s.DataSize(&size); status != 0) return status;
  std::vector<uint8_t> data(size);
  // JSON is printed whole or not at all: a failure halfway leaves no
  // document cut short.
  std::string json;
  for (uint32_t i = 0;; ++i) {
    uint64_t key = 0;
    const tERROR r = s.EnumRecords(i, &key, data.data());
    if (r == errRECORD_NOT_FOUND) break;
    if (r < 0) return ReportFailure("EnumRecords", r);
    const std::string hex = ToHex(data.data(), data.size());
    if (inv.json) {
      json += std::string(i == 0 ? "[\n" : ",\n") + "  {\"key\": " + JsonString(KeyText(key)) +
              ", \"data\": " + JsonString(hex) + "}";
    } else {
      std::printf("%s %s\n", KeyText(key).c_str(), hex.c_str());
    }
  }
  if (inv.json) std::printf("%s\n", json.empty() ? "[]" : (json + "\n]").c_str());
  return 0;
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

int Info(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  velk::DatabaseHeader h;
  if (!s.Header(&h)) return Fail("info: the database header cannot be read");
  const int64_t records = CountRecords(s.db());
  if (records < 0) return ReportFailure("EnumRecords", static_cast<tERROR>(records));
  std::vector<HeaderField> fields = HeaderFields(h);
  fields.push_back({"Records", std::to_string(records), std::to_string(records)});
  if (!inv.json) {
    for (const HeaderField& f : fields) std::printf("%s: %s\n", f.name, f.text.c_str());
    return 0;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    std::printf("%s  \"%s\": %s", i == 0 ? "{\n" : ",\n", fields[i].name, fields[i].json.c_str());
  }
  std::printf("\n}\n");
  return 0;
}

// Splits "KEY DATA" (blanks around and between); false unless it has
// exactly these two fields.
bool SplitLine(const std::string& line, std::string* key, std::string* data) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() != 2) return false;
  *key = fields[0];
  *data = fields[1];
  return true;
}

int Import(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  uint32_t size = 0;
  if (const int status = s.DataSize(&size); status != 0) return status;

  // Each line is applied as it arrives; a bad line or a failed update ends
  // the import, and what was applied so far is saved all the same.
  int status = 0;
  size_t applied = 0;
  std::string line;
  for (size_t number = 1; status == 0 && std::getline(std::cin, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    std::string key_text, data_text, why;
    uint64_t key = 0;
    std::vector<uint8_t> data;
    const std::string where = "import: line " + std::to_string(number) + ": ";
    if (!SplitLine(line, &key_text, &data_text)) {
      status = Fail(where + "expected \"KEY DATA\"");
    } else if (!ParseU64(key_text, &key)) {
      status = Fail(where + "KEY must be an unsigned 64-bit number: " + key_text);
    } else if (!ParseData(data_text, size, &data, &why)) {
      status = Fail(where + why);
      DataHint(inv.file, size);
    } else if (const tERROR r = s.UpdateRecord(key, data.data()); r < 0) {
      status = ReportFailure("UpdateRecord", r);
    } else {
      ++applied;
    }
  }
  if (applied > 0) {
    if (const int saved = s.Save(path); saved != 0) return saved;
  }
  return status;
}

int Verify(const Invocation& inv) {
  const std::string problem = VerifyDatabaseFile(inv.file);
  std::printf("%s\n", problem.empty() ? "ok" : problem.c_str());
  // Judging the content is verify's answer; a file that is not there gets
  // the hint of every other command.
  if (!problem.empty() && access(inv.file.c_str(), F_OK) != 0 && errno == ENOENT) {
    std::fflush(stdout);
    Hint(inv.file, DatabasePath(inv.file), false);
  }
  return problem.empty() ? 0 : 1;
}

int Dump(const Invocation& inv) {
  DatabaseFile f;
  const std::string problem = ReadDatabaseFile(inv.file, &f);
  if (!problem.empty()) {
    Fail("dump: " + inv.file + ": " + problem);
    Hint(inv.file, DatabasePath(inv.file), false);
    return 1;
  }
  const velk::DatabaseHeader& h = f.header;
  if (inv.json) std::printf(f.records.empty() ? "[" : "[\n");
  for (size_t i = 0; i < f.records.size(); ++i) {
    const uint8_t* record = f.Record(f.records[i]);
    const std::string key = KeyText(velk::KeyOf(record));
    const std::string data = ToHex(record + h.RecordIDSize, h.RecordDataSize);
    const uint32_t day = velk::Load32(record + h.RecordIDSize + h.RecordDataSize);
    if (inv.json) {
      std::printf("%s  {\"key\": %s, \"data\": %s, \"day\": %u}", i == 0 ? "" : ",\n",
                  JsonString(key).c_str(), JsonString(data).c_str(), day);
    } else {
      std::printf("%s %s %u\n", key.c_str(), data.c_str(), day);
    }
  }
  if (inv.json) std::printf(f.records.empty() ? "]\n" : "\n]\n");
  return 0;
}

}  // namespace

int RunCommand(const Invocation& inv, const std::string& self) {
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
    case Command::kDemo:
      return RunDemo(inv, self);
  }
  return 2;
}

}  // namespace velkctl
