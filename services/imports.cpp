#include "services/imports.h"

#include <atomic>

#include "services/trace.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger_interface.h"

namespace velk::services {
namespace {

std::atomic<hOBJECT> g_root{nullptr};

tvNowFn g_now = nullptr;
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
  if (err < 0) Trace(root, kTraceError, "velk\tcannot resolve imports, %terr", err);
  return err;
}

void DetachFromHost() {
  g_root.store(nullptr);
  ResetTrace();
  // The functions belong to the host we leave.
  g_now = nullptr;
  g_dt_interval_get = nullptr;
}

hOBJECT Root() { return g_root.load(); }

tERROR Now(tDATETIME* out) {
  tvNowFn fn = g_now;
  return fn != nullptr ? fn(out) : errGENERIC_FAILURE;
}

tERROR DTIntervalGet(const tDATETIME* dt, const tDATETIME* base, int64_t* out_count, int64_t unit) {
  tvDTIntervalGetFn fn = g_dt_interval_get;
  return fn != nullptr ? fn(dt, base, out_count, unit) : errGENERIC_FAILURE;
}

}  // namespace velk::services
