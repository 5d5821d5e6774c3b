// File-system calls of the module: the temporary directory and its files,
// and the canonical path of a database file.
//
// Every call returns errOK, or on failure errGENERIC_FAILURE with the call
// and its error in *error (platform/error.h).
#ifndef VELK_PLATFORM_FS_H_
#define VELK_PLATFORM_FS_H_

#include <cstddef>
#include <functional>

#include "platform/error.h"

namespace velk::platform {

// Writes the temporary directory, ending with '/', into buf (size bytes with
// the NUL): /tmp (in the test build, $TMPDIR when it is set and absolute);
// *length is its length. When the buffer is too small nothing is written, *length is the
// size needed (the NUL included) and the call fails with ENAMETOOLONG.
tERROR GetTempPath(char* buf, size_t size, size_t* length, SystemError* error);

// Creates an empty file with a unique name "<prefix>XXXXXX.tmp" in `dir`
// (ending with '/'), owner-only, and writes its path into out (out_size
// bytes). The file is closed again.
tERROR CreateTempFile(const char* dir, const char* prefix, char* out, size_t out_size,
                      SystemError* error);

// Removes a directory entry; never follows a symbolic link.
tERROR DeleteFile(const char* path, SystemError* error);

// Calls visit(name) for every entry of `dir` whose name matches the shell
// pattern. Fails when the directory cannot be read.
tERROR ForEachMatch(const char* dir, const char* pattern,
                    const std::function<void(const char* name)>& visit, SystemError* error);

// The longest path the system takes, its NUL included (PATH_MAX).
inline constexpr size_t kMaxPathSize = 4096;

// Writes into out (out_size bytes with the NUL) the canonical path of the
// file `path` names: absolute, with no ".", ".." or link in it, so that
// every name a process may give one file (relative to any working
// directory, or through links) gives the same text. Links are followed
// where the kernel's protected-symlinks rule follows them, as Load and Save
// do: a link in a sticky, world-writable directory that is neither ours nor
// the directory owner's stays a name of its own. A final link stands for
// what it names, a dangling one too. What does not exist yet (the file, or
// directories on its way) is taken as written from the first missing
// component on: the file created later gives the same path. Fails with
// ELOOP after 40 links, ENAMETOOLONG when a path does not fit, ENOTDIR,
// ENOENT when a relative path's working directory is gone, or what else
// getcwd, lstat or readlink report.
tERROR CanonicalFilePath(const char* path, char* out, size_t out_size, SystemError* error);

}  // namespace velk::platform

#endif  // VELK_PLATFORM_FS_H_
