// Files of the module: descriptors, reads and writes.
//
// Every call returns errOK, or on failure errGENERIC_FAILURE with the call
// and its error in *error (platform/error.h). Descriptors handed out are
// never 0, 1 or 2, so that 0 can mean "none" to the callers; they are the
// caller's to close (CloseFile).
#ifndef VELK_PLATFORM_FILE_H_
#define VELK_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>

#include "platform/error.h"

namespace velk::platform {

// Opens an existing file for reading and writing. A symbolic link is not
// followed, and only a regular file of the current user that no one else
// may open (no group or other permission bits) and that has no other name
// (one link) is accepted, EACCES otherwise: the path may lie in a directory
// others can write.
tERROR OpenOwnFile(const char* path, int* out_fd, SystemError* error);

// Reads up to `size` bytes at the current position; *got tells how many.
tERROR ReadFile(int fd, void* buffer, uint32_t size, uint32_t* got, SystemError* error);

// Writes `size` bytes at the current position; *written tells how many.
tERROR WriteFile(int fd, const void* buffer, uint32_t size, uint32_t* written, SystemError* error);

// Writes `size` bytes at `offset`, the current position staying as it is;
// *written tells how many. Threads may write apart in one file at once.
tERROR WriteFileAt(int fd, const void* buffer, uint32_t size, uint64_t offset, uint32_t* written,
                   SystemError* error);

// Closes a descriptor handed out here; 0, 1, 2 and -1 are left alone.
void CloseFile(int fd);

// Opens a regular file for reading, with the hint that it is read front to
// back. Links are followed: the path is the caller's choice. Anything but a
// regular file is refused (EINVAL), so that no FIFO or device can hang a read.
tERROR OpenForReading(const char* path, int* out_fd, SystemError* error);

// The size of an open file in bytes.
tERROR FileSize(int fd, uint64_t* out_size, SystemError* error);

// The file a Save of `target` replaces, into `out`: `target` itself, or what
// the links at it lead to. A link is followed only where the kernel's
// protected-symlinks rule would follow it: it is ours, or it does not lie in
// a sticky, world-writable directory, or it belongs to that directory's
// owner (else EPERM). What is finally named must not exist yet or be a
// regular file of ours: a directory is refused with EISDIR, a device, FIFO
// or socket with EINVAL, another user's file with EACCES.
tERROR ResolveSaveTarget(const char* target, char* out, size_t out_size, SystemError* error);

// For replacing `target` without ever leaving it half-written: creates a new,
// empty file with a unique name, "<final>.XXXXXX.velktmp", with the
// permission bits of the file it replaces (owner-only, 0600, for a new one;
// a file whose owner may not write it is refused with EACCES, for every user),
// in the directory of the file ResolveSaveTarget finds for `target`, and
// writes its path into tmp_path. `final_path` receives the path the finished file must be
// renamed to. Replacements of that path which a writer left behind when it died are removed first:
// the caller must know that no other writer of the path is at work (the database mutex tells).
tERROR CreateReplacement(const char* target, int* out_fd, char* tmp_path, size_t tmp_size,
                         char* final_path, size_t final_size, SystemError* error);

// The suffix of the replacements CreateReplacement makes.
inline constexpr char kReplacementSuffix[] = ".velktmp";

// Makes the file's content durable (fsync).
tERROR SyncFile(int fd, SystemError* error);

// Renames a finished replacement over its final path and makes the rename
// durable (fsync of the directory).
tERROR CommitReplacement(const char* tmp_path, const char* final_path, SystemError* error);

}  // namespace velk::platform

#endif  // VELK_PLATFORM_FILE_H_
