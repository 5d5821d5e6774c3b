// Trace levels by use, shared by the host and the modules it loads. A line
// is recorded when its level is at or below the host's threshold.
#ifndef TAVRIN_TRACE_LEVELS_H_
#define TAVRIN_TRACE_LEVELS_H_

#include "tavrin/abi.h"

namespace tavrin {

enum TraceLevel : tDWORD {
  kTraceGrowth = 100,
  kTraceRegistration = 200,
  kTraceError = 300,
  kTraceNotable = 400,
  kTraceMilestone = 500,
  kTraceDetail = 600,
};

}  // namespace tavrin

#endif  // TAVRIN_TRACE_LEVELS_H_
