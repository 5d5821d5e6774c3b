// The day clock that stamps records with the day of their last access.
#ifndef VELK_STORE_DAY_CLOCK_H_
#define VELK_STORE_DAY_CLOCK_H_

#include <cstdint>

#include "store/database.h"
#include "tavrin/abi.h"

namespace velk {

inline constexpr int64_t kNanosecondsPerDay = 86400000000000LL;

// Writes today's day number (days since 1970) into *day. The host's clock is
// asked on the object's first call and then every 256th; the calls between
// return the cached day with 0. A failed refresh is traced and returned, and
// writes no day. Runs under the caller's database lock. The calls between
// refreshes cost a counter and a load, inline.
inline tERROR GetCurrentDay(hOBJECT obj, uint32_t* day);

// The refresh of GetCurrentDay, on the calls that ask the host's clock; it
// counts the call as GetCurrentDay does.
tERROR RefreshCurrentDay(hOBJECT obj, uint32_t* day);

inline tERROR GetCurrentDay(hOBJECT obj, uint32_t* day) {
  DatabaseData* d = Data(obj);
  if (d->DayCounter++ % 256 != 0) [[likely]] {
    *day = d->CachedDay;
    return 0;
  }
  return RefreshCurrentDay(obj, day);
}

}  // namespace velk

#endif  // VELK_STORE_DAY_CLOCK_H_
