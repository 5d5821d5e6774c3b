// Who holds a region, as the kernel tells it: the holder table and the load
// mark in the image's bookkeeping bytes (store/bookkeeping.h).
//
// The table (bytes kHolderTableAt..kHolderTableEnd) is a 16-byte head, of
// which the first u32 counts the attachments that found no slot, followed
// by kHolderSlots slots of 16 bytes: {u32 pid, u32 attachments of that
// process, u64 its start time}. A slot with pid 0 is free. A process takes
// one slot at its first attachment and counts its further ones in it; the
// slot goes when its count reaches 0 or when the process is found dead: gone
// (kill gives ESRCH), a zombie, or another process under the same pid (a
// different start time). Clients is the sum of the live slots' counts and the
// overflow. The overflow is counted only: when more processes hold a region
// than there are slots, the attachments of those without a slot are not
// reaped when their process dies (the region's name then goes only when the
// lock test finds no holder left).
//
// The load mark (kLoadMarkAt, 16 bytes: {u32 pid, u32 0, u64 start time})
// names the process making the image; it is set before any byte of the
// image goes in and cleared when the image is whole. A marked image whose
// maker is dead is half-built: nobody may join it.
//
// Every routine runs under the database mutex with the header page mapped.
// An image whose ClustersOffset leaves no room for the table keeps the plain
// count of attachments instead.
#ifndef VELK_REGION_HOLDERS_H_
#define VELK_REGION_HOLDERS_H_

#include <cstdint>

#include "format/header.h"
#include "platform/system.h"
#include "store/bookkeeping.h"

namespace velk {

struct HolderSlot {
  uint32_t pid;
  uint32_t count;
  uint64_t start_time;
};
struct HolderTable {
  uint32_t overflow;
  uint32_t reserved[3];
  HolderSlot slots[(kHolderTableEnd - kHolderTableAt - 16) / sizeof(HolderSlot)];
};
static_assert(sizeof(HolderSlot) == 16);
static_assert(sizeof(HolderTable) == kHolderTableEnd - kHolderTableAt);
inline constexpr uint32_t kHolderSlots = sizeof(HolderTable::slots) / sizeof(HolderSlot);

struct LoadMark {
  uint32_t pid;
  uint32_t reserved;
  uint64_t start_time;
};
static_assert(kLoadMarkAt + sizeof(LoadMark) <= kHolderTableAt);

// Counts one more attachment of `me` (a slot, or the overflow).
void AddHolder(DatabaseHeader* h, const platform::ProcessIdentity& me);
// Counts one attachment of `me` out; never below 0.
void RemoveHolder(DatabaseHeader* h, const platform::ProcessIdentity& me);
// Clears the slots of dead processes; how many it cleared.
uint32_t ReapHolders(DatabaseHeader* h);
// Sets Clients to the attachments the table counts, and returns it.
uint32_t RecountClients(DatabaseHeader* h);
// Forgets every holder (an image that starts over).
void ClearHolders(DatabaseHeader* h);

void SetLoadMark(DatabaseHeader* h, const platform::ProcessIdentity& me);
void ClearLoadMark(DatabaseHeader* h);
// The image is marked as being made by a process that is dead.
bool MadeByTheDead(const DatabaseHeader* h);

// Whether a region, of which `head` shows the first `size` bytes, is to be
// kept: it holds no image yet (being made, or not a database's), or its
// image may still be held or made by a live process (a live maker, a live
// slot, an overflow count). `unheld`: nobody holds the region's lock, so
// an image in it is dead whatever its table says. Reads only.
bool MayHaveLiveHolder(const void* head, uint64_t size, bool unheld);

}  // namespace velk

#endif  // VELK_REGION_HOLDERS_H_
