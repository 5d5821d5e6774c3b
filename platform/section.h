// Shared memory sections: the regions that hold database images.
//
// A named section is a POSIX shared memory object of the current user,
// created at its maximum size (tmpfs gives pages only when they are
// touched or committed). Its lifetime is bound to its holders, crashed
// processes included: every holder keeps a shared flock on a descriptor of
// its own; a closer that can take the lock exclusively is the last holder
// and removes the name; an opener that can take it exclusively has found a
// name nobody holds (its holders died) and removes it instead of joining.
// Callers serialise create, open and close of one name (the database mutex
// does), so that no opener can slip between a last closer's test and its
// removal of the name.
//
// Every call that can fail returns errOK, or on failure errGENERIC_FAILURE
// with the call and its error in *error (platform/error.h).
#ifndef VELK_PLATFORM_SECTION_H_
#define VELK_PLATFORM_SECTION_H_

#include <cstdint>

#include "platform/error.h"

namespace velk::platform {

struct Section;

// Access rule for the sections a process creates and joins: created with
// `mode`, joined only when owned by `owner` and closed to group and others.
struct SectionAccess {
  uint32_t owner;
  uint32_t mode;
};

// The access rule of the current user: owner-only (0600).
SectionAccess OwnerOnlyAccess();

// Creates the section `name` (empty: a private one that nobody else can
// open) able to hold `max_size` bytes, or joins the live section of that
// name, in which case *existed is set and max_size has no effect. A section
// of that name that another user owns, or that others may open, is refused
// (EACCES).
tERROR CreateSection(const char* name, uint64_t max_size, const SectionAccess& access,
                     Section** out, bool* existed, SystemError* error);

// Opens the live section `name`. Fails with ENOENT when there is none, also
// when the name was left by holders that all died (the name is removed).
tERROR OpenSection(const char* name, const SectionAccess& access, Section** out,
                   SystemError* error);

// A section over an open file of the current user, extended to `size`
// bytes when shorter. The file descriptor stays the caller's.
tERROR CreateFileSection(int file_fd, uint64_t size, Section** out, SystemError* error);

// The section's size in bytes.
tERROR SectionSize(const Section* section, uint64_t* size, SystemError* error);

// Maps the first `size` bytes, readable and writable, shared with every
// other view. Refused (EINVAL) when size is 0 or beyond the section.
tERROR MapView(Section* section, uint64_t size, void** out_view, SystemError* error);

// Reserves backing store for the bytes from `from` up to `size`, so that
// touching them cannot fail later for want of memory (ENOSPC now instead of
// SIGBUS then).
tERROR CommitView(Section* section, uint64_t size, uint64_t from, SystemError* error);

// Writes `size` bytes at `offset` into the section, within its size, through
// its descriptor: every view sees them at once, and no page is mapped or
// faulted for them, so a new image that is written whole costs its pages
// and one copy. Backing store is given as the bytes are written (ENOSPC
// then, as CommitView would have said).
// Refused (EINVAL) beyond the section's size.
tERROR WriteSection(Section* section, const void* bytes, uint64_t size, uint64_t offset,
                    SystemError* error);

tERROR FlushView(void* view, uint64_t size, SystemError* error);
tERROR UnmapView(void* view, uint64_t size, SystemError* error);

// What a close does with a named section's name.
enum class SectionEnd {
  // Removed when the lock test finds no other holder. A holder that died a
  // moment ago may still hold its lock, so the caller that knows better
  // says so with one of the others.
  kIfLastHolder,
  kRemoveName,  // nobody alive holds it: removed whatever the locks say
  kKeepName,
};

// Releases the holder's descriptors and, as `end` says, the name. Null is
// allowed.
void CloseSection(Section* section, SectionEnd end = SectionEnd::kIfLastHolder);

// Holder slots: who holds a section, as the kernel keeps it, in every pid
// namespace. The caller keeps a bitmap in the section's first bytes (`slots`
// bits at `offset`, in 8-byte words); a set bit is a slot that may be held.
// A slot is held by an open-file-description lock on one byte of the
// section's file, taken through the holder's descriptor: the kernel drops it
// when the holder gives it up or dies, and anyone can test it without knowing
// the holder's pid. The caller serialises the claims, reaps and releases of
// one section's slots (the database mutex does).
//
// A child made by fork() holds none of its parent's sections: at the fork,
// the child closes each inherited descriptor and replaces each view of one
// by private zero pages (a descriptor or view it kept would share the
// parent's open file description, and with it the parent's shared lock and
// slot, which would then outlive the parent). SectionInherited tells such a
// section; its views stay readable and writable, and touch nobody's image.

// Claims a slot for the section's descriptor: the first whose bit is clear
// and whose lock it can take (a lock found held behind a clear bit gets its
// bit). ENOSPC when every slot is held.
tERROR ClaimHolderSlot(Section* section, uint32_t offset, uint32_t slots, SystemError* error);

// The slot the section's descriptor holds; -1 when none.
int32_t HolderSlotOf(const Section* section);

// Whether somebody holds `slot` of the section's table. When the kernel
// cannot tell, it is taken as held.
bool HolderSlotHeld(Section* section, uint32_t slot);

// Clears the bits of the slots nobody holds. Returns how many slots are
// held; *reaped (may be null) tells how many bits it cleared.
uint32_t ReapHolderSlots(Section* section, uint32_t* reaped);

// Gives up the holder's slot and its shared lock ahead of CloseSection (by
// hand: the kernel would keep them while any view of the section is mapped),
// so that a reap and CloseSection's last-holder test then see the others
// only.
void ReleaseHolder(Section* section);

// The section was attached by the process this one was forked from. Null:
// false.
bool SectionInherited(const Section* section);

// Tells whether a section of the user, of which `head` shows the first
// `head_size` bytes (read-only), is to be kept: it may still have a live
// holder, or is none of the caller's. `unheld` says that nobody holds the
// section's lock.
using SectionJudge = bool (*)(const void* head, uint64_t head_size, bool unheld, void* context);
// Told the system-wide name of each section removed.
using SectionRemoved = void (*)(const char* object_name, void* context);

// Removes the current user's named sections whose name matches the shell
// pattern `name_pattern` and that `judge` does not keep; other names are not
// touched, not even to look. A section shorter than `head_size` is being
// made and is kept. Returns how many were removed.
int RemoveDeadSections(const SectionAccess& access, const char* name_pattern, uint64_t head_size,
                       SectionJudge judge, SectionRemoved removed, void* context);

// The system-wide name a section name is published under (for tests and
// tools): "/velk-<uid>-<name>", a name of shm_open's in /dev/shm. It depends
// on the user and the name alone, never on the environment, so that every
// process of the user finds it. Another user can create the name first: a
// name that is not the user's alone is refused (EACCES), never replaced.
tERROR SectionObjectName(const char* name, char* out, uint64_t out_size, SystemError* error);

// The path of the file a section name lives in ("/dev/shm/velk-..."), for
// messages.
tERROR SectionFilePath(const char* name, char* out, uint64_t out_size, SystemError* error);

// The owner and permission bits of the file a section name lives in, for
// telling why a name was refused.
tERROR SectionFileOwner(const char* name, uint32_t* uid, uint32_t* mode, SystemError* error);

}  // namespace velk::platform

#endif  // VELK_PLATFORM_SECTION_H_
