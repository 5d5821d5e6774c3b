// The module's trace wrapper.
//
// Every line of the module begins with "velk\t" and goes to the host's Trace
// with the object concerned. The host's Trace and its threshold word are
// resolved at the first use and again at each call until that succeeds. A
// line above the threshold is dropped here, inline, before any argument is
// passed on: the level-600 traces of the record paths then cost a load and a
// comparison.
#ifndef VELK_SERVICES_TRACE_H_
#define VELK_SERVICES_TRACE_H_

#include <atomic>
#include <cstdint>

#include "platform/error.h"
#include "tavrin/abi.h"
#include "tavrin/trace_levels.h"

namespace velk::services {

using tavrin::kTraceDetail;
using tavrin::kTraceError;
using tavrin::kTraceGrowth;
using tavrin::kTraceMilestone;
using tavrin::kTraceNotable;
using tavrin::kTraceRegistration;

namespace trace_internal {

// The host's threshold word, null until resolved.
extern std::atomic<const volatile tDWORD*> g_threshold;

inline bool Dropped(tDWORD level) {
  const volatile tDWORD* threshold = g_threshold.load(std::memory_order_acquire);
  return threshold != nullptr && level > __atomic_load_n(threshold, __ATOMIC_RELAXED);
}

// The call to the host, with the resolution and the checks.
tERROR Write(hOBJECT obj, tDWORD level, const char* format, ...);

}  // namespace trace_internal

// Writes one line. Returns the host's result, errOK for a line above the
// host's threshold, or errGENERIC_FAILURE (and the line is lost) without a
// root object or a trace function. Callers ignore it.
template <class... Args>
inline tERROR Trace(hOBJECT obj, tDWORD level, const char* format, Args... args) {
  if (trace_internal::Dropped(level)) return 0;
  return trace_internal::Write(obj, level, format, args...);
}

// Whether a line of `level` would be written: a body that traces several
// lines of one level asks once.
inline bool Tracing(tDWORD level) { return !trace_internal::Dropped(level); }

// Traces a failed system call where the routine and its object are known:
// "velk\t<routine>: <call> failed for <object>: <errno's name> (<errno>)".
// `object` is the path or region name the call was about.
void TraceSystemError(hOBJECT obj, tDWORD level, const char* routine, const char* object,
                      const platform::SystemError& error);

// Forgets the resolved function and threshold (the module is being detached).
void ResetTrace();

// Addresses go into traces whole, as 64-bit values.
inline uint64_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace velk::services

#endif  // VELK_SERVICES_TRACE_H_
