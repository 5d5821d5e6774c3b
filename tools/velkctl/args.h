// The command line of velkctl: options, the command and its operands.
#ifndef VELK_TOOLS_VELKCTL_ARGS_H_
#define VELK_TOOLS_VELKCTL_ARGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkctl {

enum class Command {
  kCreate,
  kPut,
  kGet,
  kDel,
  kList,
  kInfo,
  kVerify,
  kDump,
  kImport,
  kCompact,
  kConvert,
  kStats,
  kRebuild,
  kHolders,
  kVersion,
  kDemo,
};

struct Invocation {
  Command command = Command::kDemo;
  std::string file;
  uint64_t key = 0;
  std::string data;   // hex digits, checked for their count once RecordDataSize is known
  std::string input;  // import: the file of lines; "" or "-" standard input

  // Options; unset ones keep the module's defaults (Flags: the file's own).
  std::optional<uint32_t> flags;
  std::optional<uint32_t> max_size;
  std::optional<uint32_t> max_age;
  std::optional<uint32_t> day;
  uint32_t trace_level = 0;
  std::string module;            // empty: the installed module, else the one velkctl was built with
  bool json = false;             // one JSON document instead of lines
  bool salvage = false;          // dump: read past damage where the file allows it
  bool offline = false;          // dump: the file's bytes even when a live image exists
  bool live = false;             // verify: the image the module works on, not the file
  bool quiet = false;            // no summary of evictions and compaction
  bool verbose = false;          // a line for each eviction message, and failures' result codes
  bool allow_evictions = false;  // discarded records are no failure (exit 0, not 3)
  bool force_flags = false;      // --flags may set bits that are no known flag

  // create
  std::optional<uint32_t> data_size;
  uint32_t type = 0;
  uint32_t size = 0;

  // The command named on the line, even when the line is wrong otherwise
  // (for the hint that follows a usage error).
  bool command_known = false;

  // --help, -h or the help command: the help of help_topic, or of all
  // commands without one.
  bool help = false;
  std::optional<Command> help_topic;
  bool version = false;  // --version
};

// The flag names, comma-separated: "checksum, scramble, ...".
std::string FlagNameList();

// Parses argv[1..]. Options may stand anywhere; "--" ends them. An option's
// value follows it or is attached with '=' (--flags=checksum). Returns the
// empty string, or what is wrong with the command line (the first problem
// in the order of the line). With --help, problems of the other options
// are not reported.
std::string ParseArgs(const std::vector<std::string>& args, Invocation* out);

// "put", "list", ...
const char* CommandName(Command command);

// Numbers: decimal or 0x hexadecimal, nothing else around them.
bool ParseU64(std::string_view text, uint64_t* out);
bool ParseU32(std::string_view text, uint32_t* out);

// A Flags list: names (checksum, scramble, compact, load-on-name,
// save-on-close) and numbers, separated by commas, or'ed together; "none"
// alone for no flag. Bits that
// are no known flag are refused unless `force`. "" or what is wrong.
std::string ParseFlags(const std::string& text, bool force, uint32_t* out);
// Every known flag bit.
uint32_t KnownFlags();
// The names of the set bits, comma-separated; unknown bits as a hex number.
std::string FlagNames(uint32_t flags);

// Hex digits into `size` bytes, zero-padded. False for a character that is
// not a hex digit, an odd count of digits, or more than 2 * size digits;
// `why` says which.
// `out` keeps its storage from one call to the next.
bool ParseData(std::string_view hex, size_t size, std::vector<uint8_t>* out, std::string* why);
std::string ToHex(const uint8_t* bytes, size_t size);  // lower case

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_ARGS_H_
