/*
 * Passes the module's trace lines to the host's trace function. Trace fetches the root object,
 * gets the function from the cached pointer or through the root's import service, and forwards the
 * variable arguments as a va_list. ResetTrace empties the cache, so the next call resolves again.
 */
#include "host/trace.h"

#include <atomic>

#include "host/module.h"
#include "tavrin/errors.h"

namespace velk::host {
namespace {

inline constexpr tDWORD kTraceResolvePid = 2;

// Filled at first use; every thread that fills it stores the same function.
std::atomic<tvTraceFn> g_trace{nullptr};

tvTraceFn ResolveTrace(hOBJECT root) {
  tvTraceFn fn = g_trace.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  if (root->sys == nullptr || root->sys->ResolveImportFunction == nullptr) return nullptr;
  void* slot = nullptr;
  if (root->sys->ResolveImportFunction(root, &slot, TV_MODULE_KERNEL, TV_FN_TRACE,
                                       kTraceResolvePid) < 0)
    return nullptr;
  fn = reinterpret_cast<tvTraceFn>(slot);
  // A null slot after a successful call is stored as null, which still counts as unresolved.
  g_trace.store(fn, std::memory_order_release);
  return fn;
}

}  // namespace

tERROR Trace(hOBJECT obj, tDWORD level, const char* format, ...) {
  // The root serves only the lookup; the line itself is written for obj.
  hOBJECT root = Root();
  if (root == nullptr) return errGENERIC_FAILURE;
  tvTraceFn fn = ResolveTrace(root);
  if (fn == nullptr) return errGENERIC_FAILURE;
  va_list args;
  va_start(args, format);
  tERROR err = fn(obj, level, format, args);
  va_end(args);
  return err;
}

void ResetTrace() { g_trace.store(nullptr, std::memory_order_release); }

}  // namespace velk::host
