#include "session.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "dbfile.h"
#include "format/layout.h"
#include "hash/md5.h"
#include "interrupt.h"
#include "json.h"
#include "live.h"
#include "reasons.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger_interface.h"

namespace velkctl {
namespace {

constexpr const char* kDatabaseLock = tavrin::kVelkLedgerMutexName;
// The largest cluster area a hint suggests: the largest power of two a
// 32-bit MaxDatabaseSize holds.
constexpr uint64_t kLargestSize = 0x80000000ull;
// A record method gives up after 500 ms of waiting for the lock; a command
// waits as long as Load and Save would.
constexpr auto kRecordRetryLimit = std::chrono::seconds(30);

// The clock is read only once the lock was busy: a record method that
// succeeds costs no more than the call.
template <class F>
tERROR WhileBusy(F&& call) {
  Reasons::Mark();
  tERROR r = call();
  if (r != errTIMEOUT) return r;
  const auto start = std::chrono::steady_clock::now();
  while (r == errTIMEOUT && Interrupted() == 0) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= kRecordRetryLimit) break;
    LockWaitWatch::Repeating(waited);
    Reasons::Mark();
    r = call();
  }
  LockWaitWatch::RepeatsEnded();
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

void ReportCode(const char* what, tERROR code) {
  const char* name = tavrin::ErrorName(code);
  std::fflush(stdout);
  if (Reasons::verbose()) {
    std::fprintf(stderr, "velkctl: %s failed: %s (0x%08X)\n", what, name ? name : "unknown",
                 static_cast<uint32_t>(code));
  }
}

int ReportFailure(const char* what, tERROR code, const std::string& file, const uint64_t* key) {
  const char* name = tavrin::ErrorName(code);
  NoteFailure(code, key);
  ReportCode(what, code);
  const std::string where = file.empty() ? "" : file + ": ";
  if (code == errRECORD_NOT_FOUND && key != nullptr) {
    std::fprintf(stderr, "velkctl: %sno record with key 0x%llX\n", where.c_str(),
                 static_cast<unsigned long long>(*key));
  } else if (const std::vector<std::string> reasons = Reasons::Since(); !reasons.empty()) {
    // The lines that name a system error are the cause; without one, the
    // last line is (the earlier ones are steps the call tried on the way).
    bool told = false;
    for (const std::string& reason : reasons) {
      if (!HasSystemError(reason)) continue;
      std::fprintf(stderr, "velkctl: %s%s\n", where.c_str(), reason.c_str());
      told = true;
    }
    if (!told) std::fprintf(stderr, "velkctl: %s%s\n", where.c_str(), reasons.back().c_str());
  } else {
    const std::string words = CodeInWords(code);
    std::fprintf(stderr, "velkctl: %s%s failed: %s\n", where.c_str(), what,
                 words.empty() ? (name ? name : "unknown") : words.c_str());
  }
  Reasons::Mark();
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
  if (path.size() < tavrin::kFileNameSize) return "";
  // Another name for the same file (a shorter relative one) would find
  // another database: the region is found by the path.
  return file + ": the absolute path has " + std::to_string(path.size()) +
         " characters; a database path may have at most " +
         std::to_string(tavrin::kFileNameSize - 1) + " (use a shorter directory or a link to it)";
}

std::string LiveImageFile(const std::string& path) {
  // The module names a region after the file a link leads to.
  char real[PATH_MAX];
  const std::string file = realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
  uint8_t context[velk::kMd5ContextBuffer];
  uint8_t digest[velk::kMd5DigestSize];
  uint32_t digest_size = sizeof digest;
  if (!velk::hash_api_md5.Init(nullptr, context, sizeof context, velk::kMd5DigestSize, 0) ||
      !velk::hash_api_md5.Update(context, file.data(), static_cast<int32_t>(file.size())) ||
      !velk::hash_api_md5.Finalize(context, &digest_size, digest)) {
    return "";
  }
  uint32_t unique = 0;
  for (size_t i = 0; i < sizeof digest; i += 4) unique ^= velk::Load32(digest + i);
  char name[128];
  std::snprintf(name, sizeof name, "/dev/shm/velk-%u-VELK%08X", static_cast<unsigned>(geteuid()),
                unique);
  return name;
}

bool LiveImageExists(const std::string& path) {
  const std::string name = LiveImageFile(path);
  struct stat st;
  // When it cannot tell, the module's way is the safe one.
  return name.empty() || lstat(name.c_str(), &st) == 0 || errno != ENOENT;
}

Session::Session(const Invocation& inv) : inv_(inv) {
  tavrin::HostOptions options;
  options.trace_level = inv.trace_level;
  host_ = std::make_unique<tavrin::Host>(options);
  Reasons::Install(*host_, inv.trace_level, inv.verbose);
  if (inv.day) host_->SetClockDay(*inv.day);
}

Session::~Session() {
  db_.reset();  // closes the object before its module goes (it may wait for the lock)
  watch_.reset();
  if (receiver_ != 0) host_->RemoveReceiver(receiver_);
}

int Session::Open() {
  const std::string module = inv_.module.empty() ? DefaultModulePath() : inv_.module;
  std::string why;
  const tERROR loaded = host_->LoadModule(module, &why);
  if (loaded < 0) {
    ReportCode("LoadModule", loaded);
    std::fprintf(stderr, "velkctl: %s: %s\n", module.c_str(), why.c_str());
    Reasons::Mark();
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
  // Made once the object is: a lock segment that cannot be used was
  // reported by Complete.
  watch_ = std::make_unique<LockWaitWatch>(
      *host_, kDatabaseLock, tavrin::Host::LockSegmentPath(host_->lock_namespace(), kDatabaseLock));
  return 0;
}

void Session::WatchEvictions() {
  uint32_t data_size = 0;
  if (db_->GetDBInfo(nullptr, nullptr, &data_size) < 0) return;
  record_size_ = velk::kRecordIDSize + data_size + velk::kRecordTrailerSize;
  if (receiver_ != 0) return;
  receiver_ = host_->AddReceiver(
      tavrin::kEvictionMessageClass, tavrin::kEvictionMessageId,
      [this](hOBJECT, tDWORD, tDWORD, void*, void* buffer, tDWORD* size) -> tERROR {
        // The records there were before the first eviction, counted when
        // it comes (under the lock, before it discards any) rather than
        // at every load: most commands see none.
        if (messages_++ == 0) {
          const int64_t now = AttachedRecordCount(db_->handle());
          start_records_ = now >= 0 ? now + compacted_ - added_ : -1;
        }
        const tDWORD bytes = size != nullptr ? *size : 0;
        if (inv_.verbose) {
          std::fprintf(stderr, "velkctl: eviction: %u records offered\n",
                       record_size_ != 0 ? bytes / record_size_ : 0);
        }
        if (buffer != nullptr) NoteEviction(static_cast<const uint8_t*>(buffer), bytes);
        return errOK;
      });
}

// The receiver runs under the database lock, on this object's call: the
// header is the one the eviction judged by.
void Session::NoteEviction(const uint8_t* records, tDWORD bytes) {
  const velk::DatabaseHeader* h = AttachedImage(db_->handle());
  if (h == nullptr || record_size_ == 0 || bytes < record_size_) return;
  const uint32_t count = bytes / record_size_;
  const uint32_t cluster = velk::ClusterIndexOf(h, velk::KeyOf(records));
  clusters_then_ = h->ClusterCount;
  if (std::find(evicted_clusters_.begin(), evicted_clusters_.end(), cluster) ==
      evicted_clusters_.end()) {
    ++evicted_cluster_count_;
    if (evicted_clusters_.size() < 8) evicted_clusters_.push_back(cluster);
  }
  // A cluster is chosen by the top ClusterBits bits of a key's high word:
  // more clusters keep these records only where their high words differ
  // below the bits used now. The records would have stayed at the first
  // ClusterBits whose clusters each get at most half of them (room for
  // the next ones too).
  std::vector<uint32_t> high(count);
  for (uint32_t i = 0; i < count; ++i) {
    high[i] = static_cast<uint32_t>(velk::KeyOf(records + size_t{i} * record_size_) >> 32);
  }
  std::sort(high.begin(), high.end());
  uint32_t bits = h->ClusterBits + 1;
  for (; bits <= 31; ++bits) {
    uint32_t most = 0;
    for (uint32_t i = 0, run = 0; i < count; ++i) {
      run = i > 0 && (high[i] >> (32 - bits)) == (high[i - 1] >> (32 - bits)) ? run + 1 : 1;
      most = std::max(most, run);
    }
    if (most <= std::max<uint32_t>(1, h->RecordsPerCluster / 2)) break;
  }
  if (bits > 31) {
    unsplittable_ = true;
  } else {
    bits_needed_ = std::max(bits_needed_, bits);
  }
}

int Session::Summary(int status) {
  if (db_ == nullptr) return status;
  if (messages_ > 0 && !inv_.quiet) {
    // The records this process added or kept that are gone: other
    // processes writing the same database at the time blur the figure.
    const int64_t now = LiveRecordCount(*host_, db_->handle());
    const int64_t discarded =
        start_records_ >= 0 && now >= 0 ? start_records_ + added_ - compacted_ - now : -1;
    std::string where;
    for (size_t i = 0; i < evicted_clusters_.size(); ++i) {
      where += (i == 0 ? "" : ", ") + std::to_string(evicted_clusters_[i]);
    }
    if (evicted_cluster_count_ > evicted_clusters_.size()) {
      where +=
          " and " + std::to_string(evicted_cluster_count_ - evicted_clusters_.size()) + " more";
    }
    std::fflush(stdout);
    std::fprintf(stderr,
                 "velkctl: evictions: %s records discarded in cluster%s %s (of %u; %lld eviction "
                 "%s)\n",
                 discarded >= 0 ? std::to_string(discarded).c_str() : "some",
                 evicted_cluster_count_ == 1 ? "" : "s", where.c_str(), clusters_then_,
                 static_cast<long long>(messages_), messages_ == 1 ? "message" : "messages");
    if (unsplittable_) {
      std::fprintf(stderr,
                   "velkctl: the keys discarded share the high bits of their first 32 that choose "
                   "a key's cluster, so no larger database keeps them: spread the keys over their "
                   "high bits (hash them) to use the other clusters\n");
    }
    tDWORD limit = 0;
    db_->GetMaxDatabaseSize(&limit);
    velk::DatabaseHeader h;
    if (bits_needed_ > 0 && Header(&h) && h.RecordsPerCluster > 0) {
      // Enough clusters for those records to spread, and, half full after
      // their splits, for all the records wanted.
      const uint64_t wanted = static_cast<uint64_t>(std::max<int64_t>(now, 0)) +
                              static_cast<uint64_t>(std::max<int64_t>(discarded, 0));
      uint64_t size = std::max<uint64_t>(uint64_t{h.ClusterSize} << bits_needed_, 2ull * limit);
      while (size < kLargestSize && size / h.ClusterSize * h.RecordsPerCluster < 2 * wanted) {
        size *= 2;
      }
      if (size <= kLargestSize) {
        std::fprintf(stderr,
                     "velkctl: to keep them%s, raise MaxDatabaseSize %u with --max-size %llu\n",
                     unsplittable_ ? " where the keys differ" : "", limit,
                     static_cast<unsigned long long>(size));
      }
    }
  }
  if (compacted_ > compacted_told_ && !inv_.quiet) {
    tDWORD age = 0;
    db_->GetMaxAgeDays(&age);
    const int64_t future = compacted_future_ - compacted_future_told_;
    const int64_t old = compacted_ - compacted_told_ - future;
    const std::string days = " than " + std::to_string(age) + " days before the day of the save";
    std::string what = ", last used more" + days;
    if (future > 0) {
      what = ": " + (old > 0 ? std::to_string(old) + " last used more" + days + ", " : "") +
             std::to_string(future) +
             " with a LastAccessDay after the day of the save (a clock set back?)";
    }
    std::fprintf(stderr, "velkctl: compaction: %lld records removed%s\n",
                 static_cast<long long>(compacted_ - compacted_told_), what.c_str());
  }
  compacted_told_ = compacted_;
  compacted_future_told_ = compacted_future_;
  if (messages_ > 0 && status == 0 && !inv_.allow_evictions) return kEvictionStatus;
  return status;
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
    // What velkctl finds wrong with the file says more than the module's
    // traces; they tell what else kept it from loading (its region).
    const std::string hint = FileHint(inv_.file, path, true);
    if (hint.empty()) return ReportFailure("Load", r, inv_.file);
    ReportCode("Load", r);
    std::fprintf(stderr, "velkctl: %s\n", hint.c_str());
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
  const bool compacting = db_->GetFlags(&flags) >= 0 && (flags & tavrin::DBF_COMPACT_ON_SAVE) != 0;
  const int64_t before = compacting ? LiveRecordCount(*host_, db_->handle()) : -1;
  const int64_t future = compacting ? LiveRecordsAfterDay(*host_, db_->handle(), Today()) : -1;
  Reasons::Mark();
  const tERROR r = db_->Save(path.c_str());
  if (r < 0) {
    ReportFailure("Save", r, inv_.file);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::fprintf(stderr,
                 "velkctl: Save writes a new file in %s and renames it over %s: that directory "
                 "must be writable to you and have room; nothing of %s was changed\n",
                 dir.c_str(), inv_.file.c_str(), inv_.file.c_str());
    return 1;
  }
  const int64_t after = before >= 0 ? LiveRecordCount(*host_, db_->handle()) : -1;
  if (after >= 0 && before > after) {
    compacted_ += before - after;
    // Compaction removes every record of a later day; it may have
    // removed nothing else.
    if (future > 0) compacted_future_ += std::min(future, before - after);
  }
  return 0;
}

bool Session::FlagsChanged() const { return inv_.flags && *inv_.flags != file_flags_; }

int Session::SaveIfFlagsChanged(const std::string& path) { return FlagsChanged() ? Save(path) : 0; }

void Session::SetDayOf(hOBJECT obj, uint32_t day) {
  host_->SetClockDay(day);
  AskClockNext(obj);
}

void Session::SetDay(uint32_t day) {
  host_->SetClockDay(day);
  AskClockNext(db_->handle());
}

uint32_t Session::Today() const {
  return inv_.day ? *inv_.day : static_cast<uint32_t>(std::time(nullptr) / 86400);
}

void Session::ClockAsGiven() {
  if (inv_.day) {
    host_->SetClockDay(*inv_.day);
  } else {
    host_->UseSystemClock();
  }
  if (db_ != nullptr && db_->handle() != nullptr) AskClockNext(db_->handle());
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
