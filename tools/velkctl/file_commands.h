// The commands on FILE as a whole: create makes it, info prints its
// header, verify checks it, compact and convert save it again (without
// old records, in another form), rebuild saves its records into the
// fewest clusters that hold them, version names the module that does it.
#ifndef VELK_TOOLS_VELKCTL_FILE_COMMANDS_H_
#define VELK_TOOLS_VELKCTL_FILE_COMMANDS_H_

#include "args.h"

namespace velkctl {

// Each returns the exit status of its command line.
int Create(const Invocation& inv);
int Info(const Invocation& inv);
int Verify(const Invocation& inv);
// compact: Save with the compact flag on top of the file's own, then the
// file's own flags again (unless --flags says others), so that compacting
// once leaves no flag behind.
int Compact(const Invocation& inv);
int Convert(const Invocation& inv);
// rebuild: the records (data and days) into a fresh database of the fewest
// clusters that hold them, same type and flags, saved beside FILE and
// renamed over it. Clusters never merge in place, so this is how a file
// shrinks. Refused while another process holds FILE's image: it would
// save its image, of the old geometry, over the new file.
int Rebuild(const Invocation& inv);
int Version(const Invocation& inv);

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_FILE_COMMANDS_H_
