#include "store/split.h"

#include <cstring>

#include "format/layout.h"
#include "platform/guard.h"
#include "services/trace.h"
#include "store/bookkeeping.h"
#include "store/database.h"
#include "store/journal.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using services::kTraceError;
using services::kTraceMilestone;
using services::Trace;

tERROR ExpandBody(hOBJECT obj, const ViewControl& view) {
  DatabaseData* d = Data(obj);
  DatabaseHeader grown = *d->pHeader;
  const uint32_t old_size = grown.DatabaseSize;
  if (grown.ClusterBits >= 31) return errDATABASE_FULL;
  grown.ClusterBits += 1;
  grown.ClusterMask = (grown.ClusterMask >> 1) | 0x80000000u;
  grown.ClusterCount = 1u << grown.ClusterBits;
  // In 64 bits: a size that wrapped around would pass any limit.
  const uint64_t new_size =
      static_cast<uint64_t>(grown.ClusterSize) * grown.ClusterCount + grown.ClustersOffset;
  // An object that allows more than its region can hold (the region's
  // creator allowed less) is not full at the region's end: its remap fails
  // there, before anything is written, and that failure is its result.
  const uint64_t limit = ReadProperty(d->MaxDatabaseSize);
  if (new_size > limit + grown.ClustersOffset || new_size > UINT32_MAX) return errDATABASE_FULL;
  grown.DatabaseSize = static_cast<uint32_t>(new_size);

  // A cluster that claims more records than it holds would be copied past
  // the clusters it is split into.
  const uint32_t old_count = grown.ClusterCount / 2;
  for (uint32_t j = 0; j < old_count; ++j) {
    const uint32_t n = RecordsInCluster(ClusterAt(d->pHeader, j));
    if (n > grown.RecordsPerCluster) {
      Trace(obj, kTraceError,
            "velk\tExpandDatabase: Cluster %d contain %d records? (RecordsPerCluster=%d)", j, n,
            grown.RecordsPerCluster);
      return errGENERIC_FAILURE;
    }
  }

  const tERROR remap = view.remap(obj, grown.DatabaseSize);
  if (remap < 0) {
    Trace(obj, kTraceError, "velk\tExpandDatabase: RemapViewOfFile failed with %terr", remap);
    return remap;
  }
  DatabaseHeader* h = d->pHeader;
  if (d->ZeroFill != 0 && grown.DatabaseSize > old_size)
    std::memset(reinterpret_cast<uint8_t*>(h) + old_size, 0, grown.DatabaseSize - old_size);
  CountChange(h);  // under the lock: nobody reads the count before the split is whole
  SplitClusters(h, grown, old_count);
  Trace(obj, kTraceMilestone, "velk\tLeave ExpandDatabase method, ret tERROR = 0x%08x", remap);
  return 0;
}

}  // namespace

tERROR ExpandDatabase(hOBJECT obj, const ViewControl& view) {
  if (Data(obj)->pHeader == nullptr) {
    Trace(obj, kTraceError, "velk\tExpandDatabase: database not initialized");
    return errNOT_INITIALIZED;
  }
  Trace(obj, kTraceMilestone, "velk\tEnter ExpandDatabase method");
  tERROR result = errGENERIC_FAILURE;
  const uint32_t fault = platform::Guarded([&] { result = ExpandBody(obj, view); });
  if (fault == platform::kNoFault) return result;
  Trace(obj, kTraceError, "velk\tExpandDatabase: exception handled 0x%08X", fault);
  // A split the fault cut short is finished from the journal before the
  // caller goes on, as the next holder of the lock would finish it had this
  // process died.
  ForgetOpenJournal();
  platform::Guarded([&] { RecoverJournal(obj, view); });
  return errGENERIC_FAILURE;
}

}  // namespace velk
