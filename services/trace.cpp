/*
 * Passes trace lines to the host through functions looked up on demand. A line needs the stored
 * root object; the first one resolves the host's trace function and threshold address, which later
 * lines reuse from two atomics. ResetTrace empties both, so a later attach resolves them again.
 */
#include "services/trace.h"

#include "services/imports.h"
#include "tavrin/errors.h"

namespace velk::services {
namespace trace_internal {

// Holds the address of the host's threshold, not a copy, so a level changed there is seen without
// another lookup.
std::atomic<const volatile tDWORD*> g_threshold{nullptr};

}  // namespace trace_internal

namespace {

inline constexpr tDWORD kTraceResolvePid = 2;

// Filled at first use; every thread that fills them stores the same values.
std::atomic<tvTraceFn> g_trace{nullptr};

void* ResolveImport(hOBJECT root, tDWORD function_id) {
  if (root->sys == nullptr || root->sys->ResolveImportFunction == nullptr) return nullptr;
  void* slot = nullptr;
  if (root->sys->ResolveImportFunction(root, &slot, TV_MODULE_KERNEL, function_id,
                                       kTraceResolvePid) < 0)
    return nullptr;
  return slot;
}

tvTraceFn ResolveTrace(hOBJECT root) {
  tvTraceFn fn = g_trace.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<tvTraceFn>(ResolveImport(root, TV_FN_TRACE));
    if (fn == nullptr) return nullptr;
    g_trace.store(fn, std::memory_order_release);
  }
  // Until the threshold is known every line goes to the host, which checks it.
  if (trace_internal::g_threshold.load(std::memory_order_acquire) == nullptr) {
    // A missing threshold is no failure: the line still goes out, and the lookup is repeated on
    // the next call.
    auto get = reinterpret_cast<tvTraceThresholdFn>(ResolveImport(root, TV_FN_TRACE_THRESHOLD));
    if (get != nullptr) trace_internal::g_threshold.store(get(), std::memory_order_release);
  }
  return fn;
}

}  // namespace

namespace trace_internal {

tERROR Write(hOBJECT obj, tDWORD level, const char* format, ...) {
  hOBJECT root = Root();
  if (root == nullptr) return errGENERIC_FAILURE;
  tvTraceFn fn = ResolveTrace(root);
  if (fn == nullptr) return errGENERIC_FAILURE;
  // Tested only after ResolveTrace, which may just have filled the threshold; a dropped line
  // counts as success.
  if (Dropped(level)) return errOK;
  va_list args;
  va_start(args, format);
  tERROR err = fn(obj, level, format, args);
  va_end(args);
  return err;
}

}  // namespace trace_internal

void ResetTrace() {
  trace_internal::g_threshold.store(nullptr, std::memory_order_release);
  g_trace.store(nullptr, std::memory_order_release);
}

void TraceSystemError(hOBJECT obj, tDWORD level, const char* routine, const char* object,
                      const platform::SystemError& error) {
  // For ENOENT from mkstemps the line ends "mkstemps failed for <object>: ENOENT (2)" on Linux.
  Trace(obj, level, "velk\t%s: %s failed for %s: %s (%d)", routine, error.call, object,
        platform::ErrorName(error.error), error.error);
}

}  // namespace velk::services
