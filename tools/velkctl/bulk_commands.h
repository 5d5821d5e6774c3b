// The commands on all the records of FILE: list prints them through the
// module (or offline, when no process has FILE loaded), dump prints them
// with their days from the file or the live image, import applies lines
// of KEY DATA (or a list's or dump's output) to FILE and saves it.
#ifndef VELK_TOOLS_VELKCTL_BULK_COMMANDS_H_
#define VELK_TOOLS_VELKCTL_BULK_COMMANDS_H_

#include "args.h"

namespace velkctl {

// Each returns the exit status of its command line.
int List(const Invocation& inv);
int Dump(const Invocation& inv);
int Import(const Invocation& inv);

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_BULK_COMMANDS_H_
