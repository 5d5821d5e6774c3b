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

// Entries {slot, module number, function id}; a zero entry ends the table.
const tvImportEntry kImports[] = {
    {reinterpret_cast<void**>(&g_now), TV_MODULE_DATETIME, TV_FN_NOW},
    {reinterpret_cast<void**>(&g_dt_interval_get), TV_MODULE_KERNEL, TV_FN_DT_INTERVAL_GET},
    {nullptr, 0, 0},
};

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
  // The table is all or nothing; this one may be missing.
  void* ref = nullptr;
  if (root->sys->ResolveImportFunction == nullptr ||
      root->sys->ResolveImportFunction(root, &ref, TV_MODULE_KERNEL, TV_FN_MUTEX_REF,
                                       tavrin::kPidVelkLedger) < 0)
    ref = nullptr;
  g_mutex_ref.store(reinterpret_cast<tvMutexRefFn>(ref));
  return err;
}

void DetachFromHost() {
  g_root.store(nullptr);
  ResetTrace();
  // The functions belong to the host we leave.
  g_now = nullptr;
  g_mutex_ref.store(nullptr);
  g_dt_interval_get = nullptr;
}

hOBJECT Root() { return g_root.load(); }

tERROR MutexRef(hOBJECT mutex, tvMutexRef* out) {
  tvMutexRefFn fn = g_mutex_ref.load();
  return fn != nullptr ? fn(mutex, out) : errIMPORT_NOT_FOUND;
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
