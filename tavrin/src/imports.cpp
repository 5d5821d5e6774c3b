// The host's export table and the import services of the root object.
#include <cstring>
#include <string>

#include "host_impl.h"

namespace tavrin {
namespace {

// Maps a pair of module and function id to a host function by a linear search of one constant
// table, and writes the result into the caller's slots. Both resolvers hold the host's mutex and
// check in the same order: the object is known, it is the root, the pointer argument is given, no
// error is being forced, the pair is exported.
struct Export {
  tDWORD module;
  tDWORD function_id;
  void* function;
};

const Export kExports[] = {
    {TV_MODULE_DATETIME, TV_FN_NOW, reinterpret_cast<void*>(&ImportNow)},
    {TV_MODULE_KERNEL, TV_FN_DT_INTERVAL_GET, reinterpret_cast<void*>(&ImportDTIntervalGet)},
    {TV_MODULE_KERNEL, TV_FN_TRACE, reinterpret_cast<void*>(&ImportTrace)},
    {TV_MODULE_KERNEL, TV_FN_TRACE_THRESHOLD, reinterpret_cast<void*>(&ImportTraceThreshold)},
    {TV_MODULE_KERNEL, TV_FN_MUTEX_REF, reinterpret_cast<void*>(&ImportMutexRef)},
    {TV_MODULE_KERNEL, TV_FN_MUTEX_IDENTITY, reinterpret_cast<void*>(&ImportMutexIdentity)},
};

// Null means "not exported" to both callers, so a row must not hold a null function. The first
// match wins.
void* FindExport(tDWORD module, tDWORD function_id) {
  for (const Export& e : kExports) {
    if (e.module == module && e.function_id == function_id) return e.function;
  }
  return nullptr;
}

// All three fields must be zero. An entry with a null slot but a non-zero id is not the end, and
// ResolveTable answers it with errPARAMETER_INVALID.
bool IsEnd(const tvImportEntry& e) { return !e.slot && e.module == 0 && e.function_id == 0; }

}  // namespace

// Resolves the whole table or nothing: every entry is checked before the
// first slot is written.
tERROR Host::Impl::ResolveTable(hOBJECT root, tDWORD* out_resolved, const tvImportEntry* table) {
  // Stands in for a count the caller did not ask for, so that the count can be written without
  // further checks.
  tDWORD ignored;
  if (out_resolved == nullptr) out_resolved = &ignored;
  *out_resolved = 0;
  std::lock_guard lock(mu);
  if (Find(root) == nullptr) return errPARAMETER_INVALID;
  if (!IsRoot(root)) return errOBJECT_NOT_ROOT;
  if (table == nullptr) return errPARAMETER_INVALID;
  if (import_table_fail != errOK) return import_table_fail;
  for (const tvImportEntry* e = table; !IsEnd(*e); ++e) {
    if (e->slot == nullptr) return errPARAMETER_INVALID;
    if (FindExport(e->module, e->function_id) == nullptr) return errIMPORT_NOT_FOUND;
  }
  // Cannot fail half-way: the first pass found every pair, and kExports is constant.
  for (const tvImportEntry* e = table; !IsEnd(*e); ++e) {
    *e->slot = FindExport(e->module, e->function_id);
    ++*out_resolved;
  }
  return errOK;
}

tERROR Host::Impl::ResolveFunction(hOBJECT root, void** slot, tDWORD module, tDWORD function_id) {
  std::lock_guard lock(mu);
  if (Find(root) == nullptr) return errPARAMETER_INVALID;
  if (!IsRoot(root)) return errOBJECT_NOT_ROOT;
  if (slot == nullptr) return errPARAMETER_INVALID;
  if (import_function_fail != errOK) return import_function_fail;
  void* function = FindExport(module, function_id);
  if (function == nullptr) return errIMPORT_NOT_FOUND;
  *slot = function;
  return errOK;
}

tERROR ImportMutexIdentity(hOBJECT mutex, char* out, tDWORD size) {
  return Guarded([&]() -> tERROR {
    Host::Impl* host = Host::Impl::ActiveImpl();
    if (host == nullptr || out == nullptr) return errPARAMETER_INVALID;
    std::string identity;
    {
      std::lock_guard lock(host->mu);
      ObjectRecord* rec = host->Find(mutex);
      if (rec == nullptr || !rec->mutex) return errPARAMETER_INVALID;
      if (!rec->complete) return errOBJECT_NOT_COMPLETE;
      identity = Host::LockSegmentName(host->lock_namespace, rec->mutex->name);
    }
    if (identity.size() + 1 > size) return errBUFFER_TOO_SMALL;
    std::memcpy(out, identity.c_str(), identity.size() + 1);
    return errOK;
  });
}

}  // namespace tavrin
