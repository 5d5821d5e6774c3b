// The commands on one record of FILE, through the module: put writes it
// and saves FILE, get prints its data, del deletes it and saves FILE.
#ifndef VELK_TOOLS_VELKCTL_RECORD_COMMANDS_H_
#define VELK_TOOLS_VELKCTL_RECORD_COMMANDS_H_

#include "args.h"

namespace velkctl {

// Each returns the exit status of its command line.
int Put(const Invocation& inv);
int Get(const Invocation& inv);
int Del(const Invocation& inv);

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_RECORD_COMMANDS_H_
