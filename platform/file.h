// Files of the module: descriptors, reads and writes.
//
// Every call returns true on success; on failure false, with the error
// number for LastError(). Descriptors handed out are never 0, 1 or 2, so
// that 0 can mean "none" to the callers.
#ifndef VELK_PLATFORM_FILE_H_
#define VELK_PLATFORM_FILE_H_

#include <cstdint>

namespace velk::platform {

// Opens an existing file for reading and writing. A symbolic link is not
// followed, and only a regular file of the current user is accepted
// (EACCES otherwise): the path may lie in a directory others can write.
bool OpenOwnFile(const char* path, int* out_fd);

// Reads up to `size` bytes at the current position; *got tells how many.
bool ReadFile(int fd, void* buffer, uint32_t size, uint32_t* got);

// Writes `size` bytes at the current position; *written tells how many.
bool WriteFile(int fd, const void* buffer, uint32_t size, uint32_t* written);

void CloseFile(int fd);

}  // namespace velk::platform

#endif  // VELK_PLATFORM_FILE_H_
