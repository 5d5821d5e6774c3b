// Tavrin: a small host for object modules.
//
// A Host keeps the root object, the registered interfaces and the objects
// made of them; it serves the object services of abi.h (heap, messages,
// child objects, string properties), the mutex objects of interface 14, the
// imported functions (Now, DTIntervalGet, Trace, TraceThreshold) and tracing. One Host is
// active per process at a time: the imported functions and the service table
// are plain functions and reach it through that. A Host made while another
// exists is the active one until it is destroyed; the service table then
// knows only its objects.
//
// The host holds none of its locks while code of others runs (callbacks,
// accessors, methods, message receivers, module entries), so such code may
// call back into the host on the same thread.
//
// Test controls (a fixed clock, failures injected into the heap, the clock and
// the imports) are part of the API so that hosts of tests and tools alike can
// drive a module into its failure paths.
#ifndef TAVRIN_HOST_H_
#define TAVRIN_HOST_H_

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/abi.h"
#include "tavrin/errors.h"
#include "tavrin/trace_levels.h"

namespace tavrin {

struct HostOptions {
  // Namespace of the mutex objects' names. Empty: the user's own ("u<uid>"),
  // shared by every program of the user. Processes that must share a lock
  // must share the namespace; tests give each test a namespace of its own.
  std::string lock_namespace;
  // Lines of a level above this are dropped before any formatting.
  tDWORD trace_level = 0;
};

// Receives one formatted trace line (without a line end).
using TraceSink = std::function<void(hOBJECT obj, tDWORD level, const std::string& line)>;

// Told, on the waiting thread, of a wait for a machine-wide lock that has
// lasted kLongLockWaitMs: `waiting` with the pid the lock's segment names as
// its holder (in the holder's own pid namespace; 0 for none), then `ended`
// when that wait ends, the lock taken or not. Only waits whose time-out is
// longer are told; either function may be empty.
struct LockWaitListener {
  std::function<void(uint32_t holder_pid)> waiting;
  std::function<void()> ended;
};
inline constexpr tDWORD kLongLockWaitMs = 1000;

// Receives a message sent by a module with SendHostMessage.
using MessageReceiver = std::function<tERROR(hOBJECT sender, tDWORD msg_class, tDWORD msg_id,
                                             void* context, void* buffer, tDWORD* size)>;

// Counters of what modules asked of the host; tests read them.
struct HostStats {
  uint64_t now_calls = 0;
  uint64_t interval_calls = 0;
  uint64_t lines_formatted = 0;  // trace lines that passed the threshold
  uint64_t allocations = 0;      // blocks handed out
  uint64_t frees = 0;            // blocks given back
  uint64_t messages_sent = 0;
};

class Host {
 public:
  explicit Host(HostOptions options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The host of this process, or null when none exists.
  static Host* Active();

  hOBJECT root();

  // ---- modules ----
  // Attaches a module by its entry point: calls it with TV_REASON_LOAD and
  // the root object. Returns the entry's result code, or errMODULE_NOT_VALID
  // when the entry returned 0 without one. A module whose load fails (a
  // negative code) gets TV_REASON_UNLOAD at once and is not kept; interfaces
  // it registered are withdrawn. Attached modules get TV_REASON_UNLOAD, in
  // reverse order, when the host is destroyed, after every remaining object
  // was closed.
  tERROR AttachModule(tvModuleEntryFn entry);
  // Loads a module from a shared object and attaches it like AttachModule;
  // its library is closed after its TV_REASON_UNLOAD. Before the file is
  // loaded, its TV_METADATA_SECTION section is read (ReadModuleMetadata) and
  // checked: at least 32 bytes, the "Tavrin\0metadata\0" prefix, and its
  // last 16 bytes the MD5 of the bytes before them. A file that fails (no
  // such section, a wrong digest, no entry point TV_MODULE_ENTRY_NAME, not
  // loadable) is refused with errMODULE_NOT_VALID; one that cannot be
  // opened with the code of the system's error; a library that a host of
  // this process has loaded already with errNOT_SUPPORTED (a module serves
  // one root object). Otherwise the entry's result, as AttachModule. On a
  // failure `error` (when given) says why, and the same is traced at level
  // 300 on the root object.
  tERROR LoadModule(const std::string& path, std::string* error = nullptr);
  // The bytes of a file's TV_METADATA_SECTION section, read from its ELF
  // section table (64-bit little-endian files only) without loading it and
  // without checking them. errMODULE_NOT_VALID for a file that is not ELF,
  // whose tables point outside it, or that has no such section (or two);
  // `error` says why.
  static tERROR ReadModuleMetadata(const std::string& path, std::vector<uint8_t>* out,
                                   std::string* error = nullptr);

  // ---- objects ----
  // Makes an object of a registered interface: a zero-filled state record of
  // the registered size, then ObjectInit. For interface 14 a mutex object.
  // The object is not usable until CompleteObject. `parent` is the root or
  // another object; the object is closed with its parent. A failing
  // ObjectInit frees the object again (ObjectClose is not called) and its
  // code is returned; errINTERFACE_NOT_FOUND for an iid nobody registered.
  tERROR CreateObject(hOBJECT parent, tDWORD iid, hOBJECT* out);
  // ObjectInitDone (for a mutex: opens its machine-wide lock by its name;
  // errPARAMETER_INVALID without a name, errACCESS_DENIED for a segment that
  // is not the user's own, traced at kTraceError with its owner and mode). Once per object: a
  // second call is refused. A failure leaves the object incomplete; its creator closes it.
  tERROR CompleteObject(hOBJECT obj);
  // ObjectClose, then closes the object's children (newest first) and frees
  // its state record. Returns ObjectClose's failure, else errOK.
  //
  // Every call that takes a handle refuses one the host does not know with
  // errPARAMETER_INVALID. A handle is the object's address: after a close the
  // address may be given to a new object, so a stale handle is only caught
  // until then.
  tERROR CloseObject(hOBJECT obj);

  // How many objects this host has closed so far. A client that keeps an
  // object's method pointers (Method) may use them for as long as this count
  // has not changed since it read them: only a close takes an object's
  // methods away. Any thread may read it.
  uint64_t CloseCount() const { return closes_->load(std::memory_order_acquire); }

  // Property access: constants come from the property table (read-only:
  // errPROPERTY_READ_ONLY), the others go through the accessors, whose result
  // and out size are returned unchanged. errPROPERTY_NOT_FOUND for an id the
  // interface does not have. `out_size` may be null. Mutex objects have
  // TV_PROP_OBJECT_NAME, writable until CompleteObject.
  tERROR GetProperty(hOBJECT obj, tDWORD prop_id, void* buffer, tDWORD size, tDWORD* out_size);
  tERROR SetProperty(hOBJECT obj, tDWORD prop_id, const void* buffer, tDWORD size,
                     tDWORD* out_size);
  // The method in `slot` of the object's interface; null past the table.
  tvMethod Method(hOBJECT obj, tDWORD slot);
  // The interface id of an object, 0 for a handle the host does not know.
  tDWORD InterfaceOf(hOBJECT obj);

  // ---- messages ----
  // SendHostMessage calls every receiver of its (class, id) pair, in the
  // order they were added, on the sender's thread, and returns the first
  // negative result of a receiver, else errOK (also when there is none).
  // Returns an id for RemoveReceiver.
  int AddReceiver(tDWORD msg_class, tDWORD msg_id, MessageReceiver receiver);
  void RemoveReceiver(int id);

  // ---- long lock waits ----
  // Replaces the listener of this host's waits for mutex objects' locks (the
  // module's, through its imported mutex refs, and Mutex::Lock); an empty
  // one tells nobody, and a wait that nobody is told of is one wait of the
  // policy, not two.
  void SetLockWaitListener(LockWaitListener listener);

  // ---- tracing ----
  // The active host's level is also the word the TraceThreshold import
  // points at.
  void SetTraceLevel(tDWORD level);
  tDWORD trace_level() const;
  // Sinks: standard error, a file (appended to, created 0600), or a
  // callback. Replaces the current sink; the default is standard error.
  // Lines go out one at a time (the callback is never called concurrently
  // with itself); to a stream as the line and a line end, nothing else.
  void TraceToStderr();
  tERROR TraceToFile(const std::string& path);
  void TraceToCallback(TraceSink sink);
  // Formats and records one line when `level` passes the threshold
  // (level <= trace_level); below it nothing is read of the arguments.
  tERROR TraceV(hOBJECT obj, tDWORD level, const char* format, va_list args);
  tERROR Trace(hOBJECT obj, tDWORD level, const char* format, ...);

  // ---- clock ----
  // Fix the clock at `ns` since 1970 (or at the start of day `day`); until
  // then Now reads the system's real-time clock.
  void SetClock(tDATETIME ns);
  void SetClockDay(uint32_t day);
  void UseSystemClock();
  // Make the next `count` calls fail with `code` (count -1: every call;
  // errOK clears). A failing call writes nothing. Calls are counted in
  // stats() whether they fail or not.
  void FailNow(tERROR code, int count = -1);
  void FailDTIntervalGet(tERROR code, int count = -1);

  // ---- heap ----
  // Fail allocation number `after` + 1 and the `count` - 1 after it
  // (count -1: every one from then on). FailAllocations(0, 0) clears it.
  void FailAllocations(int after, int count = -1);

  // ---- imports and registration ----
  void FailImportTable(tERROR code);     // 0 clears
  void FailImportFunction(tERROR code);  // 0 clears
  void FailRegistration(tERROR code);    // 0 clears

  HostStats stats() const;

  // ---- lock namespaces ----
  // The namespace of this host's mutex objects (the option, or the default).
  const std::string& lock_namespace() const;
  // "u<uid>" of the effective user.
  static std::string DefaultLockNamespace();
  // The shared memory name ("/tavrin-lock+<namespace>+<name>", both parts
  // escaped) of the lock `name` in a namespace; empty when the result would
  // be too long for the system.
  static std::string LockSegmentName(const std::string& lock_namespace, const std::string& name);
  // The file that segment lives in, in /dev/shm: it depends on the namespace
  // and the name alone, never on the environment. For messages; empty when
  // the name is empty or too long.
  static std::string LockSegmentPath(const std::string& lock_namespace, const std::string& name);
  // Removes every lock segment of a namespace (tests clean up with it). No
  // object of the namespace may be open in this process. Returns the number
  // removed, or a negative code when the segments cannot be listed.
  static int RemoveLockNamespace(const std::string& lock_namespace);

  class Impl;

 private:
  friend class Mutex;  // locks through its own host, active or not
  std::unique_ptr<Impl> impl_;
  // The close count in impl_, read inline: clients check it on every call.
  const std::atomic<uint64_t>* closes_;
};

// The machine-wide lock of interface 14, for host programs; modules reach it
// through tvMutexMethods. It is a POSIX shared memory segment
// (LockSegmentName) holding a process-shared, robust, recursive mutex,
// created owner-only; segments are never removed by normal use, and a
// process keeps its mappings of them to its end, so that a holder that exits
// or dies leaves the lock owner-died. Lock: errOK, or warnMUTEX_OWNER_DIED
// (held; its last holder died holding it), errTIMEOUT (not before the
// time-out has passed; 0: only a try), errSYSTEM_FAILURE. The holding thread
// may lock again and releases as often. Closing the object does not release
// a lock it holds. Waiters line up: a holder keeps the lock for a time slice
// of calls while others wait, then it goes to the next in line.
// When creation failed, status() is the code and Lock/Release return it.
class Mutex {
 public:
  Mutex(Host& host, const std::string& name);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  tERROR status() const { return status_; }
  hOBJECT handle() const { return obj_; }
  tERROR Lock(tDWORD timeout_ms);
  tERROR Release();
  // The pid of the process holding the lock now (in its own pid namespace),
  // 0 when nobody does or the object failed. For messages: it may change at
  // once, and a holder that died is named until the lock is taken again.
  uint32_t HolderPid() const;

 private:
  Host& host_;
  hOBJECT obj_ = nullptr;
  tERROR status_ = errOK;
};

// The trace formatter: printf directives (flags, width, precision, `*`,
// lengths hh h l ll z j t L, conversions d i u x X o c s p e f g a %), the I64
// size prefix ("%016I64X") and %terr (one tERROR, rendered by ErrorText).
// Width and precision are capped at 4096; %n writes nothing.
std::string FormatTraceV(const char* format, va_list args);
std::string FormatTrace(const char* format, ...);

// "errRECORD_NOT_FOUND (0x8000004C)", or "0x12345678" for an unknown code.
std::string ErrorText(tERROR code);

}  // namespace tavrin

#endif  // TAVRIN_HOST_H_
