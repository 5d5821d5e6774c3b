/*
 * Builds the table of command-line options once and answers lookups by name from it. Sets of
 * commands, one bit per command, are combined first; each row of the table then takes such a set
 * to say which commands' help tells the option. A row also carries the function that stores a
 * given value in the Invocation, so a found option is applied through its own pointer rather than
 * by a second list of names. FindOption hands out pointers into the one table AllOptions keeps, so
 * the rows must not move or change after the first call.
 */
#include "options.h"

#include "session.h"
#include "tavrin/velkledger_interface.h"

namespace velkctl {
namespace {

using K = Option::Kind;
using C = Command;

// Every command that loads FILE may save it (a --flags different from the
// file's is a change, and Save compacts by --max-age and --day).
constexpr CommandSet kWriting = Commands({C::kPut, C::kDel, C::kImport});
// The sets nest, so a command added to kWriting also gets the options of kLoading and
// kThroughModule. kWriting stands alone only for --allow-evictions: put, del and import take it,
// while compact, convert and rebuild do not.
constexpr CommandSet kLoading = kWriting | Commands({C::kCompact, C::kConvert, C::kRebuild});
// They never write FILE: --flags, a change of its form, is refused.
constexpr CommandSet kReading = Commands({C::kGet, C::kList, C::kInfo});
// stats, holders and version are outside this set; --module adds version in its own row. Being
// outside does not by itself refuse an option: --trace lacks the bit for stats but has `anywhere`
// true, so it is taken there and only left out of that command's help. --force-flags on get has
// neither the bit nor `anywhere`, and is refused.
constexpr CommandSet kThroughModule =
    kLoading | kReading | Commands({C::kCreate, C::kVerify, C::kDump, C::kDemo});

// Rows are filled by position, in the order of Option's members. The two bools side by side are
// `anywhere`, then `tell_commands`: swapped, they still compile. The last three places are the
// switch, number and text setters; a lambda in the wrong one does not compile, and none may
// capture, since they become plain function pointers. --flags, --help and --version have all three
// null, so look at `kind` before calling a setter. The fallback is a std::string because some are
// put together at run time. In --max-size the byte counts follow the constants, but "1 MiB" and "1
// GiB" are fixed words to change along with them.
std::vector<Option> MakeOptions() {
  return {
      {"--flags", K::kFlags, "LIST", kLoading | Commands({C::kCreate}), true, false,
       "The Flags of the database, which Save writes to the file as FileFlags: a comma-separated "
       "list of checksum (an MD5 sum of the content), scramble (the records stored XOR-chained), "
       "compact (Save drops records not used for more than --max-age days), load-on-name, "
       "save-on-close, or numbers; or'ed together; none for no flag. A command that loads FILE and "
       "is given flags "
       "other than its FileFlags saves FILE in the new form, even when it changed no record; "
       "get, list and info, which never write FILE, refuse --flags. "
       "Bits that are no flag are refused without --force-flags.",
       "the FileFlags of the file, so that a put keeps its form; for create, none", nullptr,
       nullptr, nullptr},
      {"--force-flags", K::kSwitch, "", kLoading | Commands({C::kCreate}), false, false,
       "--flags may set bits that are no known flag, given as a number (--flags 0x100): for a "
       "module newer than this velkctl.",
       "", [](Invocation* inv) { inv->force_flags = true; }, nullptr, nullptr},
      {"--max-size", K::kNumber, "BYTES", kLoading | kReading | Commands({C::kCreate}), true, false,
       "MaxDatabaseSize, the limit of the cluster area: the database grows by splitting clusters "
       "up to it; at the limit a full cluster evicts its oldest records instead.",
       std::to_string(tavrin::kDefaultMaxDatabaseSize) +
           " (1 MiB), raised to the cluster area of a file that has a larger one, up to " +
           std::to_string(kAutoMaxSize) + " (1 GiB); a larger file needs --max-size",
       nullptr, [](Invocation* inv, uint32_t v) { inv->max_size = v; }, nullptr},
      {"--max-age", K::kNumber, "DAYS", kLoading | kReading | Commands({C::kStats}), true, false,
       "MaxAgeDays: with the compact flag, Save removes the records last used more than DAYS days "
       "before the host's day.",
       std::to_string(tavrin::kDefaultMaxAgeDays), nullptr,
       [](Invocation* inv, uint32_t v) { inv->max_age = v; }, nullptr},
      {"--day", K::kNumber, "N", kLoading | kReading | Commands({C::kStats}), true, false,
       "Sets the host clock to day N (days since 1970-01-01 UTC): the LastAccessDay of the "
       "records written or read, and the day compaction counts back from.",
       "the system clock", nullptr, [](Invocation* inv, uint32_t v) { inv->day = v; }, nullptr},
      {"--trace", K::kNumber, "LEVEL", kThroughModule, true, false,
       "Host traces up to LEVEL to standard error (300: errors, 500: milestones, 600: every "
       "lookup).",
       "0, none", nullptr, [](Invocation* inv, uint32_t v) { inv->trace_level = v; }, nullptr},
      {"--module", K::kText, "PATH", kThroughModule | Commands({C::kVersion}), true, false,
       "The module file to load.",
       std::string(DefaultModuleRule()) + "; here " + DefaultModulePath(), nullptr, nullptr,
       [](Invocation* inv, const std::string& v) { inv->module = v; }},
      {"--json", K::kSwitch, "",
       kReading | Commands({C::kVerify, C::kHolders, C::kDump, C::kStats}), false, true,
       "one JSON document on standard output instead of lines, its keys in snake_case "
       "(record_data_size); keys of records are strings of 16 upper-case hex digits, data "
       "lower-case hex strings. A failure ends standard output with a line {\"error\": "
       "{\"status\", \"message\", \"file\", \"key\", \"code\", \"value\"}}: the exit "
       "status, what standard error tells, and the file, key and result code of the module "
       "where there are any.",
       "lines", [](Invocation* inv) { inv->json = true; }, nullptr, nullptr},
      {"--salvage", K::kSwitch, "", Commands({C::kDump}), false, true,
       "read past damage where the file allows it (a file longer than DatabaseSize, a "
       "cluster whose record count is impossible), to print every record still readable.",
       "stop at the first problem", [](Invocation* inv) { inv->salvage = true; }, nullptr, nullptr},
      {"--live", K::kSwitch, "", Commands({C::kVerify}), false, true,
       "check the image the processes sharing FILE work on (the one a load makes, "
       "when none exists) with the image checker, instead of the file.",
       "the file", [](Invocation* inv) { inv->live = true; }, nullptr, nullptr},
      {"--offline", K::kSwitch, "", Commands({C::kDump}), false, true,
       "the records of the file as saved, read from its bytes, even where a live image "
       "holds newer ones (velkctl then says so). --salvage implies it.",
       "the live image when one exists, else the file",
       [](Invocation* inv) { inv->offline = true; }, nullptr, nullptr},
      {"--quiet", K::kSwitch, "", kLoading | kReading, false, false,
       "No summary line of the records that evictions and compaction removed.", "",
       [](Invocation* inv) { inv->quiet = true; }, nullptr, nullptr},
      {"--verbose", K::kSwitch, "", kLoading | kReading | Commands({C::kCreate}), false, false,
       "A line for each eviction message too (how many records the full cluster offered), and "
       "a failure's first line is the failed method with its result code: \"velkctl: <Method> "
       "failed: <name> (0x<8 hex digits>)\".",
       "", [](Invocation* inv) { inv->verbose = true; }, nullptr, nullptr},
      {"--allow-evictions", K::kSwitch, "", kWriting, false, true,
       "records discarded by evictions are expected (a "
       "bounded cache): the command exits with 0, not 3. The summary line still tells them "
       "unless --quiet.",
       "exit status 3 when a command discarded records",
       [](Invocation* inv) { inv->allow_evictions = true; }, nullptr, nullptr},
      {"--data-size", K::kNumber, "N", Commands({C::kCreate}), false, true,
       "RecordDataSize, the bytes of data of every record, at least 1 (a set of keys takes "
       "1 and puts empty DATA). A record takes N + 16 bytes; "
       "the records of a cluster share one page.",
       "none, it must be given", nullptr, [](Invocation* inv, uint32_t v) { inv->data_size = v; },
       nullptr},
      {"--type", K::kNumber, "N", Commands({C::kCreate}), false, true,
       "DatabaseType, a number of your choosing kept in the header.", "0", nullptr,
       [](Invocation* inv, uint32_t v) { inv->type = v; }, nullptr},
      {"--size", K::kNumber, "BYTES", Commands({C::kCreate}), false, true,
       "the initial cluster area, in clusters of one page: BYTES divided by the page "
       "size, rounded down to a power of two.",
       "one cluster", nullptr, [](Invocation* inv, uint32_t v) { inv->size = v; }, nullptr},
      {"--help", K::kHelp, "", 0, false, false,
       "This help; with a command (or help COMMAND), the command's. -h is the same.", "", nullptr,
       nullptr, nullptr},
      {"--version", K::kHelp, "", 0, false, false,
       "The version of velkctl and of the module it loads, as velkctl version.", "", nullptr,
       nullptr, nullptr},
  };
}

}  // namespace

// The row order is what callers see when they walk the table, so moving a row in MakeOptions moves
// it in the help as well.
const std::vector<Option>& AllOptions() {
  // Built on the first call, not at program start, and only once even if two threads arrive
  // together. The default module path quoted in the --module row is therefore the one found at
  // that moment, and stays so for the rest of the run.
  static const std::vector<Option> options = MakeOptions();
  // A reference, not a copy: with a copy, FindOption would return a pointer into a temporary that
  // is gone when its loop ends.
  return options;
}

// Matches the whole name, case included, with no abbreviations: "--max" finds neither --max-size
// nor --max-age, and "--day=5" finds nothing, so a value must be split off first. "-h" has no row
// either. The result belongs to the table and must not be freed.
const Option* FindOption(const std::string& name) {
  // A linear scan is enough for a table this short; were a name entered twice, the earlier row
  // would win and the later one never be reached.
  for (const Option& o : AllOptions()) {
    // `name` is a std::string, so this compares characters, not the addresses of two C strings.
    if (name == o.name) return &o;
  }
  // An empty name ends here too, as no row has one; callers must test for null before using the
  // result.
  return nullptr;
}

}  // namespace velkctl
