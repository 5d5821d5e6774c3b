// The commands of velkctl: each family in a file of its own
// (record_commands, bulk_commands, file_commands, report_commands, demo),
// chosen here by the command line.
#include "commands.h"

#include <cstdio>

#include "bulk_commands.h"
#include "file_commands.h"
#include "record_commands.h"
#include "report_commands.h"
#include "session.h"

namespace velkctl {

int RunCommand(const Invocation& inv, const std::string& self) {
  // Commands that open the database through the module need a path it
  // takes; never a shorter name instead: it would be another database.
  const bool offline = (inv.command == Command::kVerify && !inv.live) ||
                       inv.command == Command::kDump || inv.command == Command::kStats ||
                       inv.command == Command::kHolders;
  if (const std::string problem = offline ? "" : PathProblem(inv.file); !problem.empty()) {
    std::fprintf(stderr, "velkctl: %s\n", problem.c_str());
    return 1;
  }
  switch (inv.command) {
    case Command::kCreate:
      return Create(inv);
    case Command::kPut:
      return Put(inv);
    case Command::kGet:
      return Get(inv);
    case Command::kDel:
      return Del(inv);
    case Command::kList:
      return List(inv);
    case Command::kInfo:
      return Info(inv);
    case Command::kVerify:
      return Verify(inv);
    case Command::kDump:
      return Dump(inv);
    case Command::kImport:
      return Import(inv);
    case Command::kCompact:
      return Compact(inv);
    case Command::kConvert:
      return Convert(inv);
    case Command::kStats:
      return Stats(inv);
    case Command::kRebuild:
      return Rebuild(inv);
    case Command::kHolders:
      return Holders(inv);
    case Command::kVersion:
      return Version(inv);
    case Command::kDemo:
      return RunDemo(inv, self);
  }
  return 2;
}

}  // namespace velkctl
