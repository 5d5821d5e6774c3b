// Why a call of the module failed, in words. The module traces the cause of
// a failure at level 300 (kTraceError) or below; velkctl keeps the last of
// those lines whatever --trace says, and a failure is reported with what
// they tell (the call, the system error's name and text) instead of the
// bare result code, then what to do.
#ifndef VELK_TOOLS_VELKCTL_REASONS_H_
#define VELK_TOOLS_VELKCTL_REASONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/abi.h"
#include "tavrin/host.h"

namespace velkctl {

// The trace sink of a host: lines up to `shown` go to standard error as
// --trace asks; lines up to kTraceError are kept too (the last few), for
// the report of the next failure. One per process, installed by Install.
class Reasons {
 public:
  // Sets the host's threshold to the larger of `shown` and kTraceError and
  // sends its lines here. `verbose`: a failure's report begins with the
  // method's result code.
  static void Install(tavrin::Host& host, tDWORD shown, bool verbose);

  // Forgets the lines kept so far: what a failure reports after this came
  // from the calls made since. Cheap (no allocation): once per call.
  static void Mark();
  // The lines kept since the last Mark, oldest first, each explained.
  static std::vector<std::string> Since();
  static bool verbose();
};

// A trace line in words: without its tag ("velk\t"), and with an
// "error=0x0000000D" of a system call as "EACCES (Permission denied)".
std::string ExplainTrace(const std::string& line);

// Whether an explained line names a system error ("EACCES (Permission
// denied)").
bool HasSystemError(const std::string& explained);

// What a result code means, in words ("the database lock stayed busy"), or
// "" for one with nothing more to say than its name.
std::string CodeInWords(tERROR code);

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_REASONS_H_
