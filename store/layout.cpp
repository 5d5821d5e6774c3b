/*
 * Computes the cluster geometry of an empty image and supplies the two functions by which an
 * object places and orders 8-byte RecordIDs. The header's bits and mask decide a key's cluster,
 * and CompareRecordID8 orders the keys inside it; both read a key through KeyOf, so they agree on
 * its value. AssignRecordCompareFunc installs the two together and needs the object's header to be
 * attached first.
 */
#include "store/layout.h"

#include <cstring>

#include "host/trace.h"
#include "platform/guard.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

// Rounds down: 5 gives 2, and 0 and 1 both give 0, so a requested size below two pages yields one
// cluster.
uint32_t FloorLog2(uint32_t v) {
  uint32_t bits = 0;
  while (v > 1) {
    v >>= 1;
    ++bits;
  }
  return bits;
}

}  // namespace

bool MakeFreshHeader(DatabaseHeader* out, uint32_t page_size, uint32_t database_type,
                     uint32_t record_id_size, uint32_t record_data_size, uint32_t requested_size) {
  // Sizes whose sum passes 32 bits would leave RecordSize small and
  // RecordDataSize huge: every copy of a record's data would run off its
  // cluster. No geometry is computed from them.
  const uint64_t wide_size =
      static_cast<uint64_t>(record_id_size) + record_data_size + kRecordTrailerSize;
  if (wide_size > UINT32_MAX || page_size == 0) return false;
  const auto record_size = static_cast<uint32_t>(wide_size);

  DatabaseHeader h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.Signature, "VELK", 4);
  h.Version = kVersion;
  h.ClusterSize = page_size;
  h.ClusterHeaderSize = kClusterHeaderSize;
  h.ClusterBits = FloorLog2(requested_size / page_size);
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for one cluster. Eight
  // bits give 0xFF000000.
  h.ClusterMask = h.ClusterBits == 0 ? 0 : 0xFFFFFFFFu << (32 - h.ClusterBits);
  h.ClusterCount = 1u << h.ClusterBits;
  // Rounds the header up to whole pages, so that the first cluster starts on a page boundary.
  h.ClustersOffset = page_size * ((sizeof(DatabaseHeader) + page_size - 1) / page_size);
  h.DatabaseSize = h.ClustersOffset + h.ClusterCount * page_size;
  h.DatabaseType = database_type;
  h.RecordIDSize = record_id_size;
  h.RecordDataSize = record_data_size;
  h.RecordSize = record_size;
  h.RecordsPerCluster = (page_size - kClusterHeaderSize) / record_size;
  // The unsigned subtraction above wraps for such a page, so its quotient is discarded.
  if (page_size < kClusterHeaderSize) h.RecordsPerCluster = 0;
  h.Clients = 1;
  *out = h;
  return true;
}

int CompareRecordID8(const void* a, const void* b) {
  const uint64_t ka = KeyOf(a);
  const uint64_t kb = KeyOf(b);
  if (ka == kb) return 0;
  return ka > kb ? 1 : -1;
}

uint32_t GetIndex8(hOBJECT obj, const void* record_id) {
  const DatabaseHeader* h = Data(obj)->pHeader;
  if (h == nullptr) {
    host::Trace(obj, host::kLevelError, "velk\tGetIndex8: database not initialized");
    return static_cast<uint32_t>(errNOT_INITIALIZED);
  }
  return ClusterIndexOf(h, KeyOf(record_id));
}

tERROR AssignRecordCompareFunc(hOBJECT obj) {
  DatabaseData* d = Data(obj);
  if (d->pHeader == nullptr) {
    host::Trace(obj, host::kLevelError, "velk\tAssignRecordCompareFunc: database not initialized");
    return errNOT_INITIALIZED;
  }
  tERROR result = 0;
  const uint32_t fault = platform::Guarded([&] {
    const uint32_t size = d->pHeader->RecordIDSize;
    if (size == kRecordIDSize) {
      d->pfnCompare = CompareRecordID8;
      d->pfnGetIndex = GetIndex8;
      result = 1;
    } else {
      host::Trace(obj, host::kLevelError,
                  "velk\tAssignRecordCompareFunc: incompatible RecordID size (%d)", size);
      result = 0;
    }
  });
  return fault != platform::kNoFault ? 0 : result;
}

}  // namespace velk
