// Geometry of a fresh image, RecordID order and cluster addressing.
#ifndef VELK_STORE_LAYOUT_H_
#define VELK_STORE_LAYOUT_H_

#include <cstdint>

#include "store/database.h"
#include "tavrin/abi.h"

namespace velk {

// Fills a header for a new, empty image: clusters of one page, as many as
// the largest power of two not above requested_size / page_size (at least
// one), Clients 1. Returns false, and leaves *out alone, when the record size
// passes 32 bits (it would wrap, to 0 or to a size too small for its data)
// or the page size is 0: no geometry can be computed from them.
bool MakeFreshHeader(DatabaseHeader* out, uint32_t page_size, uint32_t database_type,
                     uint32_t record_id_size, uint32_t record_data_size, uint32_t requested_size);

// -1, 0 or 1 as the first RecordID is below, equal to or above the second,
// both read as unsigned 64-bit numbers, high word first.
int CompareRecordID8(const void* a, const void* b);

// The cluster of a key under the header's geometry: the top ClusterBits bits
// of its high word.
inline uint32_t ClusterIndexOf(const DatabaseHeader* h, uint64_t key) {
  const auto high = static_cast<uint32_t>(key >> 32);
  return (high & h->ClusterMask) >> ((32 - h->ClusterBits) % 32);
}

// The cluster of a RecordID in the object's image (ClusterIndexOf).
// Without an image: traced, and errNOT_INITIALIZED as a u32.
uint32_t GetIndex8(hOBJECT obj, const void* record_id);

// Chooses the comparator and the cluster-index function for the image's
// RecordIDSize: 1 when chosen, 0 when the size is not served (or reading the
// header faulted), errNOT_INITIALIZED without an image.
tERROR AssignRecordCompareFunc(hOBJECT obj);

}  // namespace velk

#endif  // VELK_STORE_LAYOUT_H_
