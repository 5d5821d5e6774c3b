// What velkctl tells people about itself: the help of all commands, of one
// command, and the synopsis that follows a usage error.
#ifndef VELK_TOOLS_VELKCTL_HELP_H_
#define VELK_TOOLS_VELKCTL_HELP_H_

#include <string>

#include "args.h"

namespace velkctl {

// velkctl --help: every command with its synopsis and an example, every
// option with its meaning and default, the exit status.
std::string GeneralHelp();

// velkctl COMMAND --help: the command's synopsis, what it does, its
// operands and options with their defaults, and examples.
std::string CommandHelp(Command command);

// "usage: velkctl [options] put FILE KEY DATA"
std::string Synopsis(Command command);

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_HELP_H_
