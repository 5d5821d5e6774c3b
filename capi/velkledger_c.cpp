// The C API over the typed client (tavrin/velkledger.h): one Tavrin host per
// process with the module loaded into it, and one client object per
// velkledger.
#include "velkledger_c.h"

#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/header.h"
#include "tavrin/host.h"
#include "tavrin/trace_levels.h"
#include "tavrin/velkledger.h"

static_assert(VELKLEDGER_CHECKSUM == tavrin::DBF_CHECKSUM);
static_assert(VELKLEDGER_SCRAMBLE == tavrin::DBF_SCRAMBLE);
static_assert(VELKLEDGER_COMPACT_ON_SAVE == tavrin::DBF_COMPACT_ON_SAVE);
static_assert(VELKLEDGER_SAVE_ON_CLOSE == tavrin::DBF_SAVE_ON_CLOSE);
static_assert(velk::kRecordIDSize == tavrin::kRecordIdBytes);

struct velkledger {
  explicit velkledger(tavrin::Host& host) : client(host) {}

  std::mutex mu;  // one call at a time; held around each call into the module
  tavrin::VelkLedger client;
  std::string path;  // the absolute path it was opened from: the default of a save
  uint32_t data_size = 0;
  uint64_t fork_generation = 0;  // of the process that opened it

  // What the eviction message offered during the current call, and the
  // offsets in it of the records the module then discarded. Written on the
  // calling thread while it holds `mu`.
  std::vector<uint8_t> offered;
  std::vector<size_t> discarded;
  uint64_t discards = 0;
  velkledger_evict_fn on_evict = nullptr;
  void* on_evict_context = nullptr;
};

namespace {

// How long a call waits for the database lock in all: the module gives a
// record method 500 ms, and the call is repeated until this much has passed.
constexpr auto kLockPatience = std::chrono::seconds(30);
constexpr tDWORD kDefaultInitialSize = 0;
// The trace line the module writes for each record it discards; the
// discards are counted, and their records told, from it.
constexpr char kDiscardedFormat[] = "velk\tRecord %16" SCNx64 " discarded";
constexpr char kDiscardedEnd[] = " discarded";

// The process's host, made by the first open and never destroyed: objects a
// program leaves open at its exit are left as a killed process leaves
// them (their image is reaped by the next user), and a forked child that
// exits never closes its parent's objects.
// g_setup_mu guards the host's making and the module's loading (which
// traces); g_mu the table of objects, and is never held around a call into
// the host, so that the trace sink and the message receiver may take it.
std::mutex g_setup_mu;
tavrin::Host* g_host = nullptr;
bool g_module_loaded = false;
std::mutex g_mu;
std::unordered_map<hOBJECT, velkledger*> g_objects;
std::atomic<uint64_t> g_fork_generation{0};

// No exception leaves this library: what can throw here is an allocation.
template <class F>
tERROR Safely(F&& body) {
  try {
    return body();
  } catch (...) {
    return errOUT_OF_MEMORY;
  }
}

void AfterForkInChild() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

velkledger* FindObject(hOBJECT obj) {
  std::lock_guard lock(g_mu);
  const auto it = g_objects.find(obj);
  return it == g_objects.end() ? nullptr : it->second;
}

// The eviction message: the cluster's records, each RecordID, data,
// LastAccessDay and HitCount. Kept until the module says which it discarded.
tERROR OnOffer(hOBJECT sender, void* buffer, const tDWORD* size) {
  velkledger* db = FindObject(sender);
  if (db == nullptr || buffer == nullptr || size == nullptr) return errOK;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  return Safely([&] {
    db->offered.insert(db->offered.end(), bytes, bytes + *size);
    return errOK;
  });
}

void OnTrace(hOBJECT obj, tDWORD level, const std::string& line) {
  uint64_t key = 0;
  if (level != tavrin::kTraceNotable || !line.ends_with(kDiscardedEnd) ||
      std::sscanf(line.c_str(), kDiscardedFormat, &key) != 1) {
    return;
  }
  velkledger* db = FindObject(obj);
  if (db == nullptr) return;
  ++db->discards;
  const size_t record_size = velk::kRecordIDSize + db->data_size + velk::kRecordTrailerSize;
  for (size_t at = 0; at + record_size <= db->offered.size(); at += record_size) {
    if (tavrin::LoadRecordKey(db->offered.data() + at) == key) {
      Safely([&] {
        db->discarded.push_back(at);
        return errOK;
      });
      return;
    }
  }
}

// The process's host with the module loaded; errOK or why not. Under
// g_setup_mu.
tERROR Host(const char* module_path, tavrin::Host** out) {
  if (g_host == nullptr) {
    tavrin::HostOptions options;
    // Discards are told at this level; nothing is printed (the sink keeps
    // only those lines).
    options.trace_level = tavrin::kTraceNotable;
    g_host = new (std::nothrow) tavrin::Host(options);
    if (g_host == nullptr) return errOUT_OF_MEMORY;
    g_host->TraceToCallback(OnTrace);
    g_host->AddReceiver(tavrin::kEvictionMessageClass, tavrin::kEvictionMessageId,
                        [](hOBJECT sender, tDWORD, tDWORD, void*, void* buffer, tDWORD* size) {
                          return OnOffer(sender, buffer, size);
                        });
    pthread_atfork(nullptr, nullptr, AfterForkInChild);
  }
  if (!g_module_loaded) {
    std::string path;
    if (module_path != nullptr) {
      path = module_path;
    } else {
      // Installed beside this library, in the module's own directory.
      Dl_info info;
      if (dladdr(reinterpret_cast<void*>(&velkledger_open), &info) == 0 ||
          info.dli_fname == nullptr) {
        return errNOT_FOUND;
      }
      path = info.dli_fname;
      const size_t slash = path.rfind('/');
      path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
             "/velkledger/libvelkledger.so";
    }
    const tERROR r = g_host->LoadModule(path);
    if (r < 0) return r;
    g_module_loaded = true;
  }
  *out = g_host;
  return errOK;
}

// `path` with its directory resolved, so that every name of one file finds
// one database (its shared image is found by the path); as given when the
// directory cannot be resolved (the module then reports the path's fault).
std::string AbsolutePath(const char* path) {
  std::string given = path;
  const size_t slash = given.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : given.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? given : given.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return given;
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) return given;
  std::string absolute = real;
  if (absolute != "/") absolute += '/';
  return absolute + name;
}

// Runs `call` again while it reports a busy lock, until kLockPatience is
// over.
template <class F>
tERROR Patiently(F&& call) {
  tERROR r = call();
  if (r != errTIMEOUT) return r;
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  while (r == errTIMEOUT && std::chrono::steady_clock::now() < deadline) r = call();
  return r;
}

// The object's lock, held for one call; refuses an object of another
// process (one opened before a fork).
class Call {
 public:
  explicit Call(velkledger* db) : db_(db) {
    if (db_ == nullptr) {
      refusal_ = errPARAMETER_INVALID;
      return;
    }
    if (db_->fork_generation != g_fork_generation.load(std::memory_order_relaxed)) {
      refusal_ = errACCESS_DENIED;
      return;
    }
    lock_ = std::unique_lock(db_->mu);
  }
  tERROR refusal() const { return refusal_; }
  void Unlock() { lock_.unlock(); }

 private:
  velkledger* db_;
  std::unique_lock<std::mutex> lock_;
  tERROR refusal_ = errOK;
};

// The data size the object's database has now (after an open or a load).
void NoteDataSize(velkledger* db) {
  tDWORD data_size = 0;
  db->data_size = db->client.GetDBInfo(nullptr, nullptr, &data_size) >= 0 ? data_size : 0;
}

tERROR LoadOrLeave(velkledger* db, const std::string& path) {
  const tERROR r = Patiently([&] { return db->client.Load(path.c_str()); });
  if (r < 0) db->client.Load("");  // leaves the image, empties FileName
  return r;
}

}  // namespace

extern "C" {

tERROR velkledger_options_init(velkledger_options* options) {
  if (options == nullptr) return errPARAMETER_INVALID;
  *options = velkledger_options{};
  options->struct_size = sizeof *options;
  options->create = 1;
  options->initial_size = kDefaultInitialSize;
  options->flags = VELKLEDGER_CHECKSUM | VELKLEDGER_SAVE_ON_CLOSE;
  options->max_size = tavrin::kDefaultMaxDatabaseSize;
  options->max_age_days = tavrin::kDefaultMaxAgeDays;
  return errOK;
}

tERROR velkledger_library_version(uint32_t* version) {
  if (version == nullptr) return errPARAMETER_INVALID;
  *version = VELKLEDGER_C_VERSION;
  return errOK;
}

const char* velkledger_error_name(tERROR code) { return tavrin::ErrorName(code); }

static tERROR OpenBody(const char* path, const velkledger_options* options, velkledger** out) {
  if (out == nullptr) return errPARAMETER_INVALID;
  *out = nullptr;
  velkledger_options defaults;
  velkledger_options_init(&defaults);
  if (options == nullptr) options = &defaults;
  if (path == nullptr || options->struct_size != sizeof *options) return errPARAMETER_INVALID;
  tavrin::Host* host = nullptr;
  {
    std::lock_guard lock(g_setup_mu);
    if (const tERROR r = Host(options->module_path, &host); r < 0) return r;
  }
  velkledger* db = new (std::nothrow) velkledger(*host);
  if (db == nullptr) return errOUT_OF_MEMORY;
  if (db->client.status() >= 0) {
    std::lock_guard lock(g_mu);
    g_objects[db->client.handle()] = db;
  }
  db->fork_generation = g_fork_generation.load(std::memory_order_relaxed);
  db->path = AbsolutePath(path);
  tERROR r = db->client.status();
  if (r >= 0) r = db->client.SetFlags(options->flags);
  if (r >= 0) r = db->client.SetMaxDatabaseSize(options->max_size);
  if (r >= 0) r = db->client.SetMaxAgeDays(options->max_age_days);
  if (r >= 0) r = db->client.Complete();
  // Without a data size nothing can be created: only a database that is
  // there is opened.
  if (r >= 0 && options->create != 0 && options->data_size != 0) {
    r = Patiently([&] {
      return db->client.OpenOrCreate(db->path, options->database_type, velk::kRecordIDSize,
                                     options->data_size, options->initial_size);
    });
  } else if (r >= 0) {
    r = LoadOrLeave(db, db->path);
    struct stat st;
    if (r < 0 && lstat(db->path.c_str(), &st) != 0 && errno == ENOENT) {
      r = options->create != 0 ? errPARAMETER_INVALID : errNOT_FOUND;
    }
  }
  if (r < 0) {
    velkledger_close(db);
    return r;
  }
  NoteDataSize(db);
  *out = db;
  return r;
}

tERROR velkledger_close(velkledger* db) {
  if (db == nullptr) return errOK;
  if (db->fork_generation != g_fork_generation.load(std::memory_order_relaxed)) {
    return errACCESS_DENIED;  // the parent's: its memory is the parent's copy too
  }
  {
    std::lock_guard lock(g_mu);
    g_objects.erase(db->client.handle());
  }
  // The module's close saves the last client's database with
  // DBF_SAVE_ON_CLOSE and reports a failed save.
  const tERROR closed = Safely([&] { return db->client.Close(); });
  delete db;
  return closed;
}

tERROR velkledger_get(velkledger* db, uint64_t key, void* data, uint32_t size) {
  Call call(db);
  if (call.refusal() < 0) return call.refusal();
  if (data == nullptr) return errPARAMETER_INVALID;
  if (size < db->data_size) return errBUFFER_TOO_SMALL;
  return Patiently([&] { return db->client.GetRecord(key, data); });
}

static tERROR PutBody(velkledger* db, uint64_t key, const void* data, uint32_t size) {
  Call call(db);
  if (call.refusal() < 0) return call.refusal();
  if (data == nullptr || size != db->data_size) return errPARAMETER_INVALID;
  const tERROR r = Patiently([&] { return db->client.UpdateRecord(key, data); });
  if (db->offered.empty()) return r;
  // An eviction: tell the callback what went, once the object is free again.
  std::vector<uint8_t> offered;
  std::vector<size_t> discarded;
  offered.swap(db->offered);
  discarded.swap(db->discarded);
  const velkledger_evict_fn on_evict = db->on_evict;
  void* context = db->on_evict_context;
  call.Unlock();
  if (on_evict == nullptr || discarded.empty()) return r;
  std::vector<velkledger_record> records;
  records.reserve(discarded.size());
  const uint32_t data_size = db->data_size;
  for (const size_t at : discarded) {
    const uint8_t* record = offered.data() + at;
    const uint8_t* trailer = record + velk::kRecordIDSize + data_size;
    uint32_t day = 0;
    uint32_t hits = 0;
    std::memcpy(&day, trailer, sizeof day);
    std::memcpy(&hits, trailer + sizeof day, sizeof hits);
    records.push_back(
        {tavrin::LoadRecordKey(record), record + velk::kRecordIDSize, data_size, day, hits});
  }
  on_evict(context, records.data(), static_cast<uint32_t>(records.size()));
  return r;
}

tERROR velkledger_delete(velkledger* db, uint64_t key) {
  Call call(db);
  if (call.refusal() < 0) return call.refusal();
  return Patiently([&] { return db->client.DeleteRecord(key); });
}

tERROR velkledger_next(velkledger* db, uint32_t* cursor, uint64_t* key, void* data, uint32_t size) {
  Call call(db);
  if (call.refusal() < 0) return call.refusal();
  if (cursor == nullptr) return errPARAMETER_INVALID;
  if (data != nullptr && size < db->data_size) return errBUFFER_TOO_SMALL;
  uint64_t found = 0;
  const tERROR r = Patiently([&] { return db->client.EnumRecords(*cursor, &found, data); });
  if (r < 0) return r;
  if (key != nullptr) *key = found;
  ++*cursor;
  return r;
}

tERROR velkledger_get_info(velkledger* db, velkledger_info* info) {
  Call call(db);
  if (call.refusal() < 0) return call.refusal();
  if (info == nullptr) return errPARAMETER_INVALID;
  return Patiently([&] {
    return db->client.GetDBInfo(&info->database_type, &info->key_size, &info->data_size);
  });
}

tERROR velkledger_clear(velkledger* db) {
  Call call(db);
  if (call.refusal() < 0) return call.refusal();
  return Patiently([&] { return db->client.ClearDatabase(); });
}

static tERROR SaveBody(velkledger* db, const char* path) {
  Call call(db);
  if (call.refusal() < 0) return call.refusal();
  const std::string target = path == nullptr ? db->path : AbsolutePath(path);
  return Patiently([&] { return db->client.Save(target.c_str()); });
}

static tERROR LoadBody(velkledger* db, const char* path) {
  Call call(db);
  if (call.refusal() < 0) return call.refusal();
  if (path == nullptr) return errPARAMETER_INVALID;
  const std::string target = AbsolutePath(path);
  const tERROR r = LoadOrLeave(db, target);
  if (r >= 0) db->path = target;
  NoteDataSize(db);
  return r;
}

#define VELKLEDGER_PROPERTY(name, Name)                          \
  tERROR velkledger_get_##name(velkledger* db, uint32_t* out) {  \
    Call call(db);                                               \
    if (call.refusal() < 0) return call.refusal();               \
    return db->client.Get##Name(out);                            \
  }                                                              \
  tERROR velkledger_set_##name(velkledger* db, uint32_t value) { \
    Call call(db);                                               \
    if (call.refusal() < 0) return call.refusal();               \
    return db->client.Set##Name(value);                          \
  }
VELKLEDGER_PROPERTY(flags, Flags)
VELKLEDGER_PROPERTY(max_size, MaxDatabaseSize)
VELKLEDGER_PROPERTY(max_age_days, MaxAgeDays)
#undef VELKLEDGER_PROPERTY

tERROR velkledger_set_evict_callback(velkledger* db, velkledger_evict_fn callback, void* context) {
  Call call(db);
  if (call.refusal() < 0) return call.refusal();
  db->on_evict = callback;
  db->on_evict_context = context;
  return errOK;
}

tERROR velkledger_get_discards(velkledger* db, uint64_t* count) {
  Call call(db);
  if (call.refusal() < 0) return call.refusal();
  if (count == nullptr) return errPARAMETER_INVALID;
  *count = db->discards;
  return errOK;
}

tERROR velkledger_open(const char* path, const velkledger_options* options, velkledger** out) {
  return Safely([&] { return OpenBody(path, options, out); });
}

tERROR velkledger_put(velkledger* db, uint64_t key, const void* data, uint32_t size) {
  return Safely([&] { return PutBody(db, key, data, size); });
}

tERROR velkledger_save(velkledger* db, const char* path) {
  return Safely([&] { return SaveBody(db, path); });
}

tERROR velkledger_load(velkledger* db, const char* path) {
  return Safely([&] { return LoadBody(db, path); });
}

}  // extern "C"
