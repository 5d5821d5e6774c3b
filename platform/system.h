// Facts about the system.
#ifndef VELK_PLATFORM_SYSTEM_H_
#define VELK_PLATFORM_SYSTEM_H_

#include <cstdint>

#include "platform/error.h"

namespace velk::platform {

// The system's page size in bytes.
uint32_t PageSize();

// Asks the system for its version (uname) into `release` (size bytes with
// the NUL). The module runs on no system that needs pages cleared for it.
tERROR QuerySystemVersion(char* release, uint32_t size, SystemError* error);

}  // namespace velk::platform

#endif  // VELK_PLATFORM_SYSTEM_H_
