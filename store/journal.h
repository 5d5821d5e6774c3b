// The intent journal: how a record operation survives the death of the
// process that runs it.
//
// The journal lies in the image's header page (kJournalAt..kJournalEnd),
// which no file and no checksum carries; its mark, the kind of operation in
// progress, is the word at kJournalMarkAt of the header's second cache line.
// An operation first writes into the journal everything needed to finish
// it, then sets the mark, then changes the clusters, then clears the mark.
// Every operation is completed forward, never rolled back. Under the lock a
// set mark that no operation of the locking thread made is one whose maker
// died, or was cut short by a fault, inside the operation: whoever locks
// next finishes the work from the journal (RecoverJournal) before anything
// else, whatever the lock told about its last holder (a process working on
// another database, or reading a header, may have taken that news). The
// layout, from kJournalAt:
//
//   u32 unused      (the mark lies at kJournalMarkAt)
//   u32 cluster     the cluster it changes
//   u32 count       the cluster's RecordsInCluster before the operation
//   u32 slot        insert: the new record's index; delete: the removed
//                   one's; place: the record overwritten
//   u64 progress    insert: how far the records have moved (see below);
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
// An interrupted memmove cannot be redone from its overwritten source, so an
// insertion moves the records in chunks that fit the stage, downwards: each
// chunk is copied to the stage and marked staged before it moves, and
// `progress` then records the boundary of the moved part. A chunk found
// staged is copied again from the stage; the chunks below it still lie whole
// in their places. A deletion moves the records above the slot down once, in
// ascending order of their bytes, each record's key in one store, none of its
// other bytes before it: a store overwrites only bytes already moved or the record it
// fills, so the record above the one the move reached lies whole in its
// place. The first record that shares its key with the record above it is
// the one the move reached; the deletion goes on by moving it again
// (`progress` stays at slot + 1, the stage is not used). A split goes downwards over
// the clusters; step j reads only cluster j, which no step before it wrote, and the journal names
// the step with the count it reads, in one 8-byte word (cluster 0's count word is its own source's,
// and is overwritten by its step). Compaction keeps a record at a time, in order, each to an index
// below its own, so the next record to keep is always whole where it lies.
//
// The marks are single aligned stores between compiler barriers: a killed
// process has completed the stores before the instruction it died at, and
// the next locker reads them after taking the mutex. This guards against
// the death of a process, not against the loss of the machine's memory.
//
// The journal is used only when the image leaves it room: ClustersOffset at
// least kJournalEnd, and a stage of one record at least. Images of smaller
// pages (files from elsewhere, tests' tiny layouts) or of records too large
// are changed by the same routines with journaling off: a kill inside an
// operation may tear them.
#ifndef VELK_STORE_JOURNAL_H_
#define VELK_STORE_JOURNAL_H_

#include <cstdint>
#include <cstring>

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

// The one set of routines that changes records and clusters, each finished
// whole before it returns: through the journal when the image has one, else
// the same steps with journaling off. `count` is the cluster's
// RecordsInCluster, `slot` a record index of it.

// A record to write: its RecordID (RecordIDSize bytes; it may be the
// record's own), data (RecordDataSize bytes), hit count and day. The caller's
// blocks are read before the journal is marked.
struct NewRecord {
  const void* id;
  const void* data;
  uint32_t hits;
  uint32_t day;
};
// The record replaces record `slot`.
void PlaceRecord(DatabaseHeader* h, uint32_t cluster, uint32_t slot, const NewRecord& r);
// The record goes in at `slot`; the records from there move up by one.
void InsertRecord(DatabaseHeader* h, uint32_t cluster, uint32_t count, uint32_t slot,
                  const NewRecord& r);
// Record `slot` goes; the records above it move down by one, each once.
void DeleteRecordAt(DatabaseHeader* h, uint32_t cluster, uint32_t count, uint32_t slot);
// The most records a cluster may have for CompactCluster.
inline constexpr uint32_t kJournalCompactLimit = (kJournalEnd - kJournalAt - kJournalHeadSize) * 8;
// Removes the records whose bit is set in `removed` (one bit per record,
// `count` bits, index 0 in bit 0 of byte 0); count <= kJournalCompactLimit.
void CompactCluster(DatabaseHeader* h, uint32_t cluster, uint32_t count, const uint8_t* removed);
// ClusterCount 1, no key bits, cluster 0 empty.
void ClearClusters(DatabaseHeader* h);
// Writes the grown header words and splits the `old_clusters` clusters; the
// view covers the grown image.
void SplitClusters(DatabaseHeader* h, const DatabaseHeader& grown, uint32_t old_clusters);

// Whether the image's journal is marked: one load of the word at
// kJournalMarkAt. In an image without room for a journal that word may be
// record data, so a true answer means only that RecoverJournal has to look.
inline bool JournalMarked(const DatabaseHeader* h) {
  uint32_t mark;
  std::memcpy(&mark, reinterpret_cast<const uint8_t*>(h) + kJournalMarkAt, sizeof mark);
  return mark != 0;
}

// True while the calling thread is inside one of the operations above,
// between setting the mark and clearing it: a message receiver that calls
// back into a database from there finds the mark of a live operation, not
// of a dead one, and must leave it alone. No operation calls out while its
// mark is set, so today this is never true where a method starts.
bool JournalOpenOnThisThread();

// A fault cut the calling thread's operation short: it is no longer in
// progress here, and its mark is one to finish like a dead holder's.
void ForgetOpenJournal();

// Finishes the operation the journal of the object's image names, if any,
// and tells in *finished (may be null) whether there was one. errOK, also
// when there was none (or no journal); errGENERIC_FAILURE for a journal that
// makes no sense for the image (it is cleared, traced, and nothing is
// written), or the failure of the remap a split needs.
tERROR RecoverJournal(hOBJECT obj, const ViewControl& view, bool* finished = nullptr);

}  // namespace velk

#endif  // VELK_STORE_JOURNAL_H_
