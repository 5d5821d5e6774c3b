// The module's trace wrapper.
//
// Every line of the module begins with "velk\t" and goes to the host's Trace
// with the object concerned. The host function is resolved at the first use
// and again at each call until that succeeds; the host checks the level
// before it formats anything.
#ifndef VELK_HOST_TRACE_H_
#define VELK_HOST_TRACE_H_

#include "tavrin/abi.h"

namespace velk::host {

// Trace levels by use.
inline constexpr tDWORD kLevelGrowth = 100;
inline constexpr tDWORD kLevelRegistration = 200;
inline constexpr tDWORD kLevelError = 300;
inline constexpr tDWORD kLevelNotable = 400;
inline constexpr tDWORD kLevelMilestone = 500;
inline constexpr tDWORD kLevelDetail = 600;

// Writes one line. Returns the host's result, or errGENERIC_FAILURE (and the
// line is lost) without a root object or a trace function. Callers ignore it.
tERROR Trace(hOBJECT obj, tDWORD level, const char* format, ...);

// Forgets the resolved function (the module is being detached).
void ResetTrace();

}  // namespace velk::host

#endif  // VELK_HOST_TRACE_H_
