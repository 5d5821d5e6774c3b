// The intent journal: how a record operation survives the death of the
// process that runs it.
//
// The journal lies in the image's header page (kJournalAt..kJournalEnd),
// which no file and no checksum carries. An operation first writes there
// everything needed to finish it, then marks the journal with its kind, then
// changes the clusters, then clears the mark. Every operation is completed
// forward, never rolled back: a locker told that the holder before it died
// finds the mark and finishes the work from the journal (RecoverJournal)
// before anything else. The layout, from kJournalAt:
//
//   u32 op          kind of the operation in progress; 0: none
//   u32 cluster     the cluster it changes
//   u32 count       the cluster's RecordsInCluster before the operation
//   u32 slot        insert: the new record's index; delete: the removed
//                   one's; place: the record overwritten
//   u64 progress    shift: how far the records have moved (see below);
//                   split: step << 32 | that step's source count;
//                   compact: next source << 32 | next destination
//   u32 stage_first first record of the staged chunk
//   u32 stage_count records staged; 0: nothing staged
//   u32 grown[4]    split: ClusterBits, ClusterMask, ClusterCount and
//                   DatabaseSize after the split
//   u32 old_clusters split: clusters before it
//   ... up to 64 bytes
//   RecordSize bytes (8-aligned): insert, place: the whole new record;
//                   compact: one bit per record of the cluster, set for a
//                   record removed
//   the rest:       the stage, a copy of records about to be moved
//
// Insertion and deletion move the records above the slot by one record.
// An interrupted memmove cannot be redone from its overwritten source, so
// the records are moved in chunks that fit the stage, away from the end
// they move towards (downwards for an insertion, upwards for a deletion):
// each chunk is copied to the stage and marked staged before it moves, and
// `progress` then records the boundary of the moved part. A chunk found
// staged is copied again from the stage; the chunks beyond it still lie
// whole in their places. A split goes downwards over the clusters; step j
// reads only cluster j, which no step before it wrote, and the journal
// names the step with the count it reads, in one 8-byte word (cluster 0's
// count word is its own source's, and is overwritten by its step).
// Compaction keeps a record at a time, in order, each to an index below its
// own, so the next record to keep is always whole where it lies.
//
// The marks are single aligned stores between compiler barriers: a killed
// process has completed the stores before the instruction it died at, and
// the next locker reads them after taking the mutex. This guards against
// the death of a process, not against the loss of the machine's memory.
//
// The journal is used only when the image leaves it room: ClustersOffset at
// least kJournalEnd, and a stage of one record at least. Images of smaller
// pages (tests' tiny layouts) or of records too large are changed in place
// without it, as before: a kill inside an operation may tear them.
#ifndef VELK_STORE_JOURNAL_H_
#define VELK_STORE_JOURNAL_H_

#include <cstdint>

#include "format/header.h"
#include "store/bookkeeping.h"
#include "store/view_control.h"
#include "tavrin/abi.h"

namespace velk {

struct Journal;
// Bytes of the journal's head (op .. the end of its words), before the record.
inline constexpr uint32_t kJournalHeadSize = 64;
// Bytes the journal keeps for one record: RecordSize, rounded up to 8.
inline uint32_t JournalRecordArea(const DatabaseHeader* h) { return (h->RecordSize + 7) & ~7u; }

// The journal of the image, or null when it has no room for one: room for
// the head, the record and a stage of one record at least. Inline, and no
// division: every record call asks.
inline Journal* JournalOf(DatabaseHeader* h) {
  if (!HasRoomFor(h, kJournalEnd) || h->RecordSize == 0 ||
      uint64_t{kJournalHeadSize} + JournalRecordArea(h) + h->RecordSize > kJournalEnd - kJournalAt)
    return nullptr;
  return reinterpret_cast<Journal*>(BookkeepingAt(h, kJournalAt));
}

// Where an insertion or an in-place write builds the new record, RecordSize
// bytes.
inline uint8_t* JournalRecord(Journal* j) {
  return reinterpret_cast<uint8_t*>(j) + kJournalHeadSize;
}

// The operations, each finished whole before it returns. `count` is the
// cluster's RecordsInCluster, `slot` a record index of it.
// The record built in JournalRecord replaces record `slot`.
void JournaledPlace(DatabaseHeader* h, Journal* j, uint32_t cluster, uint32_t slot);
// The record built in JournalRecord goes in at `slot`.
void JournaledInsert(DatabaseHeader* h, Journal* j, uint32_t cluster, uint32_t count,
                     uint32_t slot);
void JournaledDelete(DatabaseHeader* h, Journal* j, uint32_t cluster, uint32_t count,
                     uint32_t slot);
// The most records a cluster may have for JournaledCompact.
inline constexpr uint32_t kJournalCompactLimit = (kJournalEnd - kJournalAt - kJournalHeadSize) * 8;
// Removes the records whose bit is set in `removed` (one bit per record,
// `count` bits, index 0 in bit 0 of byte 0); count <= kJournalCompactLimit.
void JournaledCompact(DatabaseHeader* h, Journal* j, uint32_t cluster, uint32_t count,
                      const uint8_t* removed);
// ClusterCount 1, no key bits, cluster 0 empty.
void JournaledClear(DatabaseHeader* h, Journal* j);
// Writes the grown header words and splits the `old_clusters` clusters; the
// view covers the grown image.
void JournaledSplit(DatabaseHeader* h, Journal* j, const DatabaseHeader& grown,
                    uint32_t old_clusters);

// Finishes the operation the journal of the object's image names, if any:
// 1 when one was finished, 0 when there was none (or no journal),
// errGENERIC_FAILURE for a journal that makes no sense for the image (it is
// cleared, traced, and nothing is written), or the failure of the remap a
// split needs.
tERROR RecoverJournal(hOBJECT obj, const ViewControl& view);

}  // namespace velk

#endif  // VELK_STORE_JOURNAL_H_
