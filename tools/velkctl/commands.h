// The commands of velkctl.
#ifndef VELK_TOOLS_VELKCTL_COMMANDS_H_
#define VELK_TOOLS_VELKCTL_COMMANDS_H_

#include <string>

#include "args.h"

namespace velkctl {

// Runs a parsed command line; returns the exit status (0 success, 1 the
// operation failed, 2 wrong usage). `self` is the path of this program,
// which the demo starts again as its second process.
int RunCommand(const Invocation& inv, const std::string& self);

// The guided tour of a fresh database in a temporary directory.
int RunDemo(const Invocation& inv, const std::string& self);

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_COMMANDS_H_
