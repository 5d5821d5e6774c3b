/*
 * Binds an object to the functions that fit its image's RecordID size. AssignRecordCompareFunc
 * reads the header and stores the function pointers in the object's DatabaseData; GetIndex8 is one
 * of them and finds a key's cluster from the current header. Both need an image and trace an error
 * without one.
 */
#include "store/comparator.h"

#include "format/layout.h"
#include "platform/guard.h"
#include "services/trace.h"
#include "store/database.h"
#include "tavrin/errors.h"

namespace velk {

uint32_t GetIndex8(hOBJECT obj, const void* record_id) {
  const DatabaseHeader* h = Data(obj)->pHeader;
  if (h == nullptr) {
    services::Trace(obj, services::kTraceError, "velk\tGetIndex8: database not initialized");
    return static_cast<uint32_t>(errNOT_INITIALIZED);
  }
  return ClusterIndexOf(h, KeyOf(record_id));
}

tERROR AssignRecordCompareFunc(hOBJECT obj) {
  DatabaseData* d = Data(obj);
  if (d->pHeader == nullptr) {
    services::Trace(obj, services::kTraceError,
                    "velk\tAssignRecordCompareFunc: database not initialized");
    return errNOT_INITIALIZED;
  }
  tERROR result = 0;
  // The header is read under the guard, as the mapped view may fault on access.
  const uint32_t fault = platform::Guarded([&] {
    const uint32_t size = d->pHeader->RecordIDSize;
    if (size == kRecordIDSize) {
      d->pfnCompare = CompareRecordID8;
      d->pfnGetIndex = GetIndex8;
      const DatabaseHeader* h = d->pHeader;
      if (d->Geometry.valid == 0)
        d->Geometry = {1,
                       h->RecordIDSize,
                       h->RecordDataSize,
                       h->RecordSize,
                       h->RecordsPerCluster,
                       h->ClusterSize,
                       h->ClustersOffset};
      result = 1;
    } else {
      services::Trace(obj, services::kTraceError,
                      "velk\tAssignRecordCompareFunc: incompatible RecordID size (%d)", size);
      result = 0;
    }
  });
  // A fault overrides whatever result was reached before it.
  return fault != platform::kNoFault ? 0 : result;
}

}  // namespace velk
