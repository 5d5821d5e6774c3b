/*
 * Keeps the attachment counts of each process and the maker's mark inside the image itself, so
 * that a process mapping its header page can read and mend them. With a table present, adding,
 * removing and reaping change only slots and overflow; Clients lags behind until RecountClients
 * rewrites it, so a round of changes ends with that call. Without room for the table the same
 * routines work on Clients alone and cannot tell dead holders from live ones. MayHaveLiveHolder
 * stands apart: it judges the raw bytes of a region the caller has not joined.
 */
#include "region/holders.h"

#include <cstring>

namespace velk {
namespace {

bool HasTable(const DatabaseHeader* h) { return HasRoomFor(h, kHolderTableEnd); }

HolderTable* TableOf(DatabaseHeader* h) {
  return reinterpret_cast<HolderTable*>(BookkeepingAt(h, kHolderTableAt));
}
LoadMark* MarkOf(DatabaseHeader* h) {
  return reinterpret_cast<LoadMark*>(BookkeepingAt(h, kLoadMarkAt));
}
const LoadMark* MarkOf(const DatabaseHeader* h) { return MarkOf(const_cast<DatabaseHeader*>(h)); }

bool Is(const HolderSlot& s, const platform::ProcessIdentity& who) {
  return s.pid == who.pid && s.start_time == who.start_time;
}
bool SlotAlive(const HolderSlot& s) {
  return s.pid != 0 && platform::ProcessAlive({s.pid, s.start_time});
}

}  // namespace

void AddHolder(DatabaseHeader* h, const platform::ProcessIdentity& me) {
  if (!HasTable(h)) {
    h->Clients += 1;
    return;
  }
  HolderTable* t = TableOf(h);
  HolderSlot* free_slot = nullptr;
  for (HolderSlot& s : t->slots) {
    // The pid test keeps an unknown caller, {0, 0}, from matching a free slot, which is all zero
    // as well.
    if (Is(s, me) && s.pid != 0) {
      s.count += 1;
      return;
    }
    if (s.pid == 0 && free_slot == nullptr) free_slot = &s;
  }
  // An unknown caller goes to the overflow even when a slot is free, because a slot with pid 0
  // would still read as free.
  if (free_slot == nullptr || me.pid == 0) {
    t->overflow += 1;
    return;
  }
  free_slot->start_time = me.start_time;
  free_slot->count = 1;
  free_slot->pid = me.pid;
}

void RemoveHolder(DatabaseHeader* h, const platform::ProcessIdentity& me) {
  if (!HasTable(h)) {
    if (h->Clients > 0) h->Clients -= 1;
    return;
  }
  HolderTable* t = TableOf(h);
  for (HolderSlot& s : t->slots) {
    if (s.pid == 0 || !Is(s, me)) continue;
    if (s.count > 1) {
      s.count -= 1;
    } else {
      s = HolderSlot{};
    }
    return;
  }
  if (t->overflow > 0) t->overflow -= 1;
}

uint32_t ReapHolders(DatabaseHeader* h) {
  if (!HasTable(h)) return 0;
  uint32_t reaped = 0;
  for (HolderSlot& s : TableOf(h)->slots) {
    if (s.pid == 0 || SlotAlive(s)) continue;
    s = HolderSlot{};
    ++reaped;
  }
  return reaped;
}

uint32_t RecountClients(DatabaseHeader* h) {
  if (!HasTable(h)) return h->Clients;
  const HolderTable* t = TableOf(h);
  // An overflow of 1 and two slots counting 2 and 3 give 6 clients.
  uint32_t n = t->overflow;
  for (const HolderSlot& s : t->slots)
    if (s.pid != 0) n += s.count;
  h->Clients = n;
  return n;
}

void ClearHolders(DatabaseHeader* h) {
  if (HasTable(h)) std::memset(TableOf(h), 0, sizeof(HolderTable));
  h->Clients = 0;
}

void SetLoadMark(DatabaseHeader* h, const platform::ProcessIdentity& me) {
  // The mark lies wholly below the table, so an image too short for the table can still carry one.
  if (!HasRoomFor(h, kHolderTableAt)) return;
  *MarkOf(h) = LoadMark{me.pid, 0, me.start_time};
}

void ClearLoadMark(DatabaseHeader* h) {
  if (HasRoomFor(h, kHolderTableAt)) *MarkOf(h) = LoadMark{};
}

bool MadeByTheDead(const DatabaseHeader* h) {
  if (!HasRoomFor(h, kHolderTableAt)) return false;
  const LoadMark m = *MarkOf(h);
  return m.pid != 0 && !platform::ProcessAlive({m.pid, m.start_time});
}

bool MayHaveLiveHolder(const void* head, uint64_t size, bool unheld) {
  if (size < kHolderTableEnd) return true;
  // A copy, so that nothing here writes the image or reads it twice.
  alignas(8) uint8_t page[kHolderTableEnd];
  std::memcpy(page, head, sizeof page);
  const auto* h = reinterpret_cast<const DatabaseHeader*>(page);
  if (std::memcmp(h->Signature, &kSignature, sizeof h->Signature) != 0) return true;
  // This comes after the signature test, so a region still without its signature is kept even when
  // nobody holds its lock.
  if (unheld) return false;
  const auto* mark = reinterpret_cast<const LoadMark*>(page + kLoadMarkAt);
  // While a mark is set the maker alone decides, and the slots are not looked at.
  if (mark->pid != 0) return platform::ProcessAlive({mark->pid, mark->start_time});
  if (!HasTable(h)) return h->Clients != 0;
  const auto* t = reinterpret_cast<const HolderTable*>(page + kHolderTableAt);
  if (t->overflow != 0) return true;
  for (const HolderSlot& s : t->slots)
    if (SlotAlive(s)) return true;
  return false;
}

}  // namespace velk
