// Descriptor chores shared by the platform layer's files and sections. Not
// for use outside platform/.
#ifndef VELK_PLATFORM_DESCRIPTOR_H_
#define VELK_PLATFORM_DESCRIPTOR_H_

namespace velk::platform {

// Closes a descriptor without disturbing the error number being reported.
void CloseQuietly(int fd);

// Descriptors the platform hands out are never the standard ones (0 means
// "none" to the callers, and a stray write to 1 or 2 must not reach a
// database). Returns `fd` when it is above them, else a close-on-exec copy
// above them with `fd` closed; -1 with errno set when no copy can be made
// (`fd` is closed then too).
int AboveStandardDescriptors(int fd);

}  // namespace velk::platform

#endif  // VELK_PLATFORM_DESCRIPTOR_H_
