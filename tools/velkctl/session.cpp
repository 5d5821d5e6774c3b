#include "session.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "dbfile.h"
#include "tavrin/errors.h"

namespace velkctl {
namespace {

constexpr tDWORD kEvictionClass = 0xBA94E5CF;
constexpr tDWORD kEvictionId = 0x5FDB5FDC;
constexpr char kDatabaseLock[] = "VELKv2";
constexpr tDWORD kHeaderLockTimeoutMs = 30000;
// A record method gives up after 500 ms of waiting for the lock; a command
// waits as long as Load and Save would.
constexpr auto kRecordRetryLimit = std::chrono::seconds(30);

template <class F>
tERROR WhileBusy(F&& call) {
  const auto deadline = std::chrono::steady_clock::now() + kRecordRetryLimit;
  tERROR r = call();
  while (r == errTIMEOUT && std::chrono::steady_clock::now() < deadline) r = call();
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
  return absolute.size() < velk::kPathSize ? absolute : path;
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
  if ((r = db_->Complete()) < 0) return ReportFailure("Complete", r);
  return 0;
}

void Session::ReportEvictions() {
  uint32_t data_size = 0;
  if (db_->GetDBInfo(nullptr, nullptr, &data_size) < 0) return;
  record_size_ = velk::kRecordIDSize + data_size + velk::kRecordTrailerSize;
  if (receiver_ != 0) return;
  receiver_ =
      host_->AddReceiver(kEvictionClass, kEvictionId,
                         [this](hOBJECT, tDWORD, tDWORD, void*, void*, tDWORD* size) -> tERROR {
                           const tDWORD bytes = size != nullptr ? *size : 0;
                           std::fprintf(stderr, "velkctl: eviction: %u records offered\n",
                                        record_size_ != 0 ? bytes / record_size_ : 0);
                           return errOK;
                         });
}

int Session::Load(const std::string& path) {
  // The limit of the cluster area is no part of the file: without
  // --max-size, a database made larger than the module's default still
  // loads, and is held at the size it has.
  velk::DatabaseHeader stored;
  tDWORD limit = 0;
  if (!inv_.max_size && ReadStoredHeader(path, &stored) &&
      stored.DatabaseSize > stored.ClustersOffset && db_->GetMaxDatabaseSize(&limit) >= 0 &&
      stored.DatabaseSize - stored.ClustersOffset > limit) {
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
  if (!inv_.flags) {
    velk::DatabaseHeader h;
    if (!Header(&h)) return ReportFailure("Load", errNOT_INITIALIZED);
    const tERROR set = db_->SetFlags(h.FileFlags);
    if (set < 0) return ReportFailure("SetFlags", set);
  }
  ReportEvictions();
  return 0;
}

int Session::Save(const std::string& path) {
  const tERROR r = db_->Save(path.c_str());
  return r < 0 ? ReportFailure("Save", r) : 0;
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

int64_t CountRecords(tavrin::VelkLedger& db) {
  for (uint32_t i = 0;; ++i) {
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
