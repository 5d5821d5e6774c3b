// Who holds a region, as the kernel tells it: the holder table and the load
// mark in the image's bookkeeping bytes (store/bookkeeping.h).
//
// Whether anybody holds a region at all is the kernel's to say: every holder
// keeps a shared lock on the region's file (platform/section.h), which the
// kernel drops when the holder dies, in whatever pid namespace it runs. The
// table only counts them: a 16-byte head (its first u32 kHolderTableTag,
// which tells earlier tables of pids, whose sweeps keep a region with a
// nonzero word there, from this one; then the load mark), then a bitmap of
// kHolderSlots holder slots, one per attachment (an object attached to the
// region by its own process: a fork's child holds none of its parent's). A
// slot is held by a lock the kernel keeps for the attachment's descriptor,
// so that a holder that is gone is seen as such from any process, without
// its pid. Clients is the number of slots
// held, recounted at every attach and close and whenever the lock reports
// that its last holder died; a slot whose holder is gone is cleared then.
//
// The load mark (kLoadMarkAt, a u32: 1 + the maker's slot, 0 for none)
// names the attachment making the image; it is set before any byte
// of the image goes in and cleared when the image is whole. A marked image
// whose maker's slot is no longer held is half-built: nobody may join it.
//
// Every routine runs under the database mutex with the header page mapped.
// An image whose ClustersOffset leaves no room for the table keeps the plain
// count of attachments instead.
#ifndef VELK_REGION_HOLDERS_H_
#define VELK_REGION_HOLDERS_H_

#include <cstdint>

#include "format/header.h"
#include "platform/section.h"
#include "store/bookkeeping.h"
#include "tavrin/errors.h"

namespace velk {

inline constexpr uint32_t kHolderTableTag = 0x544F4C53;  // "SLOT"
inline constexpr uint32_t kHolderBitmapAt = kHolderTableAt + 16;
inline constexpr uint32_t kHolderSlots = (kHolderTableEnd - kHolderBitmapAt) * 8;
static_assert(kHolderBitmapAt % 8 == 0 && kHolderSlots % 64 == 0);

struct LoadMark {
  uint32_t slot;  // 1 + the maker's slot; 0: none
};
static_assert(kHolderTableAt + sizeof(kHolderTableTag) <= kLoadMarkAt &&
              kLoadMarkAt + sizeof(LoadMark) <= kHolderBitmapAt);

// Counts the attachment of `section` in: claims a slot for it (without a
// table, one more in Clients), and recounts. Fails, with the platform's
// error in *error, when every slot is held.
tERROR AddHolder(DatabaseHeader* h, platform::Section* section, platform::SystemError* error);
// Counts the attachment out ahead of closing `section`: gives up its slot,
// then recounts what the others hold (without a table, one less, never
// below 0).
void RemoveHolder(DatabaseHeader* h, platform::Section* section);
// Clears the slots whose holders are gone and sets Clients to the ones
// held; returns how many it cleared.
uint32_t ReapHolders(DatabaseHeader* h, platform::Section* section);
// Forgets every holder (an image that starts over).
void ClearHolders(DatabaseHeader* h);

// Marks the image as being made by the attachment of `section`, which holds
// a slot already.
void SetLoadMark(DatabaseHeader* h, const platform::Section* section);
void ClearLoadMark(DatabaseHeader* h);
// The image is marked as being made by an attachment that is gone.
bool MadeByTheDead(const DatabaseHeader* h, platform::Section* section);

// Whether a region, of which `head` shows the first `size` bytes, is to be
// kept: it holds no image yet (being made, or not a database's), or
// somebody holds its lock (not `unheld`). Reads only.
bool MayHaveLiveHolder(const void* head, uint64_t size, bool unheld);

}  // namespace velk

#endif  // VELK_REGION_HOLDERS_H_
