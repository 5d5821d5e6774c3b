// The host's inner state, shared by the source files of the host.
//
// One mutex (`mu`) guards the tables below it. It is never held while code
// outside the host runs (callbacks, accessors, methods, receivers, module
// entries, trace sinks), so that such code may call back into the host on
// the same thread.
#ifndef TAVRIN_SRC_HOST_IMPL_H_
#define TAVRIN_SRC_HOST_IMPL_H_

#include <pthread.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/descriptor.h"
#include "tavrin/abi.h"
#include "tavrin/errors.h"
#include "tavrin/host.h"

namespace tavrin {

// A registered interface. Objects keep it alive by a shared pointer.
struct Interface {
  tDWORD iid = 0;
  tDWORD pid = 0;
  tDWORD subtype = 0;
  tDWORD version = 0;
  tDWORD vendor = 0;
  tDWORD flags = 0;
  tDWORD state_size = 0;
  std::array<tvCallback, TV_CALLBACK_SLOTS> callbacks{};
  std::vector<tvMethod> methods;
  std::vector<tvPropertyEntry> properties;
  int module = -1;  // index of the module that registered it, -1: none
};

struct LockSegment;

// A number no host of the process had before, from 1.
uint64_t NextHostSerial();

// Host-side state of a mutex object (interface 14); its `data` points here.
struct MutexState {
  std::string name;
  LockSegment* segment = nullptr;  // set by CompleteObject; mapped for good
};

struct ObjectRecord {
  tvObject obj{};  // the handle is &obj
  tDWORD iid = 0;
  std::shared_ptr<const Interface> iface;  // null for the root and mutexes
  hOBJECT parent = nullptr;
  std::vector<hOBJECT> children;  // in creation order
  bool complete = false;
  bool closing = false;
  std::unique_ptr<unsigned char[]> state;  // the zero-filled state record
  std::unique_ptr<MutexState> mutex;
};

// A module attached to the host. `library` and `path` are for a module
// loaded from a shared object (dlopen, entry found by TV_MODULE_ENTRY_NAME,
// metadata section checked first): Detach is where its library is closed,
// after TV_REASON_UNLOAD. A module attached by its entry point has none.
struct Module {
  tvModuleEntryFn entry = nullptr;
  void* library = nullptr;
  std::string path;
};

// Where trace lines go. Replaced as a whole, so that a line being written
// keeps its sink (and its descriptor) alive.
struct TraceOutput {
  enum Kind { kStderr, kFile, kCallback } kind = kStderr;
  velk::platform::Descriptor fd;  // kFile's
  TraceSink callback;
};

class Host::Impl {
 public:
  explicit Impl(HostOptions opts);

  // ---- the object table (callers hold mu) ----
  ObjectRecord* Find(hOBJECT obj);
  bool IsRoot(hOBJECT obj) const { return obj == &root_record->obj; }

  // Creates an object, its state record and runs ObjectInit; shared by
  // Host::CreateObject and CreateChildObject.
  tERROR Create(hOBJECT parent, tDWORD iid, hOBJECT* out);
  tERROR Complete(hOBJECT obj);
  tERROR Close(hOBJECT obj);
  // Frees a record and its children without calling the object's ObjectClose
  // (a failed ObjectInit).
  void Discard(hOBJECT obj);
  tERROR CloseRecord(hOBJECT obj, bool run_close);

  tERROR Register(hOBJECT root, tDWORD iid, tDWORD pid, tDWORD subtype, tDWORD version,
                  tDWORD vendor, const tvCallback* callbacks, tDWORD callback_count,
                  const tvMethod* methods, tDWORD method_count, const tvPropertyEntry* properties,
                  tDWORD property_count, tDWORD state_size, tDWORD flags);

  tERROR GetProperty(hOBJECT obj, tDWORD prop_id, void* buffer, tDWORD size, tDWORD* out_size);
  tERROR SetProperty(hOBJECT obj, tDWORD prop_id, const void* buffer, tDWORD size,
                     tDWORD* out_size);

  // ---- mutex objects (mutex.cpp) ----
  tERROR CompleteMutex(hOBJECT obj);
  tERROR GetMutexProperty(ObjectRecord* rec, tDWORD prop_id, void* buffer, tDWORD size,
                          tDWORD* out_size);
  tERROR SetMutexProperty(ObjectRecord* rec, tDWORD prop_id, const void* buffer, tDWORD size,
                          tDWORD* out_size);

  // ---- modules ----
  tERROR Attach(const Module& module);
  void Detach(size_t index);

  // ---- services ----
  tERROR Allocate(hOBJECT obj, void** out_block, tDWORD size);
  tERROR Free(hOBJECT obj, void* block);
  tERROR Send(hOBJECT obj, tDWORD msg_class, tDWORD msg_id, void* context, void* buffer,
              tDWORD* size);
  tERROR ResolveTable(hOBJECT root, tDWORD* out_resolved, const tvImportEntry* table);
  tERROR ResolveFunction(hOBJECT root, void** slot, tDWORD module, tDWORD function_id);
  tERROR Now(tDATETIME* out);
  tERROR IntervalGet(const tDATETIME* dt, const tDATETIME* base, int64_t* out_count, int64_t unit);

  void EmitLine(hOBJECT obj, tDWORD level, const std::string& line);

  const HostOptions options;
  std::string lock_namespace;
  Host* previous_active = nullptr;

  mutable std::mutex mu;
  std::unordered_map<hOBJECT, std::unique_ptr<ObjectRecord>> objects;
  ObjectRecord* root_record = nullptr;
  std::map<tDWORD, std::shared_ptr<const Interface>> interfaces;
  std::vector<Module> modules;
  int attaching_module = -1;  // index of the module whose entry is running

  // Messages.
  struct Receiver {
    int id;
    tDWORD msg_class;
    tDWORD msg_id;
    std::shared_ptr<MessageReceiver> fn;
  };
  std::vector<Receiver> receivers;
  int next_receiver_id = 1;

  // Heap: the blocks handed out and not yet freed.
  std::unordered_set<void*> blocks;
  int64_t alloc_fail_after = 0;
  int64_t alloc_fail_count = 0;  // 0: no failure injected, -1: all from then on
  int64_t alloc_attempts = 0;    // since the last FailAllocations

  // Clock.
  bool fixed_clock = false;
  tDATETIME clock_ns = 0;
  tERROR now_fail_code = errOK;
  int now_fail_count = 0;
  tERROR interval_fail_code = errOK;
  int interval_fail_count = 0;

  // Injected failures of registration and imports (errOK: none).
  tERROR registration_fail = errOK;
  tERROR import_table_fail = errOK;
  tERROR import_function_fail = errOK;

  // Objects closed so far; a client that keeps methods of an object checks
  // them again when it changed. Changed under mu.
  std::atomic<uint64_t> closes{0};
  // Tells this host from every other of the process, past ones included.
  const uint64_t serial = NextHostSerial();

  HostStats counters;  // under mu, except lines_formatted
  std::atomic<uint64_t> lines_formatted{0};

  // Long lock waits: `has_lock_wait_listener` lets the waits whose time-out
  // is short, and those nobody listens to, pass without taking the mutex.
  std::atomic<bool> has_lock_wait_listener{false};
  std::mutex lock_wait_mu;  // guards `lock_wait_listener`
  std::shared_ptr<const LockWaitListener> lock_wait_listener;

  // Tracing.
  std::atomic<tDWORD> trace_level;
  std::mutex sink_mu;  // guards `sink`
  std::shared_ptr<const TraceOutput> sink;
  std::recursive_mutex output_mu;  // one line at a time; a sink may trace again

  static Host::Impl* ActiveImpl();
  static const tvSystemServices kServices;
  static const tvMutexMethods kMutexMethods;
};

// Closes the library of a module loaded from a file (module_loader.cpp),
// after its unload; null is ignored.
void CloseModuleLibrary(void* library);

// The standard codes for an errno value.
tERROR ErrorFromErrno(int error);

// Runs a service body so that no C++ exception reaches the module that called
// the service.
template <class F>
tERROR Guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return errOUT_OF_MEMORY;
  } catch (...) {
    return errGENERIC_FAILURE;
  }
}

// The interface 14 methods and the exported imports, as plain functions.
tERROR MutexSyncLock(hOBJECT mutex, tDWORD timeout_ms);
tERROR MutexSyncRelease(hOBJECT mutex);
// The same on a given host.
tERROR LockMutex(Host::Impl* host, hOBJECT mutex, tDWORD timeout_ms);
tERROR ReleaseMutex(Host::Impl* host, hOBJECT mutex);
// Fills a tvMutexRef (the TV_FN_MUTEX_REF import).
tERROR ImportMutexRef(hOBJECT mutex, tvMutexRef* out);
// The text that names a mutex object's lock machine-wide (the
// TV_FN_MUTEX_IDENTITY import): its segment's name, of the namespace and
// the object's name.
tERROR ImportMutexIdentity(hOBJECT mutex, char* out, tDWORD size);
// Makes every ref look its object up again: called when a mutex object
// closes and when the active host changes.
void InvalidateMutexRefs();
tERROR ImportNow(tDATETIME* out);
tERROR ImportDTIntervalGet(const tDATETIME* dt, const tDATETIME* base, int64_t* out_count,
                           int64_t unit);
tERROR ImportTrace(hOBJECT obj, tDWORD level, const char* format, va_list args);
const volatile tDWORD* ImportTraceThreshold();
// Mirrors the threshold of the host that is now active (null: none) in the
// word ImportTraceThreshold gives out.
void PublishTraceThreshold(const Host* active);

}  // namespace tavrin

#endif  // TAVRIN_SRC_HOST_IMPL_H_
