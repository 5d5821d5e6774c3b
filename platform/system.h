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

// A process as the holder table of a region names it: its id and its start
// time in clock ticks since boot (field 22 of /proc/<pid>/stat). The pair
// stays unique after the id is reused.
struct ProcessIdentity {
  uint32_t pid;
  uint64_t start_time;
};

// The calling process; {0, 0} when /proc cannot tell (LastError()).
ProcessIdentity CurrentProcess();

// True while the process named by `who` runs. Gone, a zombie, or another
// process under the same id: false. A process of another user counts as
// running.
bool ProcessAlive(const ProcessIdentity& who);

// The error number of the last failed platform call of this thread (errno),
// as the module traces it.
uint32_t LastError();
void SetLastError(uint32_t error);

// The symbolic name of an error number ("EACCES"), "?" for one without.
const char* ErrorName(uint32_t error);

}  // namespace velk::platform

#endif  // VELK_PLATFORM_SYSTEM_H_
