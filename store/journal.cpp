#include "store/journal.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "format/layout.h"
#include "platform/crash_point.h"
#include "services/trace.h"
#include "store/bookkeeping.h"
#include "store/database.h"
#include "store/field_copy.h"
#include "tavrin/errors.h"

namespace velk {

// The values are stored in the image and read back by a later holder, so renumbering them would
// make it finish the wrong operation.
enum JournalOp : uint32_t {
  kNoOp = 0,
  kPlaceOp = 1,
  kInsertOp = 2,
  kDeleteOp = 3,
  kCompactOp = 4,
  kClearOp = 5,
  kSplitOp = 6,
};

struct Journal {
  uint32_t unused;  // the mark lies at kJournalMarkAt
  uint32_t cluster;
  uint32_t count;
  uint32_t slot;
  uint64_t progress;
  uint32_t stage_first;
  uint32_t stage_count;
  uint32_t grown[4];
  uint32_t old_clusters;
  uint32_t reserved[3];
};
static_assert(sizeof(Journal) == kJournalHeadSize);
static_assert(kJournalCompactLimit / 8 + sizeof(Journal) == kJournalEnd - kJournalAt);
// progress sits at byte 16 of the head, so an 8-aligned start lets Mark write it in one store.
static_assert(kJournalAt % 8 == 0);

namespace {

using platform::CrashPoint;
using services::kTraceError;
using services::kTraceNotable;
using services::Trace;

constexpr uint32_t kJournalSize = kJournalEnd - kJournalAt;

uint8_t* Stage(Journal* j, const DatabaseHeader* h) {
  return JournalRecord(j) + JournalRecordArea(h);
}
// Records the stage holds.
uint32_t StageRecords(const DatabaseHeader* h) {
  const uint64_t used = sizeof(Journal) + static_cast<uint64_t>(JournalRecordArea(h));
  if (h->RecordSize == 0 || used >= kJournalSize) return 0;
  return static_cast<uint32_t>((kJournalSize - used) / h->RecordSize);
}

// A mark: one store the compiler may move nothing across.
template <class T>
void Mark(T* word, T value) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

uint32_t* MarkOf(DatabaseHeader* h) {
  return reinterpret_cast<uint32_t*>(BookkeepingAt(h, kJournalMarkAt));
}
static_assert(kJournalMarkAt % 4 == 0);

// The operations of this thread between their mark and its clearing. Only
// the holder of a database mutex runs an operation, but a process may hold
// the mutexes of several lock namespaces on several threads: per thread.
// Initial-exec, as the guard's: the general model would ask the dynamic
// linker twice in every operation of a module loaded with dlopen.
constinit thread_local uint32_t open_here [[gnu::tls_model("initial-exec")]] = 0;

// An operation of an image without room for a journal writes its journal
// head on the caller's stack instead (`kept` false): nothing finds it after a
// death, and no mark is set in the image, whose bytes there may be records.
void Open(DatabaseHeader* h, bool kept, uint32_t op) {
  if (!kept) return;
  ++open_here;
  Mark(MarkOf(h), op);
  CrashPoint("journal.opened");
}
// Clears the mark, of this thread's own operation or of one finished for a
// holder that died.
void Close(DatabaseHeader* h, bool kept) {
  if (!kept) return;
  CrashPoint("journal.closing");
  Mark(MarkOf(h), static_cast<uint32_t>(kNoOp));
}
void EndOpen(bool kept) {
  if (kept) --open_here;
}

// Copies a staged chunk of an insertion back to where it was moving; the
// chunk's start becomes the new progress.
void FinishStaged(DatabaseHeader* h, Journal* j, uint8_t* cluster) {
  const uint32_t first = j->stage_first;
  const uint32_t n = j->stage_count;
  if (n == 0) return;
  std::memcpy(RecordAt(h, cluster, first + 1), Stage(j, h), static_cast<size_t>(n) * h->RecordSize);
  Mark(&j->progress, static_cast<uint64_t>(first));
  Mark(&j->stage_count, 0u);
}

// Moves records [slot, progress) up by one (an insertion: progress starts
// at count), a staged chunk at a time.
void ShiftUp(DatabaseHeader* h, Journal* j, uint8_t* cluster) {
  FinishStaged(h, j, cluster);
  const uint32_t per_stage = StageRecords(h);
  const size_t size = h->RecordSize;
  while (true) {
    const uint32_t at = static_cast<uint32_t>(j->progress);
    const uint32_t left = at - j->slot;
    if (left == 0) break;
    const uint32_t n = left < per_stage ? left : per_stage;
    const uint32_t first = at - n;
    uint8_t* from = RecordAt(h, cluster, first);
    j->stage_first = first;
    std::memcpy(Stage(j, h), from, n * size);
    Mark(&j->stage_count, n);
    CrashPoint("shift.staged");
    std::memmove(from + size, from, n * size);
    CrashPoint("shift.moved");
    Mark(&j->progress, static_cast<uint64_t>(first));
    Mark(&j->stage_count, 0u);
  }
}

// Sixteen bytes that one load and one store move, in every build.
typedef uint8_t Bytes16 __attribute__((vector_size(16), aligned(1), may_alias));
// Eight bytes, at any address.
typedef uint64_t Word __attribute__((aligned(1), may_alias));

// One store, at any address: the compiler moves no other store across it.
// (Not a template: a deduced type would drop the types' alignment of 1.)
[[gnu::always_inline]] inline void StoreInOrder(uint8_t* to, Bytes16 value) {
  *reinterpret_cast<Bytes16*>(to) = value;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
[[gnu::always_inline]] inline void StoreInOrder(uint8_t* to, Word value) {
  *reinterpret_cast<Word*>(to) = value;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The bytes [to + size, to + size + n) copied to [to, to + n) (n a multiple
// of 8) by stores in ascending order, each a single instruction that writes
// whole 8-byte words from `to` on, each store's bytes loaded before it: when
// `size` is a multiple of 8 no store splits a key.
void MoveWordsDown(uint8_t* to, size_t n, size_t size) {
  size_t at = 0;
  for (; at + 16 <= n; at += 16) {
    StoreInOrder(to + at, *reinterpret_cast<const Bytes16*>(to + at + size));
    CrashPoint("delete.moved");
  }
  if (at < n) StoreInOrder(to + at, *reinterpret_cast<const Word*>(to + at + size));
}

#if defined(__x86_64__)
// 32 bytes from `from` to `to`, one load and one store.
[[gnu::target("avx2"), gnu::always_inline]] inline void Move32(uint8_t* to, const uint8_t* from) {
  const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), value);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  CrashPoint("delete.moved");
}

// MoveWordsDown with 32-byte stores, on a processor with AVX2: a quarter
// faster than 16-byte ones.
[[gnu::target("avx2")]] void MoveWordsDownWide(uint8_t* to, size_t n, size_t size) {
  size_t at = 0;
  for (; at + 32 <= n; at += 32) Move32(to + at, to + at + size);
  MoveWordsDown(to + at, n - at, size);
}
#endif

// Moves records [from, count) down by one (a deletion starts at slot + 1),
// in ascending order: every byte is stored once, after the bytes below it,
// each record's key (its first 8 bytes) in one store, none of the rest of the
// record before it. Wherever the move is cut short, the records below the last one
// whose key it wrote are whole, and the records above that one untouched.
void ShiftDown(DatabaseHeader* h, uint8_t* cluster, uint32_t from, uint32_t count) {
  const size_t size = h->RecordSize;
  if (from >= count) return;
  uint8_t* to = RecordAt(h, cluster, from - 1);
  if (size % 8 == 0) {
    const size_t n = static_cast<size_t>(count - from) * size;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return MoveWordsDownWide(to, n, size);
#endif
    return MoveWordsDown(to, n, size);
  }
  // A record of another size: its key first, then the rest (RecordSize is at
  // least the key and the trailer, 16 bytes).
  for (uint32_t at = from; at < count; ++at, to += size) {
    StoreInOrder(to, *reinterpret_cast<const Word*>(to + size));
    CopyFieldBytes(to + 8, to + size + 8, size - 8);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    CrashPoint("delete.moved");
  }
}

// Where a deletion cut short goes on: the first record to move again. A
// record the move has written the key of shares it with the record above
// it, its source, until that one moves too; the first such pair tells where
// the move was. Its lower record may lack the bytes after its key (or hold
// them all): it is moved again from the upper one, which the move has not
// touched. Before the first key is written no two neighbours share one.
uint32_t NextToMoveDown(DatabaseHeader* h, uint8_t* cluster, uint32_t slot, uint32_t count) {
  for (uint32_t i = slot; i + 1 < count; ++i)
    if (KeyOf(RecordAt(h, cluster, i)) == KeyOf(RecordAt(h, cluster, i + 1))) return i + 1;
  return slot + 1;
}

void FinishInsert(DatabaseHeader* h, Journal* j) {
  uint8_t* cluster = ClusterAt(h, j->cluster);
  ShiftUp(h, j, cluster);
  CopyFieldBytes(RecordAt(h, cluster, j->slot), JournalRecord(j), h->RecordSize);
  CrashPoint("insert.placed");
  RecordsInCluster(cluster) = j->count + 1;
  Close(h, true);
}

// `from`: the first record to move down.
void FinishDelete(DatabaseHeader* h, Journal* j, uint32_t from, bool kept) {
  uint8_t* cluster = ClusterAt(h, j->cluster);
  ShiftDown(h, cluster, from, j->count);
  RecordsInCluster(cluster) = j->count - 1;
  Close(h, kept);
}

void FinishPlace(DatabaseHeader* h, Journal* j) {
  CopyFieldBytes(RecordAt(h, ClusterAt(h, j->cluster), j->slot), JournalRecord(j), h->RecordSize);
  CrashPoint("place.written");
  Close(h, true);
}

// `removed`: the journal's record area, or the caller's bits when the
// journal is not kept.
void FinishCompact(DatabaseHeader* h, Journal* j, const uint8_t* removed, bool kept) {
  uint8_t* cluster = ClusterAt(h, j->cluster);
  const size_t size = h->RecordSize;
  uint32_t from = static_cast<uint32_t>(j->progress >> 32);
  uint32_t to = static_cast<uint32_t>(j->progress);
  for (; from < j->count; ++from) {
    if ((removed[from / 8] >> (from % 8)) & 1) continue;
    if (from != to) {
      std::memcpy(RecordAt(h, cluster, to), RecordAt(h, cluster, from), size);
      CrashPoint("compact.copied");
      Mark(&j->progress, (static_cast<uint64_t>(from + 1) << 32) | (to + 1));
    }
    ++to;
  }
  RecordsInCluster(cluster) = to;
  Close(h, kept);
}

void FinishClear(DatabaseHeader* h, bool kept) {
  h->ClusterCount = 1;
  h->ClusterBits = 0;
  CrashPoint("clear.half");
  h->ClusterMask = 0;
  RecordsInCluster(ClusterAt(h, 0)) = 0;
  Close(h, kept);
}

void WriteGrownHeader(DatabaseHeader* h, const Journal* j) {
  h->ClusterBits = j->grown[0];
  h->ClusterMask = j->grown[1];
  CrashPoint("split.header_half");
  h->ClusterCount = j->grown[2];
  h->DatabaseSize = j->grown[3];
}

// Splits cluster `c`, whose records before the split were `count`, into
// 2c and 2c + 1.
void SplitStep(DatabaseHeader* h, uint32_t c, uint32_t count) {
  const size_t size = h->RecordSize;
  uint8_t* old_cluster = ClusterAt(h, c);
  uint8_t* low = ClusterAt(h, 2 * c);
  uint8_t* high = ClusterAt(h, 2 * c + 1);
  // The scan stops at the first record bound for 2c + 1 and sends it and all after it there, so
  // the cluster's order must put those for 2c first. The header must already hold the grown words.
  uint32_t k = 0;
  while (k < count && (ClusterIndexOf(h, KeyOf(RecordAt(h, old_cluster, k))) & 1) == 0) ++k;
  // The high half goes first, while the source is whole. For c above 0 both targets lie above c;
  // for c = 0 the low half is the source itself, so its records stay and only its count changes.
  std::memmove(FirstRecord(high), RecordAt(h, old_cluster, k), (count - k) * size);
  RecordsInCluster(high) = count - k;
  CrashPoint("split.high_done");
  if (low != old_cluster) std::memmove(FirstRecord(low), FirstRecord(old_cluster), k * size);
  RecordsInCluster(low) = k;
}

void FinishSplit(DatabaseHeader* h, Journal* j, bool kept) {
  WriteGrownHeader(h, j);
  CrashPoint("split.header");
  uint32_t step = static_cast<uint32_t>(j->progress >> 32);
  if (step < j->old_clusters)
    SplitStep(h, step, static_cast<uint32_t>(j->progress));
  else
    step = j->old_clusters;
  while (step-- > 0) {
    const uint32_t count = RecordsInCluster(ClusterAt(h, step));
    Mark(&j->progress, (static_cast<uint64_t>(step) << 32) | count);
    CrashPoint("split.step");
    SplitStep(h, step, count);
  }
  Close(h, kept);
}

// Writes the record `r` describes at `to`, RecordSize bytes.
void BuildRecord(const DatabaseHeader* h, uint8_t* to, const NewRecord& r) {
  if (r.id != to) CopyFieldBytes(to, r.id, h->RecordIDSize);
  CopyFieldBytes(RecordData(h, to), r.data, h->RecordDataSize);
  SetHitCount(h, to, r.hits);
  SetLastAccessDay(h, to, r.day);
}

// Runs while the journal is closed, so plain stores do. It leaves the record area alone, where the
// caller has already built the record for a place or an insertion; clearing stage_count keeps an
// earlier operation's leftovers from being copied back.
void Begin(Journal* j, uint32_t cluster, uint32_t count, uint32_t slot, uint64_t progress) {
  j->cluster = cluster;
  j->count = count;
  j->slot = slot;
  j->progress = progress;
  j->stage_count = 0;
}

// The journal describes an operation this image can finish.
bool Sound(const DatabaseHeader* h, const Journal* j, uint32_t op, uint32_t mapped) {
  const uint64_t end = static_cast<uint64_t>(h->ClustersOffset) +
                       static_cast<uint64_t>(h->ClusterSize) * h->ClusterCount;
  if (end > mapped || h->RecordsPerCluster == 0) return false;
  if (op == kClearOp) return true;
  if (op == kSplitOp)
    return j->old_clusters * 2 == j->grown[2] && j->grown[3] <= mapped &&
           (j->progress >> 32) <= j->old_clusters &&
           static_cast<uint32_t>(j->progress) <= h->RecordsPerCluster;
  if (j->cluster >= h->ClusterCount || j->count > h->RecordsPerCluster) return false;
  const uint32_t at = static_cast<uint32_t>(j->progress);
  const uint64_t staged_end = static_cast<uint64_t>(j->stage_first) + j->stage_count;
  const bool stage_fits = j->stage_count <= StageRecords(h) && staged_end <= j->count;
  switch (op) {
    case kPlaceOp:
      return j->slot < j->count;
    case kInsertOp:
      return j->count < h->RecordsPerCluster && j->slot <= at && at <= j->count &&
             (j->stage_count == 0 || (stage_fits && j->stage_first >= j->slot));
    case kDeleteOp:
      return j->slot < j->count && j->slot < at && at <= j->count && j->stage_count == 0;
    case kCompactOp:
      return (j->progress >> 32) <= j->count && at <= (j->progress >> 32) &&
             j->count <= kJournalCompactLimit;
    default:
      return false;
  }
}

}  // namespace

void PlaceRecord(DatabaseHeader* h, uint32_t cluster, uint32_t slot, const NewRecord& r) {
  Journal* j = JournalOf(h);
  if (j == nullptr) {
    BuildRecord(h, RecordAt(h, ClusterAt(h, cluster), slot), r);
    return;
  }
  BuildRecord(h, JournalRecord(j), r);
  // The count is only a bound for the check of a journal found after a death.
  Begin(j, cluster, slot + 1, slot, 0);
  Open(h, true, kPlaceOp);
  FinishPlace(h, j);
  EndOpen(true);
}

void InsertRecord(DatabaseHeader* h, uint32_t cluster, uint32_t count, uint32_t slot,
                  const NewRecord& r) {
  Journal* j = JournalOf(h);
  if (j == nullptr) {
    uint8_t* c = ClusterAt(h, cluster);
    uint8_t* at = RecordAt(h, c, slot);
    std::memmove(at + h->RecordSize, at, static_cast<size_t>(count - slot) * h->RecordSize);
    RecordsInCluster(c) = count + 1;
    BuildRecord(h, at, r);
    return;
  }
  BuildRecord(h, JournalRecord(j), r);
  Begin(j, cluster, count, slot, count);
  Open(h, true, kInsertOp);
  FinishInsert(h, j);
  EndOpen(true);
}

void DeleteRecordAt(DatabaseHeader* h, uint32_t cluster, uint32_t count, uint32_t slot) {
  Journal own{};
  Journal* j = JournalOf(h);
  const bool kept = j != nullptr;
  if (!kept) j = &own;
  Begin(j, cluster, count, slot, slot + 1);
  Open(h, kept, kDeleteOp);
  FinishDelete(h, j, slot + 1, kept);
  EndOpen(kept);
}

void CompactCluster(DatabaseHeader* h, uint32_t cluster, uint32_t count, const uint8_t* removed) {
  Journal own{};
  Journal* j = JournalOf(h);
  const bool kept = j != nullptr;
  if (kept) {
    std::memcpy(JournalRecord(j), removed, (count + 7) / 8);
    removed = JournalRecord(j);
  } else {
    j = &own;
  }
  Begin(j, cluster, count, 0, 0);
  Open(h, kept, kCompactOp);
  FinishCompact(h, j, removed, kept);
  EndOpen(kept);
}

void ClearClusters(DatabaseHeader* h) {
  Journal own{};
  Journal* j = JournalOf(h);
  const bool kept = j != nullptr;
  if (!kept) j = &own;
  Begin(j, 0, 0, 0, 0);
  Open(h, kept, kClearOp);
  FinishClear(h, kept);
  EndOpen(kept);
}

void SplitClusters(DatabaseHeader* h, const DatabaseHeader& grown, uint32_t old_clusters) {
  Journal own{};
  Journal* j = JournalOf(h);
  const bool kept = j != nullptr;
  if (!kept) j = &own;
  Begin(j, 0, 0, 0, static_cast<uint64_t>(old_clusters) << 32);
  j->grown[0] = grown.ClusterBits;
  j->grown[1] = grown.ClusterMask;
  j->grown[2] = grown.ClusterCount;
  j->grown[3] = grown.DatabaseSize;
  j->old_clusters = old_clusters;
  Open(h, kept, kSplitOp);
  FinishSplit(h, j, kept);
  EndOpen(kept);
}

bool JournalOpenOnThisThread() { return open_here != 0; }

void ForgetOpenJournal() { open_here = 0; }

tERROR RecoverJournal(hOBJECT obj, const ViewControl& view, bool* finished) {
  if (finished != nullptr) *finished = false;
  DatabaseData* d = Data(obj);
  if (d->pHeader == nullptr) return errOK;
  Journal* j = JournalOf(d->pHeader);
  if (j == nullptr || *MarkOf(d->pHeader) == kNoOp) return errOK;
  const uint32_t op = *MarkOf(d->pHeader);
  if (op == kSplitOp && d->MappedSize < j->grown[3]) {
    // Killed before the grown header was whole: the view follows the size
    // the journal names.
    const tERROR remap = view.remap(obj, j->grown[3]);
    if (remap < 0) return remap;
    j = JournalOf(d->pHeader);
  }
  DatabaseHeader* h = d->pHeader;
  if (!Sound(h, j, op, d->MappedSize)) {
    Trace(obj, kTraceError, "velk\tThe journal names operation %d that this image cannot finish",
          op);
    Mark(MarkOf(h), static_cast<uint32_t>(kNoOp));
    return errGENERIC_FAILURE;
  }
  switch (op) {
    case kPlaceOp:
      FinishPlace(h, j);
      break;
    case kInsertOp:
      FinishInsert(h, j);
      break;
    case kDeleteOp:
      FinishDelete(h, j, NextToMoveDown(h, ClusterAt(h, j->cluster), j->slot, j->count), true);
      break;
    case kCompactOp:
      FinishCompact(h, j, JournalRecord(j), true);
      break;
    case kClearOp:
      FinishClear(h, true);
      break;
    default:
      FinishSplit(h, j, true);
      break;
  }
  Trace(obj, kTraceNotable, "velk\tFinished operation %d of a holder that died", op);
  if (finished != nullptr) *finished = true;
  return errOK;
}

}  // namespace velk
