// Facts about the system and its error numbers.
#ifndef VELK_PLATFORM_SYSTEM_H_
#define VELK_PLATFORM_SYSTEM_H_

#include <cstdint>

namespace velk::platform {

// The system's page size in bytes.
uint32_t PageSize();

// Asks the system for its version (uname); false, with LastError(), when it
// cannot tell. The module runs on no system that needs pages cleared for it.
bool QuerySystemVersion(char* release, uint32_t size);

// The error number of the last failed platform call of this thread (errno),
// as the module traces it.
uint32_t LastError();
void SetLastError(uint32_t error);

// The symbolic name of an error number ("EACCES"), "?" for one without.
const char* ErrorName(uint32_t error);

}  // namespace velk::platform

#endif  // VELK_PLATFORM_SYSTEM_H_
