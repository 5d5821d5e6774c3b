#include "store/eviction.h"

#include <cstring>

#include "services/host_services.h"
#include "services/trace.h"
#include "store/bookkeeping.h"
#include "store/database.h"
#include "store/day_clock.h"
#include "store/journal.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using services::kTraceError;
using services::kTraceNotable;
using services::Trace;

// Removes, from cluster `index`, the records `remove` picks, asked of each
// record in order; returns how many went. A cluster loses all of them or
// none (through the journal, when the image has one).
template <class Remove>
uint32_t RemoveWhere(DatabaseHeader* h, uint32_t index, Remove&& remove) {
  uint8_t* cluster = ClusterAt(h, index);
  const uint32_t count = RecordsInCluster(cluster);
  // Never more than a cluster of records of 16 bytes, the least a record
  // takes, in a page of up to 180 KiB.
  if (count > kJournalCompactLimit) return 0;
  uint8_t bits[kJournalCompactLimit / 8];
  std::memset(bits, 0, (count + 7) / 8);
  uint32_t removed = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (remove(RecordAt(h, cluster, i))) {
      bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
      ++removed;
    }
  if (removed != 0) {
    CountChange(h);
    CompactCluster(h, index, count, bits);
  }
  return removed;
}

uint32_t IndexOfCluster(const DatabaseHeader* h, const uint8_t* cluster) {
  const auto* base = reinterpret_cast<const uint8_t*>(h) + h->ClustersOffset;
  return static_cast<uint32_t>(static_cast<size_t>(cluster - base) / h->ClusterSize);
}

void OfferToHost(hOBJECT obj, const DatabaseHeader* h, uint8_t* cluster, uint32_t count) {
  tDWORD size = count * h->RecordSize;
  void* block = nullptr;
  if (services::AllocateMemory(obj, &block, size) < 0 || block == nullptr) return;
  std::memcpy(block, FirstRecord(cluster), size);
  services::SendHostMessage(obj, tavrin::kEvictionMessageClass, tavrin::kEvictionMessageId, nullptr,
                            block, &size);
  services::FreeMemory(obj, block);
}

tERROR Damaged(hOBJECT obj, uint32_t count, uint32_t per_cluster) {
  Trace(obj, kTraceError,
        "velk\tDeleteOldestRecordsInCluster: Cluster contain %d records? (RecordsPerCluster=%d)",
        count, per_cluster);
  return errGENERIC_FAILURE;
}

}  // namespace

tERROR DeleteOldestRecordsInCluster(hOBJECT obj, uint8_t* cluster) {
  DatabaseData* d = Data(obj);
  DatabaseHeader* h = d->pHeader;
  const uint32_t offered = RecordsInCluster(cluster);
  if (offered < h->RecordsPerCluster) return 0;
  // A cluster that claims more records than it holds has no copy to offer:
  // it would be read past its end.
  if (offered > h->RecordsPerCluster) return Damaged(obj, offered, h->RecordsPerCluster);
  const uint32_t bits = h->ClusterBits;
  OfferToHost(obj, h, cluster, offered);

  // A receiver that moved this object's view, or split the image (through
  // another object), has changed what the cluster address means: leave the
  // choice to the caller, which locates the key's cluster again.
  if (d->pHeader != h || h->ClusterBits != bits) return 0;
  uint32_t count = RecordsInCluster(cluster);
  const uint32_t per_cluster = h->RecordsPerCluster;
  if (count < per_cluster) return 0;
  if (count > per_cluster) return Damaged(obj, count, per_cluster);

  // Slot 0 ends with the smallest day of the cluster, slots 1 and 2 with the
  // minima it replaced, in scan order.
  uint32_t slots[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t day = GetLastAccessDay(h, RecordAt(h, cluster, i));
    if (day < slots[0]) {
      slots[2] = slots[1];
      slots[1] = slots[0];
      slots[0] = day;
    }
  }
  uint32_t discarded = 0;
  RemoveWhere(d->pHeader, IndexOfCluster(h, cluster), [&](const uint8_t* record) {
    const uint32_t day = GetLastAccessDay(h, record);
    if (discarded >= kMaxDiscards || (day != slots[0] && day != slots[1] && day != slots[2]))
      return false;
    Trace(obj, kTraceNotable, "velk\tRecord %016I64X discarded", KeyOf(record));
    ++discarded;
    return true;
  });
  return 0;
}

tERROR CompactDatabase(hOBJECT obj) {
  DatabaseData* d = Data(obj);
  const uint32_t max_age = ReadProperty(d->MaxAgeDays);
  if (max_age == 0) return errNOTHING_TO_DO;
  uint32_t today = 0;
  const tERROR clock = GetCurrentDay(obj, &today);
  // Day 0 is what an object reports when its clock has never been read
  // successfully; against it every record would look ancient.
  if (clock < 0) return clock;
  if (today == 0) return errNOTHING_TO_DO;

  DatabaseHeader* h = d->pHeader;
  bool removed = false;
  const uint32_t clusters = ClustersInView(d, h);
  for (uint32_t c = 0; c < clusters; ++c) {
    uint8_t* cluster = ClusterAt(h, c);
    uint32_t count = RecordsInCluster(cluster);
    if (count > h->RecordsPerCluster) {
      Trace(obj, kTraceError,
            "velk\tCompactDatabase: Cluster %d contain %d records? (RecordsPerCluster=%d)", c,
            count, h->RecordsPerCluster);
      return errGENERIC_FAILURE;
    }
    if (RemoveWhere(h, c, [&](const uint8_t* record) {
          return today - GetLastAccessDay(h, record) > max_age;
        }) != 0)
      removed = true;
  }
  return removed ? 0 : errNOTHING_TO_DO;
}

}  // namespace velk
