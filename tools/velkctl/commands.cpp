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
  if (r < 0) return ReportFailure("InitNew", r);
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
  if (!ParseData(inv.data, size, &data, &why)) return Usage(why);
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
  for (uint32_t i = 0;; ++i) {
    uint64_t key = 0;
    const tERROR r = s.EnumRecords(i, &key, data.data());
    if (r == errRECORD_NOT_FOUND) return 0;
    if (r < 0) return ReportFailure("EnumRecords", r);
    std::printf("%016llX %s\n", static_cast<unsigned long long>(key),
                ToHex(data.data(), data.size()).c_str());
  }
}

void PrintHeader(const velk::DatabaseHeader& h) {
  std::string signature;
  for (char c : h.Signature) signature += (c >= 0x20 && c < 0x7F) ? c : '?';
  std::printf("Signature: %s\n", signature.c_str());
  std::printf("Version: 0x%08X\n", h.Version);
  std::printf("CheckSum: %s\n", ToHex(h.CheckSum, sizeof h.CheckSum).c_str());
  std::printf("ClusterBits: %u\n", h.ClusterBits);
  std::printf("ClusterMask: 0x%08X\n", h.ClusterMask);
  std::printf("ClusterCount: %u\n", h.ClusterCount);
  std::printf("ClustersOffset: %u\n", h.ClustersOffset);
  std::printf("DatabaseSize: %u\n", h.DatabaseSize);
  std::printf("ClusterSize: %u\n", h.ClusterSize);
  std::printf("ClusterHeaderSize: %u\n", h.ClusterHeaderSize);
  std::printf("DatabaseType: %u\n", h.DatabaseType);
  std::printf("RecordIDSize: %u\n", h.RecordIDSize);
  std::printf("RecordDataSize: %u\n", h.RecordDataSize);
  std::printf("RecordSize: %u\n", h.RecordSize);
  std::printf("RecordsPerCluster: %u\n", h.RecordsPerCluster);
  std::printf("Clients: %u\n", h.Clients);
  const std::string names = FlagNames(h.FileFlags);
  std::printf("FileFlags: 0x%08X%s%s%s\n", h.FileFlags, names.empty() ? "" : " (", names.c_str(),
              names.empty() ? "" : ")");
}

int Info(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  velk::DatabaseHeader h;
  if (!s.Header(&h)) return Fail("info: the database header cannot be read");
  const int64_t records = CountRecords(s.db());
  if (records < 0) return ReportFailure("EnumRecords", static_cast<tERROR>(records));
  PrintHeader(h);
  std::printf("Records: %lld\n", static_cast<long long>(records));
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
  return problem.empty() ? 0 : 1;
}

int Dump(const Invocation& inv) {
  DatabaseFile f;
  const std::string problem = ReadDatabaseFile(inv.file, &f);
  if (!problem.empty()) return Fail("dump: " + inv.file + ": " + problem);
  const velk::DatabaseHeader& h = f.header;
  for (const DatabaseFile::Ref& r : f.records) {
    const uint8_t* record = f.Record(r);
    std::printf("%016llX %s %u\n", static_cast<unsigned long long>(velk::KeyOf(record)),
                ToHex(record + h.RecordIDSize, h.RecordDataSize).c_str(),
                velk::Load32(record + h.RecordIDSize + h.RecordDataSize));
  }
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
