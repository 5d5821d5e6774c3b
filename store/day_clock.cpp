/*
 * Reads the host's clock, converts the time to whole days and caches the number in the object. If
 * either host call fails, CachedDay keeps its earlier value, which later calls between refreshes
 * go on returning.
 */
#include "store/day_clock.h"

#include "services/imports.h"
#include "services/trace.h"
#include "store/database.h"

namespace velk {

tERROR RefreshCurrentDay(hOBJECT obj, uint32_t* day) {
  DatabaseData* d = Data(obj);
  tDATETIME now = 0;
  tERROR result = services::Now(&now);
  if (result < 0) {
    services::Trace(obj, services::kTraceError, "velk\tNow() failed with %terr", result);
  } else {
    int64_t count = 0;
    result = services::DTIntervalGet(&now, nullptr, &count, kNanosecondsPerDay);
    if (result < 0)
      services::Trace(obj, services::kTraceError, "velk\tDTIntervalGet() failed with %terr",
                      result);
    else
      d->CachedDay = static_cast<uint32_t>(count);
  }
  if (result >= 0) *day = d->CachedDay;
  return result;
}

}  // namespace velk
