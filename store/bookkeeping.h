// The image's own bookkeeping: bytes of the header page after the 80-byte
// header, up to ClustersOffset. No file and no checksum ever carries them:
// the checksum hashes that page with these bytes as zero, Save writes the
// 80-byte header only, and Load starts them at zero.
#ifndef VELK_STORE_BOOKKEEPING_H_
#define VELK_STORE_BOOKKEEPING_H_

#include <cstdint>
#include <cstring>

#include "format/header.h"

namespace velk {

// Where each piece lies, from the start of the image. A piece is used only
// when the image's ClustersOffset leaves room for it (every image of a
// fresh header of a 4 KiB page does).
inline constexpr uint32_t kChangeCounterAt = 80;  // u64: bumped by every change of a record
// u32: the kind of the journal's operation in progress, 0 for none. It lies
// in the header's second cache line, which every method reads anyway
// (RecordSize, RecordsPerCluster), so that the test for an operation left
// unfinished costs a method no further line.
inline constexpr uint32_t kJournalMarkAt = 88;
inline constexpr uint32_t kLockTagAt = 92;  // the lock the image was made under
// 96..112: unused (zero). Earlier builds kept their load mark at 96; left
// zero, it never makes their sweeps take a region of this build for dead.
inline constexpr uint32_t kIdentityAt = 112;       // the file and lock it was made for
inline constexpr uint32_t kHolderTableAt = 128;    // the holders of the region: a tag first,
inline constexpr uint32_t kLoadMarkAt = 132;       // the maker of an image not yet whole,
inline constexpr uint32_t kHolderTableEnd = 1152;  // then the slots
inline constexpr uint32_t kJournalAt = 1152;       // the operation in progress, and its undo
inline constexpr uint32_t kJournalEnd = 4096;

// The identity record (region/naming.h): the MD5 of the file's canonical
// path and the lock's identity, and a tag of the lock alone that tells which
// of the two differs.
inline constexpr uint32_t kLockTagSize = 4;
inline constexpr uint32_t kIdentitySize = 16;
inline constexpr uint32_t kIdentityEnd = kIdentityAt + kIdentitySize;
static_assert(kJournalMarkAt + 4 <= kLockTagAt && kLockTagAt + kLockTagSize <= kIdentityAt);
static_assert(kIdentityEnd <= kHolderTableAt);

inline uint8_t* BookkeepingAt(DatabaseHeader* h, uint32_t at) {
  return reinterpret_cast<uint8_t*>(h) + at;
}
inline bool HasRoomFor(const DatabaseHeader* h, uint32_t end) { return h->ClustersOffset >= end; }

// The change counter: how often the image's records changed their order or
// number since it was made. Record positions found under one value hold
// while it stays. An image without room for it reads as always changed.
inline constexpr uint32_t kChangeCounterEnd = kChangeCounterAt + 8;
inline bool HasChangeCounter(const DatabaseHeader* h) { return HasRoomFor(h, kChangeCounterEnd); }
inline uint64_t ChangeCount(const DatabaseHeader* h) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(h) + kChangeCounterAt, sizeof v);
  return v;
}
inline void CountChange(DatabaseHeader* h) {
  if (!HasChangeCounter(h)) return;
  const uint64_t v = ChangeCount(h) + 1;
  std::memcpy(BookkeepingAt(h, kChangeCounterAt), &v, sizeof v);
}

}  // namespace velk

#endif  // VELK_STORE_BOOKKEEPING_H_
