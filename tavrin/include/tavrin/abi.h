// The binary contract between the Tavrin host and the modules it loads.
//
// Plain C types only: a module includes this header and nothing else of the
// host, and links against nothing of it. Everything a module asks of the host
// goes through the service table reached from the object it is handed; every
// table a module gives the host is made of these structures.
#ifndef TAVRIN_ABI_H_
#define TAVRIN_ABI_H_

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tERROR;  // negative: failure, 0: success, positive: warning
typedef uint32_t tDWORD;
typedef uint64_t tDATETIME;  // nanoseconds since 1970-01-01 UTC

typedef struct tvObject* hOBJECT;

// ---- tables a module hands to RegisterInterface ---------------------------

// One slot of the internal callback table (12 slots).
typedef tERROR (*tvCallback)(hOBJECT obj);

enum {
  TV_CALLBACK_SLOTS = 12,
  TV_CALLBACK_OBJECT_INIT = 2,       // after the state record is allocated
  TV_CALLBACK_OBJECT_INIT_DONE = 3,  // when the creator completes the object
  TV_CALLBACK_OBJECT_CLOSE = 5,      // before the state record is freed
};

// A method slot. The host stores and hands out the pointer; callers cast it
// to the method's real signature (the typed client API does that).
typedef void (*tvMethod)(void);

// Property accessor: object, out size, property id (ignored by most
// accessors), buffer (may be null), buffer size in bytes.
typedef tERROR (*tvPropAccessor)(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, void* buffer,
                                 tDWORD size);

// One property. A constant property has a value (a number, or the address of
// a text) and a size, and no accessors.
// Entry flags of a property. A constant property (no accessors) whose value
// is the address of its `size` bytes (a text) carries TV_PROP_BY_ADDRESS;
// without it the value itself is the constant, `size` bytes of it
// (little-endian; 4: a u32).
#define TV_PROP_CONSTANT 0x4u
#define TV_PROP_BY_ADDRESS 0x8u

typedef struct tvPropertyEntry {
  tDWORD id;
  uintptr_t value;
  tDWORD size;
  tDWORD flags;
  tvPropAccessor get;
  tvPropAccessor set;
} tvPropertyEntry;

// One import: the slot that receives the function, the host module that
// exports it and the function's id. A zero entry ends the table.
typedef struct tvImportEntry {
  void** slot;
  tDWORD module;
  tDWORD function_id;
} tvImportEntry;

// ---- services of every object ----------------------------------------------

typedef struct tvSystemServices {
  tERROR (*AllocateMemory)(hOBJECT obj, void** out_block, tDWORD size);
  tERROR (*FreeMemory)(hOBJECT obj, void* block);
  // Delivered synchronously to every receiver registered for the pair.
  tERROR (*SendHostMessage)(hOBJECT obj, tDWORD msg_class, tDWORD msg_id, void* context,
                            void* buffer, tDWORD* size);
  tERROR (*CreateChildObject)(hOBJECT obj, hOBJECT* out_child, tDWORD iid, tDWORD pid,
                              tDWORD subtype);
  tERROR (*SetStringProperty)(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, const char* text,
                              tDWORD size, int32_t codepage);
  tERROR (*CompleteChildObject)(hOBJECT obj);

  // Services of the root object only; other objects answer them with
  // errOBJECT_NOT_ROOT.
  tERROR (*RegisterInterface)(hOBJECT root, tDWORD iid, tDWORD pid, tDWORD subtype, tDWORD version,
                              tDWORD vendor, const tvCallback* callbacks, tDWORD callback_count,
                              const tvMethod* methods, tDWORD method_count,
                              const tvPropertyEntry* properties, tDWORD property_count,
                              tDWORD state_size, tDWORD flags);
  tERROR (*ResolveImportTable)(hOBJECT root, tDWORD* out_resolved, const tvImportEntry* table,
                               tDWORD pid);
  tERROR (*ResolveImportFunction)(hOBJECT root, void** slot, tDWORD module, tDWORD function_id,
                                  tDWORD pid);
} tvSystemServices;

// What every object handle points at. `vtbl` is the interface's method table
// (for interface 14, a tvMutexMethods); `data` the object's state record,
// zero-filled, of the size its interface registered.
struct tvObject {
  const tvSystemServices* sys;
  const void* vtbl;
  void* data;
};

// ---- interface 14: the machine-wide mutex ---------------------------------

#define TV_IID_MUTEX 14u
#define TV_PROP_OBJECT_NAME 0x20900040u

// A SyncLock time-out that never expires.
#define TV_TIMEOUT_INFINITE 0xFFFFFFFFu

typedef struct tvMutexMethods {
  // Negative on time-out or failure; warnMUTEX_OWNER_DIED when the previous
  // holder died holding it (the lock is then held and consistent again). A
  // held lock is spun for (tens of microseconds at most) before the wait
  // that the time-out bounds.
  tERROR (*SyncLock)(hOBJECT mutex, tDWORD timeout_ms);
  tERROR (*SyncRelease)(hOBJECT mutex);
} tvMutexMethods;

// A mutex object's lock reached without the host's lookup of the object, for
// a module that locks one object over and over (the TV_FN_MUTEX_REF import
// fills one). Lock and Release take the ref itself; they lock and release
// the object's lock as SyncLock and SyncRelease do, with the same results.
// The host keeps what it found in `lock` and `epoch`; when a mutex object of
// the process was closed since (or another host became the active one), Lock
// looks `mutex` up again first, so a ref of an object that is gone answers
// as SyncLock does (errPARAMETER_INVALID). Release always releases the lock
// its Lock took. One ref may serve every thread of the process; only the
// host writes it after it was filled. A module keeps it beside the object's
// handle and drops it when it closes the object.
typedef struct tvMutexRef tvMutexRef;
struct tvMutexRef {
  tERROR (*Lock)(tvMutexRef* ref, tDWORD timeout_ms);
  tERROR (*Release)(tvMutexRef* ref);
  hOBJECT mutex;
  void* lock;      // the host's
  uint64_t epoch;  // the host's
};

// ---- imported functions -----------------------------------------------------

#define TV_MODULE_KERNEL 1u
#define TV_MODULE_DATETIME 5u
#define TV_FN_NOW 0xA941EA2Fu              // module 5
#define TV_FN_DT_INTERVAL_GET 0x534B7B79u  // module 1
#define TV_FN_TRACE 0x5EC5256Cu            // module 1
#define TV_FN_TRACE_THRESHOLD 0x5EC5256Du  // module 1
#define TV_FN_MUTEX_REF 0x5EC5256Eu        // module 1
#define TV_FN_MUTEX_IDENTITY 0x5EC5256Fu   // module 1

typedef tERROR (*tvNowFn)(tDATETIME* out);
typedef tERROR (*tvDTIntervalGetFn)(const tDATETIME* dt, const tDATETIME* base, int64_t* out_count,
                                    int64_t unit);
// printf directives plus the I64 size prefix and %terr (one tERROR).
typedef tERROR (*tvTraceFn)(hOBJECT obj, tDWORD level, const char* format, va_list args);
// The address of the active host's trace threshold: Trace drops a line whose
// level is above the word's value, so a module may skip such a call itself.
// The address stays valid for the life of the process; the word changes with
// the host's level and with the active host.
typedef const volatile tDWORD* (*tvTraceThresholdFn)(void);
// Fills `out` for a complete mutex object (interface 14), or returns
// errPARAMETER_INVALID / errOBJECT_NOT_COMPLETE as SyncLock would; a host
// without it answers its import with errIMPORT_NOT_FOUND, and the module
// then locks with SyncLock.
typedef tERROR (*tvMutexRefFn)(hOBJECT mutex, tvMutexRef* out);
// Writes into `out` (size bytes, its NUL included) a text that names the
// lock of a complete mutex object (interface 14) machine-wide: the objects
// of any processes give the same text exactly when they lock one lock (one
// name in one lock namespace). errBUFFER_TOO_SMALL when it does not fit,
// errPARAMETER_INVALID / errOBJECT_NOT_COMPLETE as SyncLock would. A module
// that shares state between the holders of one lock tells by it that a
// state made under another lock is not to be shared.
typedef tERROR (*tvMutexIdentityFn)(hOBJECT mutex, char* out, tDWORD size);

// ---- module entry point -----------------------------------------------------

enum {
  TV_REASON_LOAD = 100,
  TV_REASON_UNLOAD = 101,
};

#define TV_MODULE_ENTRY_NAME "TavrinModuleEntry"

// The module's metadata record lives in an ELF section of this name; its
// last 16 bytes are the MD5 of all the bytes before them. It begins with
// "Tavrin\0metadata\0". The host reads and verifies it from the file before
// it loads the module.
#define TV_METADATA_SECTION "tavrin_metadata"
typedef tDWORD (*tvModuleEntryFn)(hOBJECT root, tDWORD reason, tERROR* result);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TAVRIN_ABI_H_
