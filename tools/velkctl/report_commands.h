// The commands that tell about FILE without loading it: holders names the
// processes that have its live image loaded, stats the fill of its
// clusters and the ages of its records.
#ifndef VELK_TOOLS_VELKCTL_REPORT_COMMANDS_H_
#define VELK_TOOLS_VELKCTL_REPORT_COMMANDS_H_

#include "args.h"

namespace velkctl {

// Each returns the exit status of its command line.
// holders: who has FILE's live image loaded, from the kernel's locks on the
// region's file; and whether the machine-wide database lock is free.
int Holders(const Invocation& inv);
int Stats(const Invocation& inv);

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_REPORT_COMMANDS_H_
