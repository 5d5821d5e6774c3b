#include "store/records.h"

#include <cstdlib>
#include <cstring>

#include "format/layout.h"
#include "platform/guard.h"
#include "services/trace.h"
#include "store/bookkeeping.h"
#include "store/comparator.h"
#include "store/database.h"
#include "store/day_clock.h"
#include "store/eviction.h"
#include "store/field_copy.h"
#include "store/journal.h"
#include "store/search.h"
#include "store/split.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using services::Addr;
using services::kTraceDetail;
using services::kTraceError;
using services::kTraceMilestone;
using services::kTraceNotable;
using services::Trace;

// The key's cluster. The 8-byte function is computed in place; it is the
// same ClusterIndexOf, without the call through the object.
[[gnu::always_inline]] inline uint32_t IndexOf(hOBJECT obj, const DatabaseHeader* h,
                                               const void* record_id) {
  const DatabaseData* d = Data(obj);
  if (d->pfnGetIndex == &GetIndex8) return ClusterIndexOf(h, KeyOf(record_id));
  return d->pfnGetIndex(obj, record_id);
}

// Starts the key's record on its way before the cluster's count is read.
[[gnu::always_inline]] inline void PrefetchRecordOf(hOBJECT obj, const DatabaseHeader* h,
                                                    uint8_t* cluster, const void* record_id) {
  const DatabaseData* d = Data(obj);
  if (d->pfnCompare != &CompareRecordID8) return;
  PrefetchGuess(FirstRecord(cluster), d->Search, h->RecordsPerCluster, KeyOf(record_id),
                h->ClusterBits, RecordOffsetFor(h->RecordSize));
}

// Index of the first record of the cluster above `key` (the records are
// sorted and `key` is not among them).
inline uint32_t InsertionPoint(const DatabaseHeader* h, uint8_t* cluster, uint32_t count,
                               uint64_t key) {
  return static_cast<uint32_t>(
      BinaryLowerBound(FirstRecord(cluster), 0, count, key, RecordOffsetFor(h->RecordSize)));
}

// The record of the RecordID in the cluster, or null. *slot is the record's
// index when it is found; when it is not, where it would go. For the 8-byte
// comparator the search compares keys in place (store/search.h), finding in
// a sorted cluster what bsearch would find, without a call per probe; other
// comparators are called through bsearch.
[[gnu::always_inline]] inline uint8_t* FindRecord(hOBJECT obj, const DatabaseHeader* h,
                                                  uint8_t* cluster, uint32_t count,
                                                  const void* record_id, uint32_t* slot) {
  DatabaseData* d = Data(obj);
  if (d->pfnCompare != &CompareRecordID8) [[unlikely]] {
    auto* found = static_cast<uint8_t*>(
        std::bsearch(record_id, FirstRecord(cluster), count, h->RecordSize, d->pfnCompare));
    *slot = found != nullptr ? static_cast<uint32_t>((found - FirstRecord(cluster)) / h->RecordSize)
                             : InsertionPoint(h, cluster, count, KeyOf(record_id));
    return found;
  }
  const uint64_t key = KeyOf(record_id);
  uint8_t* base = FirstRecord(cluster);
  const RecordOffset offset = RecordOffsetFor(h->RecordSize);
  const size_t at = LowerBound(base, count, key, h->ClusterBits, offset, &d->Search);
  *slot = static_cast<uint32_t>(at);
  if (at == count) return nullptr;
  uint8_t* p = base + offset(at);
  return KeyOf(p) == key ? p : nullptr;
}

// A cluster that claims more records than it can hold, or lies outside the
// view, comes only from a damaged image. Nothing is searched or written in it.
// The traces are kept out of the record calls' way.
[[gnu::cold, gnu::noinline]] void TraceUnsoundCluster(hOBJECT obj, const char* method,
                                                      uint32_t index) {
  const DatabaseData* d = Data(obj);
  DatabaseHeader* h = d->pHeader;
  const uint64_t end = static_cast<uint64_t>(h->ClustersOffset) +
                       (static_cast<uint64_t>(index) + 1) * h->ClusterSize;
  if (index >= h->ClusterCount || end > d->MappedSize) {
    Trace(obj, kTraceError, "velk\t%s: cluster %d lies outside the image (size=%08X)", method,
          index, d->MappedSize);
    return;
  }
  Trace(obj, kTraceError, "velk\t%s: Cluster %d contain %d records? (RecordsPerCluster=%d)", method,
        index, RecordsInCluster(ClusterAt(h, index)), h->RecordsPerCluster);
}

[[gnu::always_inline]] inline bool ClusterIsSound(hOBJECT obj, const char* method, uint32_t index) {
  const DatabaseData* d = Data(obj);
  DatabaseHeader* h = d->pHeader;
  const uint64_t end = static_cast<uint64_t>(h->ClustersOffset) +
                       (static_cast<uint64_t>(index) + 1) * h->ClusterSize;
  if (index >= h->ClusterCount || end > d->MappedSize ||
      RecordsInCluster(ClusterAt(h, index)) > h->RecordsPerCluster) [[unlikely]] {
    TraceUnsoundCluster(obj, method, index);
    return false;
  }
  return true;
}

// The stamp of a record read or written now. When the clock fails the record
// gets the day cached before the failure, the day every following call of
// this object reports until the next refresh.
inline uint32_t Today(hOBJECT obj) {
  uint32_t day = 0;
  if (GetCurrentDay(obj, &day) < 0) day = Data(obj)->CachedDay;
  return day;
}

inline void Touch(hOBJECT obj, DatabaseHeader* h, uint8_t* record) {
  SetHitCount(h, record, GetHitCount(h, record) + 1);
  SetLastAccessDay(h, record, Today(obj));
}

}  // namespace

tERROR GetRecordBody(hOBJECT obj, const void* record_id, void* data, tERROR start) {
  const tERROR result = start;
  // The threshold is read once for the call's lines.
  const bool detail = services::Tracing(kTraceDetail);
  if (detail) Trace(obj, kTraceDetail, "velk\tGetRecord");
  DatabaseData* d = Data(obj);
  DatabaseHeader* h = d->pHeader;

  platform::RequireNonNull(record_id);
  const uint32_t index = IndexOf(obj, h, record_id);
  if (detail) Trace(obj, kTraceDetail, "velk\tGetRecord: dwIndex=%d", index);
  PrefetchRecordOf(obj, h, ClusterAt(h, index), record_id);
  if (!ClusterIsSound(obj, "GetRecord", index)) return errGENERIC_FAILURE;
  uint8_t* cluster = ClusterAt(h, index);
  const uint32_t count = RecordsInCluster(cluster);
  if (detail) {
    Trace(obj, kTraceDetail, "velk\tGetRecord: pCluster=%08I64X RecordsInCluster=%d", Addr(cluster),
          count);
    Trace(obj, kTraceDetail, "velk\tGetRecord: bsearch(%08I64X, %08I64X, %08X, %08X, %08I64X)",
          Addr(record_id), Addr(FirstRecord(cluster)), count, h->RecordSize,
          Addr(reinterpret_cast<const void*>(d->pfnCompare)));
  }
  uint32_t slot = 0;
  uint8_t* record = FindRecord(obj, h, cluster, count, record_id, &slot);
  if (detail) Trace(obj, kTraceDetail, "velk\tGetRecord: pRecord=%08I64X", Addr(record));
  if (record == nullptr) {
    if (detail) Trace(obj, kTraceDetail, "velk\tGetRecord: record not found");
    return errRECORD_NOT_FOUND;
  }
  if (data != nullptr) CopyFieldBytes(data, RecordData(h, record), h->RecordDataSize);
  Touch(obj, h, record);
  return result;
}

namespace {

// The cluster of a key and the key's record in it, located afresh from the
// header pointer (a growth or a remap may have moved everything).
struct Location {
  DatabaseHeader* h;
  uint32_t index;
  uint8_t* cluster;
  uint32_t count;
  uint8_t* record;
  uint32_t slot;  // the record's index, or where the key would go
};

bool Locate(hOBJECT obj, const char* method, const void* record_id, Location* at) {
  platform::RequireNonNull(record_id);
  DatabaseData* d = Data(obj);
  at->h = d->pHeader;
  at->index = IndexOf(obj, at->h, record_id);
  PrefetchRecordOf(obj, at->h, ClusterAt(at->h, at->index), record_id);
  if (!ClusterIsSound(obj, method, at->index)) return false;
  at->cluster = ClusterAt(at->h, at->index);
  at->count = RecordsInCluster(at->cluster);
  at->record = FindRecord(obj, at->h, at->cluster, at->count, record_id, &at->slot);
  return true;
}

// How often an insertion starts again from the cluster index after the
// eviction message's receivers changed the image under it.
constexpr int kMakeRoomRounds = 4;

// The key's cluster is full: grow the image until it has room, or, at the
// size limit, evict from it. 0 once there is room (after a split or an
// eviction, or when a receiver stored the key), else the failure of the
// growth or of the eviction.
tERROR MakeRoom(hOBJECT obj, const void* record_id, const ViewControl& view, Location* at) {
  for (int round = 0;; ++round) {
    tERROR grown = 0;
    // One insertion may double the image several times when many keys share
    // their top bits.
    while (true) {
      grown = ExpandDatabase(obj, view);
      if (grown < 0) break;
      Trace(obj, services::kTraceGrowth, "velk\tExpandDatabase returned %terr", grown);
      if (!Locate(obj, "UpdateRecord", record_id, at)) return errGENERIC_FAILURE;
      if (at->count < at->h->RecordsPerCluster) return 0;
    }
    if (grown != errDATABASE_FULL) return grown;
    const uint32_t bits = at->h->ClusterBits;
    const uint32_t size = at->h->DatabaseSize;
    const tERROR evicted = DeleteOldestRecordsInCluster(obj, at->cluster);
    if (evicted < 0) return evicted;
    // The eviction message's receivers may have changed the image, even grown
    // it through another object: follow it and look again.
    const tERROR frame = view.follow(obj, "UpdateRecord", 0);
    if (frame < 0) return frame;
    if (!Locate(obj, "UpdateRecord", record_id, at)) return errGENERIC_FAILURE;
    if (at->record != nullptr || at->count < at->h->RecordsPerCluster) return 0;
    // Still full: when the receivers grew the image nothing was evicted
    // from it, and the insertion starts again from the cluster index.
    const bool changed = at->h->ClusterBits != bits || at->h->DatabaseSize != size;
    if (!changed || round + 1 >= kMakeRoomRounds) return errDATABASE_FULL;
  }
}

}  // namespace

tERROR UpdateRecordBody(hOBJECT obj, const void* record_id, const void* data, tERROR start,
                        const ViewControl& view) {
  tERROR result = start;
  Location at;
  if (!Locate(obj, "UpdateRecord", record_id, &at)) return errGENERIC_FAILURE;

  // Read the caller's block before the image changes: a block that cannot be
  // read must fail the call without leaving a half-made record behind, or
  // records evicted for it. One byte of every page it spans (no page is
  // smaller than 4 KiB), and its last.
  platform::RequireNonNull(data);
  if (at.h->RecordDataSize != 0) {
    const auto* bytes = static_cast<const volatile uint8_t*>(data);
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    for (uintptr_t at_page = start; at_page - start < at.h->RecordDataSize;
         at_page = (at_page | 4095) + 1)
      (void)bytes[at_page - start];
    (void)bytes[at.h->RecordDataSize - 1];
  }

  if (at.record == nullptr) {
    if (at.h->RecordsPerCluster == 0) {
      // No cluster of this image can hold a record of this size; neither a
      // split nor an eviction would make room.
      Trace(obj, kTraceError,
            "velk\tUpdateRecord: a record of %d bytes does not fit in a cluster of %d bytes",
            at.h->RecordSize, at.h->ClusterSize);
      return errGENERIC_FAILURE;
    }
    if (at.count >= at.h->RecordsPerCluster) {
      result = MakeRoom(obj, record_id, view, &at);
      if (result < 0) return result;
    }
  }

  DatabaseHeader* h = at.h;
  uint8_t* record = at.record;
  if (record != nullptr) {
    result = warnRECORD_UPDATED;
    Trace(obj, kTraceDetail, "velk\tUpdateRecord %016I64X - updated", KeyOf(record));
    PlaceRecord(h, at.index, at.slot, {record, data, GetHitCount(h, record) + 1, Today(obj)});
  } else {
    Trace(obj, kTraceDetail, "velk\tUpdateRecord %016I64X - added", KeyOf(record_id));
    InsertRecord(h, at.index, at.count, at.slot, {record_id, data, 1, Today(obj)});
  }
  return result;
}

tERROR DeleteRecordBody(hOBJECT obj, const void* record_id, tERROR start) {
  const tERROR result = start;
  DatabaseData* d = Data(obj);
  DatabaseHeader* h = d->pHeader;

  platform::RequireNonNull(record_id);
  const uint32_t index = IndexOf(obj, h, record_id);
  PrefetchRecordOf(obj, h, ClusterAt(h, index), record_id);
  if (!ClusterIsSound(obj, "DeleteRecord", index)) return errGENERIC_FAILURE;
  uint8_t* cluster = ClusterAt(h, index);
  const uint32_t count = RecordsInCluster(cluster);
  uint32_t slot = 0;
  uint8_t* record = FindRecord(obj, h, cluster, count, record_id, &slot);
  if (record == nullptr) {
    Trace(obj, kTraceNotable, "velk\tDeleteRecord %016I64X - not found", KeyOf(record_id));
    return errRECORD_NOT_FOUND;
  }
  const uint64_t deleted = KeyOf(record);
  DeleteRecordAt(h, index, count, slot);
  Trace(obj, kTraceMilestone, "velk\tDeleteRecord %016I64X - deleted", deleted);
  return result;
}

tERROR EnumRecordsBody(hOBJECT obj, tDWORD index, void* record_id, void* data, tERROR start) {
  const tERROR result = start;
  Trace(obj, kTraceDetail, "velk\tEnumRecords");
  DatabaseData* d = Data(obj);
  DatabaseHeader* h = d->pHeader;

  // The index is found by walking the clusters' counts: from the first, or,
  // while the records have not moved since this object's last call, from the
  // cluster that call found its record in, so that a walk of every index
  // costs one pass. The view's bounds are checked once for all clusters;
  // ClusterIsSound traces the first cluster that fails. The clusters before
  // a cursor were checked when it was taken.
  const uint32_t in_view = ClustersInView(d, h);
  const uint32_t capacity = h->RecordsPerCluster;
  EnumCursor& cursor = d->Cursor;
  uint32_t i = 0;
  uint32_t first = 0;
  if (cursor.image == h && HasChangeCounter(h) && cursor.changes == ChangeCount(h) &&
      index >= cursor.first && cursor.cluster < h->ClusterCount) {
    i = cursor.cluster;
    first = cursor.first;
  }
  uint32_t n = index - first;
  for (; i < h->ClusterCount; ++i) {
    uint8_t* cluster = ClusterAt(h, i);
    const uint32_t count = i < in_view ? RecordsInCluster(cluster) : 0;
    if (i >= in_view || count > capacity) {
      ClusterIsSound(obj, "EnumRecords", i);
      cursor.image = nullptr;
      return errGENERIC_FAILURE;
    }
    if (n < count) {
      uint8_t* record = RecordAt(h, cluster, n);
      if (record_id != nullptr) CopyFieldBytes(record_id, record, h->RecordIDSize);
      if (data != nullptr) CopyFieldBytes(data, RecordData(h, record), h->RecordDataSize);
      cursor = {h, HasChangeCounter(h) ? ChangeCount(h) : 0, i, index - n};
      return result;
    }
    n -= count;
  }
  Trace(obj, kTraceDetail, "velk\tEnumRecords: record not found");
  return errRECORD_NOT_FOUND;
}

tERROR GetDBInfoBody(hOBJECT obj, tDWORD* database_type, tDWORD* record_id_size,
                     tDWORD* record_data_size, tERROR start) {
  const DatabaseHeader* h = Data(obj)->pHeader;
  if (database_type != nullptr) *database_type = h->DatabaseType;
  if (record_id_size != nullptr) *record_id_size = h->RecordIDSize;
  if (record_data_size != nullptr) *record_data_size = h->RecordDataSize;
  return start;
}

tERROR ClearDatabaseBody(hOBJECT obj, tERROR start) {
  ClearClusters(Data(obj)->pHeader);
  return start;
}

}  // namespace velk
