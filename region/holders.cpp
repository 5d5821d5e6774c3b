/*
 * Keeps the number of a database's holders in its header. With a holder table and a section, the
 * number comes from a reap of the section's slots, so holders that died drop out; otherwise it is
 * a plain counter. A load mark names a holder's slot, so that others can tell later whether that
 * holder is gone.
 */
#include "region/holders.h"

#include <cstring>

namespace velk {
namespace {

bool HasTable(const DatabaseHeader* h) { return HasRoomFor(h, kHolderTableEnd); }

LoadMark* MarkOf(DatabaseHeader* h) {
  return reinterpret_cast<LoadMark*>(BookkeepingAt(h, kLoadMarkAt));
}
const LoadMark* MarkOf(const DatabaseHeader* h) { return MarkOf(const_cast<DatabaseHeader*>(h)); }

}  // namespace

tERROR AddHolder(DatabaseHeader* h, platform::Section* section, platform::SystemError* error) {
  if (!HasTable(h) || section == nullptr) {
    h->Clients += 1;
    return errOK;
  }
  if (const tERROR claimed =
          platform::ClaimHolderSlot(section, kHolderBitmapAt, kHolderSlots, error);
      claimed < 0)
    return claimed;
  ReapHolders(h, section);
  return errOK;
}

void RemoveHolder(DatabaseHeader* h, platform::Section* section) {
  if (!HasTable(h) || section == nullptr) {
    if (h->Clients > 0) h->Clients -= 1;
    return;
  }
  platform::ReleaseHolder(section);
  // The release comes first, so that the new count leaves the caller out.
  ReapHolders(h, section);
}

uint32_t ReapHolders(DatabaseHeader* h, platform::Section* section) {
  if (!HasTable(h) || section == nullptr) return 0;
  uint32_t reaped = 0;
  h->Clients = platform::ReapHolderSlots(section, &reaped);
  return reaped;
}

void ClearHolders(DatabaseHeader* h) {
  if (HasTable(h)) {
    std::memset(BookkeepingAt(h, kHolderTableAt), 0, kHolderTableEnd - kHolderTableAt);
    // The tag lies inside the range just cleared, so it is written last.
    std::memcpy(BookkeepingAt(h, kHolderTableAt), &kHolderTableTag, sizeof kHolderTableTag);
  }
  h->Clients = 0;
}

void SetLoadMark(DatabaseHeader* h, const platform::Section* section) {
  if (!HasTable(h)) return;
  // Stored plus one, as 0 means no mark: slot 0 becomes 1, and no slot (-1) becomes 0.
  const int32_t slot = platform::HolderSlotOf(section);
  *MarkOf(h) = LoadMark{slot >= 0 ? static_cast<uint32_t>(slot) + 1 : 0};
}

void ClearLoadMark(DatabaseHeader* h) {
  if (HasTable(h)) *MarkOf(h) = LoadMark{};
}

bool MadeByTheDead(const DatabaseHeader* h, platform::Section* section) {
  if (!HasTable(h) || section == nullptr) return false;
  const uint32_t mark = MarkOf(h)->slot;
  return mark != 0 && !platform::HolderSlotHeld(section, mark - 1);
}

// A head too short or without the signature counts as live; only a database that nobody holds
// gives false.
bool MayHaveLiveHolder(const void* head, uint64_t size, bool unheld) {
  if (size < sizeof(DatabaseHeader)) return true;
  DatabaseHeader h;
  std::memcpy(&h, head, sizeof h);
  if (std::memcmp(h.Signature, &kSignature, sizeof h.Signature) != 0) return true;
  return !unheld;
}

}  // namespace velk
