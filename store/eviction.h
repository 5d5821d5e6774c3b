// Making room at the size limit, and dropping records nobody used for long.
#ifndef VELK_STORE_EVICTION_H_
#define VELK_STORE_EVICTION_H_

#include <cstdint>

#include "tavrin/abi.h"

namespace velk {

// A full cluster gives up at most this many records at a time. Before any
// is discarded the cluster's records are offered to the host in the
// eviction message (tavrin/velkledger_interface.h).
inline constexpr uint32_t kMaxDiscards = 10;

// Makes room in a full cluster (the address of its RecordsInCluster word):
// offers a copy of its records to the host, then discards up to ten records
// whose LastAccessDay is among the oldest of the cluster. 0 (also when the
// cluster had room, or a message receiver made some); errGENERIC_FAILURE for
// a cluster that claims more than RecordsPerCluster records. Runs under the
// caller's database lock; receivers may call back into the database on the
// same thread.
tERROR DeleteOldestRecordsInCluster(hOBJECT obj, uint8_t* cluster);

// Removes, from every cluster, the records whose age in days (today minus
// LastAccessDay, modulo 2^32) exceeds MaxAgeDays. 0 when some were removed;
// errNOTHING_TO_DO when none were or MaxAgeDays is 0; errGENERIC_FAILURE for
// a damaged cluster; the clock's failure when no day can be had (nothing is
// removed then). Runs under the caller's database lock.
tERROR CompactDatabase(hOBJECT obj);

}  // namespace velk

#endif  // VELK_STORE_EVICTION_H_
