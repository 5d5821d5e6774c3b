#include "session.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "dbfile.h"
#include "interrupt.h"
#include "tavrin/errors.h"

namespace velkctl {
namespace {

constexpr const char* kDatabaseLock = tavrin::kVelkLedgerMutexName;
constexpr tDWORD kHeaderLockTimeoutMs = 30000;
// A record method gives up after 500 ms of waiting for the lock; a command
// waits as long as Load and Save would.
constexpr auto kRecordRetryLimit = std::chrono::seconds(30);

template <class F>
tERROR WhileBusy(F&& call) {
  const auto deadline = std::chrono::steady_clock::now() + kRecordRetryLimit;
  tERROR r = call();
  while (r == errTIMEOUT && std::chrono::steady_clock::now() < deadline && Interrupted() == 0) {
    r = call();
  }
  return r;
}

}  // namespace

// The build tree's velkctl is compiled with the path of the module built
// beside it; the installed one is a separate build of this file without it,
// so that it never loads a module from a build tree.
#ifdef VELKCTL_BUILD_TREE_MODULE
std::string DefaultModulePath() {
  const char* env = std::getenv("VELKCTL_MODULE");
  if (env != nullptr && *env != '\0') return env;
  return VELKCTL_BUILD_TREE_MODULE;
}

const char* DefaultModuleRule() {
  return "VELKCTL_MODULE when set, else the module of the build tree this velkctl was built in";
}
#else
std::string DefaultModulePath() {
  const char* env = std::getenv("VELKCTL_MODULE");
  if (env != nullptr && *env != '\0') return env;
  // Relative to the program's own file, so that the installed tree can be
  // moved (a package extracted elsewhere, an install under another prefix).
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return VELKCTL_INSTALLED_MODULE;  // relative to the working directory: fails
  const std::filesystem::path exe(std::string(self, static_cast<size_t>(n)));
  return (exe.parent_path() / VELKCTL_INSTALLED_MODULE).lexically_normal().string();
}

const char* DefaultModuleRule() {
  return "VELKCTL_MODULE when set, else the installed module, " VELKCTL_INSTALLED_MODULE
         " from the directory of velkctl";
}
#endif

int ReportFailure(const char* what, tERROR code) {
  const char* name = tavrin::ErrorName(code);
  std::fflush(stdout);
  std::fprintf(stderr, "velkctl: %s failed: %s (0x%08X)\n", what, name ? name : "unknown",
               static_cast<uint32_t>(code));
  return 1;
}

std::string DatabasePath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return path;
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) return path;
  std::string absolute = real;
  if (absolute != "/") absolute += '/';
  absolute += name;
  return absolute;
}

std::string PathProblem(const std::string& file) {
  if (file.empty()) return "";
  const std::string path = DatabasePath(file);
  if (path.size() < velk::kPathSize) return "";
  // Another name for the same file (a shorter relative one) would find
  // another database: the region is found by the path.
  return file + ": the absolute path has " + std::to_string(path.size()) +
         " characters; a database path may have at most " + std::to_string(velk::kPathSize - 1) +
         " (use a shorter directory or a link to it)";
}

Session::Session(const Invocation& inv) : inv_(inv) {
  tavrin::HostOptions options;
  options.trace_level = inv.trace_level;
  host_ = std::make_unique<tavrin::Host>(options);
  if (inv.day) host_->SetClockDay(*inv.day);
}

Session::~Session() {
  db_.reset();  // closes the object before its module goes
  if (receiver_ != 0) host_->RemoveReceiver(receiver_);
}

int Session::Open() {
  const std::string module = inv_.module.empty() ? DefaultModulePath() : inv_.module;
  std::string why;
  const tERROR loaded = host_->LoadModule(module, &why);
  if (loaded < 0) {
    ReportFailure("LoadModule", loaded);
    std::fprintf(stderr, "velkctl: %s: %s\n", module.c_str(), why.c_str());
    return 1;
  }
  db_ = std::make_unique<tavrin::VelkLedger>(*host_);
  if (db_->status() < 0) return ReportFailure("CreateObject", db_->status());
  tERROR r = errOK;
  if (inv_.max_size && (r = db_->SetMaxDatabaseSize(*inv_.max_size)) < 0) {
    return ReportFailure("SetMaxDatabaseSize", r);
  }
  if (inv_.max_age && (r = db_->SetMaxAgeDays(*inv_.max_age)) < 0) {
    return ReportFailure("SetMaxAgeDays", r);
  }
  if (inv_.flags && (r = db_->SetFlags(*inv_.flags)) < 0) return ReportFailure("SetFlags", r);
  if ((r = db_->Complete()) < 0) {
    ReportFailure("Complete", r);
    // The commonest cause: a lock segment of the name that is not the
    // user's own (another user made it first, or opened it to others).
    const std::string lock =
        tavrin::Host::LockSegmentPath(host_->lock_namespace(), tavrin::kVelkLedgerMutexName);
    struct stat st;
    if (!lock.empty() && lstat(lock.c_str(), &st) == 0 &&
        (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
      std::fprintf(stderr,
                   "velkctl: the database lock %s belongs to uid %u with mode %04o, not to you "
                   "alone, so it is not used: have it removed (its owner or root can)\n",
                   lock.c_str(), static_cast<unsigned>(st.st_uid),
                   static_cast<unsigned>(st.st_mode & 07777));
    }
    return 1;
  }
  return 0;
}

void Session::WatchEvictions() {
  uint32_t data_size = 0;
  if (db_->GetDBInfo(nullptr, nullptr, &data_size) < 0) return;
  record_size_ = velk::kRecordIDSize + data_size + velk::kRecordTrailerSize;
  if (receiver_ != 0) return;
  start_records_ = LiveRecordCount(*host_, db_->handle());
  receiver_ =
      host_->AddReceiver(tavrin::kEvictionMessageClass, tavrin::kEvictionMessageId,
                         [this](hOBJECT, tDWORD, tDWORD, void*, void*, tDWORD* size) -> tERROR {
                           ++messages_;
                           if (inv_.verbose) {
                             const tDWORD bytes = size != nullptr ? *size : 0;
                             std::fprintf(stderr, "velkctl: eviction: %u records offered\n",
                                          record_size_ != 0 ? bytes / record_size_ : 0);
                           }
                           return errOK;
                         });
}

void Session::Summary() {
  if (inv_.quiet || db_ == nullptr) return;
  if (messages_ > 0) {
    // The records this process added or kept that are gone: other
    // processes writing the same database at the time blur the figure.
    const int64_t now = LiveRecordCount(*host_, db_->handle());
    const int64_t discarded =
        start_records_ >= 0 && now >= 0 ? start_records_ + added_ - compacted_ - now : -1;
    tDWORD limit = 0;
    db_->GetMaxDatabaseSize(&limit);
    velk::DatabaseHeader h;
    std::string hint;
    if (Header(&h) && h.RecordsPerCluster > 0 && discarded > 0) {
      // Clusters about half full after their splits hold what was wanted.
      const uint64_t wanted = static_cast<uint64_t>(now + discarded);
      uint64_t size = std::max<uint64_t>(2ull * limit, h.ClusterSize);
      while (size < 0x80000000ull && size / h.ClusterSize * h.RecordsPerCluster < 2 * wanted) {
        size *= 2;
      }
      hint = "; to keep them, raise MaxDatabaseSize " + std::to_string(limit) +
             " with --max-size " + std::to_string(std::min<uint64_t>(size, 0x80000000ull));
    }
    std::fprintf(stderr, "velkctl: evictions: %s records discarded (%lld eviction %s)%s\n",
                 discarded >= 0 ? std::to_string(discarded).c_str() : "some",
                 static_cast<long long>(messages_), messages_ == 1 ? "message" : "messages",
                 hint.c_str());
  }
  if (compacted_ > compacted_told_) {
    tDWORD age = 0;
    db_->GetMaxAgeDays(&age);
    std::fprintf(stderr,
                 "velkctl: compaction: %lld records removed, last used more than %u days before "
                 "the day of the save\n",
                 static_cast<long long>(compacted_ - compacted_told_), age);
    compacted_told_ = compacted_;
  }
}

int Session::Load(const std::string& path) {
  // The limit of the cluster area is no part of the file: without
  // --max-size, a database made larger than the module's default still
  // loads, and is held at the size it has.
  velk::DatabaseHeader stored;
  tDWORD limit = 0;
  const bool has_header = ReadStoredHeader(path, &stored);
  if (inv_.max_size && has_header && stored.DatabaseSize > stored.ClustersOffset &&
      stored.DatabaseSize - stored.ClustersOffset > *inv_.max_size) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "velkctl: %s has a cluster area of %u bytes, more than --max-size %u; give "
                 "--max-size %u or more\n",
                 inv_.file.c_str(), stored.DatabaseSize - stored.ClustersOffset, *inv_.max_size,
                 stored.DatabaseSize - stored.ClustersOffset);
    return 2;
  }
  if (!inv_.max_size && has_header && stored.DatabaseSize > stored.ClustersOffset &&
      stored.DatabaseSize - stored.ClustersOffset > kAutoMaxSize) {
    // A file may claim any size; what it claims is committed as shared
    // memory. Beyond this much the user says so.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "velkctl: %s claims a cluster area of %u bytes, more than the %u velkctl allows "
                 "by itself; give --max-size %u to load it\n",
                 inv_.file.c_str(), stored.DatabaseSize - stored.ClustersOffset, kAutoMaxSize,
                 stored.DatabaseSize - stored.ClustersOffset);
    return 2;
  }
  if (!inv_.max_size && has_header && stored.DatabaseSize > stored.ClustersOffset &&
      db_->GetMaxDatabaseSize(&limit) >= 0 && stored.DatabaseSize - stored.ClustersOffset > limit) {
    const tERROR set = db_->SetMaxDatabaseSize(stored.DatabaseSize - stored.ClustersOffset);
    if (set < 0) return ReportFailure("SetMaxDatabaseSize", set);
  }
  const tERROR r = db_->Load(path.c_str());
  if (r < 0) {
    ReportFailure("Load", r);
    if (const std::string hint = FileHint(inv_.file, path, true); !hint.empty()) {
      std::fprintf(stderr, "velkctl: %s\n", hint.c_str());
    }
    return 1;
  }
  velk::DatabaseHeader h;
  if (!Header(&h)) return ReportFailure("Load", errNOT_INITIALIZED);
  file_flags_ = h.FileFlags;
  if (!inv_.flags) {
    const tERROR set = db_->SetFlags(h.FileFlags);
    if (set < 0) return ReportFailure("SetFlags", set);
  }
  WatchEvictions();
  return 0;
}

int Session::Save(const std::string& path) {
  ClockAsGiven();
  tDWORD flags = 0;
  const bool compacting = db_->GetFlags(&flags) >= 0 && (flags & velk::DBF_COMPACT_ON_SAVE) != 0;
  const int64_t before = compacting ? LiveRecordCount(*host_, db_->handle()) : -1;
  const tERROR r = db_->Save(path.c_str());
  if (r < 0) return ReportFailure("Save", r);
  const int64_t after = before >= 0 ? LiveRecordCount(*host_, db_->handle()) : -1;
  if (after >= 0 && before > after) compacted_ += before - after;
  return 0;
}

bool Session::FlagsChanged() const { return inv_.flags && *inv_.flags != file_flags_; }

int Session::SaveIfFlagsChanged(const std::string& path) { return FlagsChanged() ? Save(path) : 0; }

void Session::SetDay(uint32_t day) {
  host_->SetClockDay(day);
  // The module asks the host clock on an object's first call and on every
  // 256th after; counting from the start again makes the next call ask.
  velk::Data(db_->handle())->DayCounter = 0;
}

void Session::ClockAsGiven() {
  if (inv_.day) {
    host_->SetClockDay(*inv_.day);
  } else {
    host_->UseSystemClock();
  }
  if (db_ != nullptr && db_->handle() != nullptr) velk::Data(db_->handle())->DayCounter = 0;
}

// The host allocated the object's state record; the module keeps the
// image's address in it. Another process may change the header at any time
// but not while the database lock is held.
bool ReadLiveHeader(tavrin::Host& host, hOBJECT obj, velk::DatabaseHeader* out) {
  tavrin::Mutex lock(host, kDatabaseLock);
  if (lock.Lock(kHeaderLockTimeoutMs) < 0) return false;
  const velk::DatabaseHeader* h = velk::Data(obj)->pHeader;
  if (h != nullptr) std::memcpy(out, h, sizeof *out);
  lock.Release();
  return h != nullptr;
}

int64_t LiveRecordCount(tavrin::Host& host, hOBJECT obj) {
  tavrin::Mutex lock(host, kDatabaseLock);
  if (lock.Lock(kHeaderLockTimeoutMs) < 0) return -1;
  const velk::DatabaseData* d = velk::Data(obj);
  velk::DatabaseHeader* h = d->pHeader;
  int64_t count = -1;
  if (h != nullptr && d->MappedSize >= h->DatabaseSize) {
    count = 0;
    for (uint32_t c = 0; c < h->ClusterCount; ++c)
      count += velk::RecordsInCluster(velk::ClusterAt(h, c));
  }
  lock.Release();
  return count;
}

int64_t CountRecords(tavrin::VelkLedger& db) {
  for (uint32_t i = 0;; ++i) {
    if (i % 1024 == 0 && Interrupted() != 0) return i;
    const tERROR r =
        WhileBusy([&] { return db.EnumRecords(i, static_cast<void*>(nullptr), nullptr); });
    if (r == errRECORD_NOT_FOUND) return i;
    if (r < 0) return r;
  }
}

bool Session::Header(velk::DatabaseHeader* out) {
  return ReadLiveHeader(*host_, db_->handle(), out);
}

int Session::DataSize(uint32_t* out) {
  const tERROR r = db_->GetDBInfo(nullptr, nullptr, out);
  return r < 0 ? ReportFailure("GetDBInfo", r) : 0;
}

tERROR Session::UpdateRecord(uint64_t key, const void* data) {
  return WhileBusy([&] { return db_->UpdateRecord(key, data); });
}

tERROR Session::GetRecord(uint64_t key, void* data) {
  return WhileBusy([&] { return db_->GetRecord(key, data); });
}

tERROR Session::DeleteRecord(uint64_t key) {
  return WhileBusy([&] { return db_->DeleteRecord(key); });
}

tERROR Session::EnumRecords(uint32_t index, uint64_t* key, void* data) {
  return WhileBusy([&] { return db_->EnumRecords(index, key, data); });
}

}  // namespace velkctl
