#include "services/imports.h"

#include <atomic>

#include "services/trace.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger_interface.h"

namespace velk::services {
namespace {

std::atomic<hOBJECT> g_root{nullptr};

tvNowFn g_now = nullptr;
// Optional: a host without it is locked through the mutex objects' methods.
std::atomic<tvMutexRefFn> g_mutex_ref{nullptr};
tvDTIntervalGetFn g_dt_interval_get = nullptr;
// Optional too: a host without it has one lock for every object of a name.
std::atomic<tvMutexIdentityFn> g_mutex_identity{nullptr};

// Entries {slot, module number, function id}; a zero entry ends the table.
const tvImportEntry kImports[] = {
    {reinterpret_cast<void**>(&g_now), TV_MODULE_DATETIME, TV_FN_NOW},
    {reinterpret_cast<void**>(&g_dt_interval_get), TV_MODULE_KERNEL, TV_FN_DT_INTERVAL_GET},
    {nullptr, 0, 0},
};

// A function of the kernel module that the host may lack: null then.
void* ResolveOptional(hOBJECT root, tDWORD function_id) {
  void* fn = nullptr;
  if (root->sys->ResolveImportFunction == nullptr ||
      root->sys->ResolveImportFunction(root, &fn, TV_MODULE_KERNEL, function_id,
                                       tavrin::kPidVelkLedger) < 0)
    return nullptr;
  return fn;
}

}  // namespace

tERROR AttachToHost(hOBJECT root) {
  g_root.store(root);
  if (root == nullptr || root->sys == nullptr || root->sys->ResolveImportTable == nullptr)
    return errGENERIC_FAILURE;
  tERROR err = root->sys->ResolveImportTable(root, nullptr, kImports, tavrin::kPidVelkLedger);
  if (err < 0) {
    Trace(root, kTraceError, "velk\tcannot resolve imports, %terr", err);
    return err;
  }
  // The table is all or nothing; these may be missing.
  g_mutex_ref.store(reinterpret_cast<tvMutexRefFn>(ResolveOptional(root, TV_FN_MUTEX_REF)));
  g_mutex_identity.store(
      reinterpret_cast<tvMutexIdentityFn>(ResolveOptional(root, TV_FN_MUTEX_IDENTITY)));
  return err;
}

void DetachFromHost() {
  g_root.store(nullptr);
  ResetTrace();
  // The functions belong to the host we leave.
  g_now = nullptr;
  g_mutex_ref.store(nullptr);
  g_mutex_identity.store(nullptr);
  g_dt_interval_get = nullptr;
}

hOBJECT Root() { return g_root.load(); }

tERROR MutexRef(hOBJECT mutex, tvMutexRef* out) {
  tvMutexRefFn fn = g_mutex_ref.load();
  return fn != nullptr ? fn(mutex, out) : errIMPORT_NOT_FOUND;
}

tERROR MutexIdentity(hOBJECT mutex, char* out, tDWORD size) {
  tvMutexIdentityFn fn = g_mutex_identity.load();
  return fn != nullptr ? fn(mutex, out, size) : errIMPORT_NOT_FOUND;
}

tERROR Now(tDATETIME* out) {
  tvNowFn fn = g_now;
  return fn != nullptr ? fn(out) : errGENERIC_FAILURE;
}

tERROR DTIntervalGet(const tDATETIME* dt, const tDATETIME* base, int64_t* out_count, int64_t unit) {
  tvDTIntervalGetFn fn = g_dt_interval_get;
  return fn != nullptr ? fn(dt, base, out_count, unit) : errGENERIC_FAILURE;
}

}  // namespace velk::services
