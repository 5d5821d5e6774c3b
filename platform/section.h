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
// Every call returns true on success; on failure false, with the error
// number for LastError().
#ifndef VELK_PLATFORM_SECTION_H_
#define VELK_PLATFORM_SECTION_H_

#include <cstdint>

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
bool CreateSection(const char* name, uint64_t max_size, const SectionAccess& access, Section** out,
                   bool* existed);

// Opens the live section `name`. Fails with ENOENT when there is none, also
// when the name was left by holders that all died (the name is removed).
bool OpenSection(const char* name, const SectionAccess& access, Section** out);

// A section over an open file of the current user, extended to `size`
// bytes when shorter. The file descriptor stays the caller's.
bool CreateFileSection(int file_fd, uint64_t size, Section** out);

// The section's size in bytes.
uint64_t SectionSize(const Section* section);

// Maps the first `size` bytes, readable and writable, shared with every
// other view. Refused (EINVAL) when size is 0 or beyond the section.
// With `populate`, the view's pages are mapped in at once (for a view about
// to be written whole: no fault per page on the way).
bool MapView(Section* section, uint64_t size, void** out_view, bool populate = false);

// Reserves backing store for the first `size` bytes, so that touching them
// cannot fail later for want of memory (ENOSPC now instead of SIGBUS then).
bool CommitView(Section* section, uint64_t size);

bool FlushView(void* view, uint64_t size);
bool UnmapView(void* view, uint64_t size);

// What a close does with a named section's name.
enum class SectionEnd {
  // Removed when the lock test finds no other holder. A holder that died a
  // moment ago may still hold its lock, so the caller that knows better
  // says so with one of the others.
  kIfLastHolder,
  kRemoveName,  // nobody alive holds it: removed whatever the locks say
  kKeepName,
};

// Releases the holder's descriptor and, as `end` says, the name. Null is
// allowed.
void CloseSection(Section* section, SectionEnd end = SectionEnd::kIfLastHolder);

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
bool SectionObjectName(const char* name, char* out, uint64_t out_size);

// The path of the file a section name lives in ("/dev/shm/velk-..."), for
// messages.
bool SectionFilePath(const char* name, char* out, uint64_t out_size);

// The owner and permission bits of the file a section name lives in, for
// telling why a name was refused.
bool SectionFileOwner(const char* name, uint32_t* uid, uint32_t* mode);

}  // namespace velk::platform

#endif  // VELK_PLATFORM_SECTION_H_
