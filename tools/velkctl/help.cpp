/*
 * Builds the usage and help texts of velkctl as strings and prints nothing itself. The per-command
 * texts sit in one constant table, which HelpOf searches for a single command and GeneralHelp
 * walks from end to end; the options come from AllOptions(), filtered by the set of commands each
 * one belongs to. Prose goes through Wrap, which breaks and indents it, while string literals that
 * carry their own newlines are appended as they stand. The table is the one piece of lasting
 * state, built at its first use and constant from then on, so the public functions may be called
 * in any order.
 */
#include "help.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "options.h"
#include "session.h"

namespace velkctl {
namespace {

// The newline is not counted: a line of exactly 79 characters is still allowed.
constexpr size_t kWidth = 79;
// Counted from 0, so 21 characters come before the text. A head of up to 20 characters shares its
// line with the text; a longer one gets a line of its own.
constexpr size_t kTextColumn = 21;  // where the meaning of an option or operand starts

// Written by hand, not generated from Commands(): GeneralHelp prints this block, while Synopsis
// composes its line from a row's operands. A change to a command's operands therefore has to be
// made in both places.
const char kSynopses[] =
    "usage: velkctl [options] create FILE --data-size N [--type N] [--size BYTES]\n"
    "       velkctl [options] put    FILE KEY DATA\n"
    "       velkctl [options] get    FILE KEY\n"
    "       velkctl [options] del    FILE KEY\n"
    "       velkctl [options] list   FILE\n"
    "       velkctl [options] info   FILE\n"
    "       velkctl [options] verify FILE\n"
    "       velkctl [options] dump   FILE\n"
    "       velkctl [options] import FILE [INPUT]  (lines \"KEY DATA\"; INPUT - or none: standard "
    "input)\n"
    "       velkctl [options] compact FILE\n"
    "       velkctl [options] convert FILE --flags LIST\n"
    "       velkctl [options] stats  FILE\n"
    "       velkctl [options] rebuild FILE\n"
    "       velkctl [options] holders FILE\n"
    "       velkctl version | --version\n"
    "       velkctl demo                            (the guided tour of a fresh database)\n"
    "       velkctl help [COMMAND]                  (this help, or a command's)\n";

// Holds bare pointers and owns nothing; the strings must outlive the command table, which the
// literals used here do.
struct Operand {
  const char* name;
  const char* meaning;
};

// Shared by the rows whose FILE needs no special remark. The create row brings its own text
// instead, because there FILE must not exist yet.
constexpr Operand kFile = {"FILE", "The database file."};
constexpr Operand kKey = {"KEY", "An unsigned 64-bit number, decimal or 0x hexadecimal."};
// Together with kKey this is also the general help's operand section, so the wording has to hold
// outside a single command.
constexpr Operand kData = {
    "DATA",
    "Hex digits, two per byte, at most twice RecordDataSize; shorter DATA is padded with zero "
    "bytes."};

// One row of help for one command. GeneralHelp uses the summary and the first example, CommandHelp
// the description, the operands and all the examples.
struct CommandHelpText {
  Command command;
  // What follows the command's name in its synopsis. A command without operands has "" here and
  // not a null pointer, since Synopsis reads the first character.
  const char* operands;
  const char* summary;
  // One paragraph without line breaks: Wrap splits at spaces alone and would count a newline as an
  // ordinary character of a word, which upsets the line width.
  const char* description;
  // Left empty, the whole "Operands:" section disappears from the command's help.
  std::vector<Operand> operand_help;
  // At least one is required: GeneralHelp takes examples[0] without looking at the size. They are
  // printed unwrapped, so that a line can be copied into a shell whole.
  std::vector<const char*> examples;
};

// The local static is built on the first call and lives until the program ends, so the references
// that HelpOf hands out stay valid. The order of the rows is the order in which GeneralHelp lists
// the commands and their examples.
const std::vector<CommandHelpText>& Commands() {
  static const std::vector<CommandHelpText> commands = {
      {Command::kCreate,
       "FILE --data-size N [--type N] [--size BYTES]",
       "make a new, empty database file",
       "Makes a new database of records of N bytes of data each and saves it to FILE. FILE must "
       "not exist: create never replaces a file.",
       {{"FILE", "The database file to make."}},
       {"velkctl create ledger.velk --data-size 16",
        "velkctl --flags checksum,scramble create ledger.velk --data-size 16 --size 65536"}},
      {Command::kPut,
       "FILE KEY DATA",
       "write a record, new or in place of the one KEY has",
       "Writes DATA as the data of the record KEY: adds the record, or replaces its data. Its "
       "LastAccessDay becomes the host's day. FILE is saved afterwards.",
       {kFile, kKey, kData},
       {"velkctl put ledger.velk 0x2A 48656c6c6f"}},
      {Command::kGet,
       "FILE KEY",
       "print the data of a record",
       "Prints the data of the record KEY on one line: RecordDataSize bytes as lower-case hex "
       "(with --json, {\"key\": ..., \"data\": ...}). Without such a record, GetRecord fails "
       "with errRECORD_NOT_FOUND (exit 1).",
       {kFile, kKey},
       {"velkctl get ledger.velk 42"}},
      {Command::kDel,
       "FILE KEY",
       "delete a record",
       "Deletes the record KEY and saves FILE. Without such a record, DeleteRecord fails with "
       "errRECORD_NOT_FOUND (exit 1).",
       {kFile, kKey},
       {"velkctl del ledger.velk 0x2A"}},
      {Command::kList,
       "FILE",
       "print every record",
       "Prints a header of two lines that start with \"# \" (the geometry: data-size, type, "
       "flags, size of the cluster area), then one line per record in EnumRecords order "
       "(ascending KEY), as they are enumerated: the key as 16 upper-case hex digits, a space, "
       "and the data as lower-case hex. import reads it back. While another process has FILE "
       "loaded, the records are those of its live image, saved or not; otherwise list reads "
       "FILE offline (the same records in the same order, without making an image).",
       {kFile},
       {"velkctl list ledger.velk", "velkctl --json list ledger.velk"}},
      {Command::kInfo,
       "FILE",
       "print the header of a database",
       "Prints one \"Field: value\" line for each field of the header, in header order "
       "(ClusterBits: 8), then \"Records: N\"; of a live image, LiveClients after Clients: "
       "the attachments whose processes live. With --json, one object of the same fields "
       "in snake_case (cluster_bits, record_data_size, records): numbers, and strings for "
       "signature and check_sum.",
       {kFile},
       {"velkctl info ledger.velk", "velkctl --json info ledger.velk"}},
      {Command::kVerify,
       "FILE",
       "check a database file offline",
       "Checks FILE without loading it: signature, version, geometry, record counts, the order "
       "and placement of the records and, when the file carries one, the checksum. Prints \"ok\" "
       "(exit 0) or the first problem (exit 1). Bytes after the last cluster, which Load "
       "ignores, are a warning on standard error (exit 0). With --json, {\"ok\": true} or "
       "{\"ok\": false, \"problem\": ...}, and \"warnings\" when there are any.",
       {kFile},
       {"velkctl verify ledger.velk"}},
      {Command::kDump,
       "FILE",
       "print every record with its LastAccessDay",
       "Prints a header of two lines that start with \"# \" (the geometry: data-size, type, "
       "flags, size of the cluster area), then one line per record in the order a save stores "
       "them: KEY DATA DAY, as list does, with the record's LastAccessDay in decimal after a "
       "space. While a live image of FILE exists (another process has it loaded), dump shows "
       "that image, records not saved yet among them, as list does; otherwise, and with "
       "--offline, it reads FILE offline, as verify does. velkctl dump A | velkctl import B "
       "makes B again with the same records, data and days. A damaged file prints the records "
       "read before the damage, then the problem on standard error (exit 1).",
       {kFile},
       {"velkctl dump ledger.velk", "velkctl --json dump ledger.velk",
        "velkctl dump --offline ledger.velk"}},
      {Command::kImport,
       "FILE [INPUT]",
       "write the records of lines \"KEY DATA\" from INPUT or standard input",
       "Reads lines \"KEY DATA\" (blanks around and between) from INPUT (- or none: standard "
       "input) and writes each record as put does, as soon as its line is read: the database "
       "stays loaded, and shared with other processes, while the input lasts. Empty lines and "
       "lines that start with # are skipped. After the header of list or dump, KEY is bare "
       "hex as they print it; after dump's, lines are KEY DATA DAY and each record gets DAY as "
       "its LastAccessDay (list's lines get the host's day). When FILE does not exist, the "
       "header's geometry and flags make it (--flags overrides the flags). A bad line or a "
       "signal ends the import (exit 1, or 128 + the signal); the lines before it are saved.",
       {kFile, {"INPUT", "The file of lines; - or none for standard input."}},
       {"printf '1 aa\\n0x2 bbcc\\n' | velkctl import ledger.velk",
        "velkctl dump ledger.velk | velkctl import copy.velk"}},
      {Command::kCompact,
       "FILE",
       "remove the records not used for more than --max-age days",
       "Saves FILE with compaction: the records whose LastAccessDay is more than --max-age days "
       "before the host's day (--day) are removed. Prints how many of how many records were "
       "removed. FILE keeps its flags (or takes --flags).",
       {kFile},
       {"velkctl compact ledger.velk --max-age 90"}},
      {Command::kConvert,
       "FILE --flags LIST",
       "save a database in another form (checksum, scrambling)",
       "Loads FILE and saves it with the FileFlags of --flags, whatever records it has: adds or "
       "removes the checksum and the scrambling. Any command that loads FILE does the same "
       "when given --flags other than the file's; convert says it plainly.",
       {kFile},
       {"velkctl convert ledger.velk --flags checksum,scramble"}},
      {Command::kStats,
       "FILE",
       "tell how full the clusters are and how old the records",
       "Reads FILE offline and prints its records, the fill of its clusters (min, median, max "
       "and a histogram), the ages of its records in days before --day (a histogram of "
       "LastAccessDay) and how many records a compaction at --max-age would remove.",
       {kFile},
       {"velkctl stats ledger.velk", "velkctl --json --max-age 30 stats ledger.velk"}},
      {Command::kRebuild,
       "FILE",
       "write the records into the smallest database that holds them",
       "Writes the records of FILE, with their data and LastAccessDays, into a fresh database "
       "of the fewest clusters that hold them (same type, RecordDataSize and flags), and "
       "replaces FILE with it in one rename. Clusters never merge otherwise: compact and del "
       "remove records, but a file keeps its clusters. Refused while another process has FILE "
       "loaded (it would save the old form over the new one).",
       {kFile},
       {"velkctl rebuild ledger.velk"}},
      {Command::kHolders,
       "FILE",
       "tell which processes have FILE's live image loaded",
       "Lists the processes that hold the live image of FILE (pid, start time in UTC, their "
       "attachments, command line), as the kernel's locks on the image's shared-memory file "
       "tell, and whether the machine-wide database lock is free now. Without a live image, "
       "says so. With --json, {\"file\", \"live\", \"image\", \"holders\": [{\"pid\", "
       "\"started\", \"attachments\", \"command\"}], \"lock_held\"}.",
       {kFile},
       {"velkctl holders ledger.velk", "velkctl --json holders ledger.velk"}},
      {Command::kVersion,
       "",
       "print the version of velkctl and of the module",
       "Prints the version of velkctl and the InterfaceVersion of the module it loads (the one "
       "of --module, or the default). --version is the same.",
       {},
       {"velkctl version"}},
      {Command::kDemo,
       "",
       "the guided tour of a fresh database",
       "Makes a small database in a new directory under $TMPDIR, shares it with a second "
       "velkctl process, fills it until it splits and evicts, saves it with checksum and "
       "scrambling, verifies, reloads and compacts it, and tells each step with its figures. "
       "The directory is removed at the end.",
       {},
       {"velkctl demo"}},
  };
  return commands;
}

const CommandHelpText& HelpOf(Command command) {
  for (const CommandHelpText& c : Commands()) {
    if (c.command == command) return c;
  }
  // Reached for a command that has no row; the caller then gets the first row, which is create's.
  // A new command needs a row of its own, or its help shows create's operands and description
  // under the new name.
  return Commands().front();
}

// `text` in lines of at most kWidth columns, the first one after `head`
// (padded to `column`), the others indented to `column`.
void Wrap(std::string* out, const std::string& head, const std::string& text, size_t column) {
  std::string line = head;
  // The 1 keeps at least one space between head and text: at column 21 a head of 20 characters
  // stays, one of 21 is put on its own line. The test for an empty head matters at column 0, where
  // 0 + 1 > 0 would otherwise emit a blank line before the paragraph.
  if (!line.empty() && line.size() + 1 > column) {
    *out += line + "\n";
    line.clear();
  }
  // Only ever pads: the line is by now either empty or shorter than the column, so no part of the
  // head is cut off.
  line.resize(column, ' ');
  // True while the line holds nothing but head and padding. Such a line takes the next word
  // without a space, and whatever its length: a word too long for the width overruns it instead of
  // leaving an empty line behind.
  bool first_word = true;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    // The last word has no space after it and runs to the end of the text; `at` then becomes size
    // + 1, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // Steps over a single space. A second one in a row yields an empty word, which adds just its
    // separator, so double spaces within a line are kept.
    at = end + 1;
    // The 1 stands for the space before the word. With 70 characters on the line, a word of 8
    // makes 79 and fits; a word of 9 makes 80 and moves to the next line. The indentation counts
    // as part of the line.
    if (!first_word && line.size() + 1 + word.size() > kWidth) {
      *out += line + "\n";
      line.assign(column, ' ');
      first_word = true;
    }
    if (!first_word) line += ' ';
    line += word;
    first_word = false;
  }
  *out += line + "\n";
}

// "get, list and info": the commands of a set, in the order of Command.
std::string CommandList(CommandSet set) {
  std::vector<std::string> names;
  // Walks the numeric values from 0 to kDemo, so the enumerators must be contiguous, and a command
  // placed after kDemo would not be listed.
  for (int c = 0; c <= static_cast<int>(Command::kDemo); ++c) {
    if (Has(set, static_cast<Command>(c))) names.emplace_back(CommandName(static_cast<Command>(c)));
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The test for the first name has to come before the one for the last: a single name is both,
    // and must not get an " and ". Three names give "get", then ", list", then " and info".
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return out;
}

// `named`: the option's meaning begins with the commands it is for.
void AppendOption(std::string* out, const Option& o, bool named) {
  std::string head = std::string("  ") + o.name;
  // An option that takes no value has an empty string here, and its head ends with the name.
  if (o.value[0] != '\0') head += std::string(" ") + o.value;
  std::string text = o.meaning;
  // Both conditions are needed: the caller wants the commands told, and the option itself asks for
  // it. An option without tell_commands reads the same in the general help and in a command's.
  if (named && o.tell_commands) {
    text = CommandList(o.commands) + ": " + text;
  } else {
    // Without the list of commands in front, the meaning opens the sentence and gets a capital.
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  }
  // The period is added here, so a fallback that ended in one would show two.
  if (!o.fallback.empty()) text += " Default: " + o.fallback + ".";
  Wrap(out, head, text, kTextColumn);
}

// Passes `named` as false: the reader has already chosen the command, so a list of the commands an
// option is for would only be noise.
void AppendOptions(std::string* out, Command command) {
  for (const Option& o : AllOptions()) {
    if (Has(o.commands, command)) AppendOption(out, o, false);
  }
}

}  // namespace

// Returns a single line without a newline, which the caller has to add. For a command without
// operands the line ends right after its name, with no trailing space.
std::string Synopsis(Command command) {
  const CommandHelpText& c = HelpOf(command);
  std::string line = std::string("usage: velkctl [options] ") + CommandName(command);
  if (c.operands[0] != '\0') line += std::string(" ") + c.operands;
  return line;
}

std::string GeneralHelp() {
  std::string out = kSynopses;
  out += "\n";
  // An empty head and column 0 turn Wrap into a plain paragraph filler over the full width.
  Wrap(&out, "",
       "Drives a Velk Ledger database file through the module. Every command that takes FILE "
       "loads it, works, and saves it back when it changed it; verify and dump read the file "
       "offline.",
       0);
  out += "\nCommands:\n";
  for (const CommandHelpText& c : Commands()) {
    std::string head = std::string("  ") + CommandName(c.command);
    // Column 11 leaves room for two leading spaces and a name of 8 letters; a name of 9 would push
    // its summary to the next line.
    Wrap(&out, head, c.summary, 11);
  }
  // help has no row in the table, so its line is added by hand, at the same column as the others.
  Wrap(&out, "  help", "this help, or help COMMAND: a command's operands, options and examples",
       11);
  out +=
      "\nOptions (anywhere on the line; \"--\" ends them; a value follows its option or is\n"
      "attached with '=', as in --flags=checksum):\n";
  // Each option appears once for all the commands together, hence `named` is true and the meaning
  // may begin with the commands it applies to.
  for (const Option& o : AllOptions()) AppendOption(&out, o, true);
  out += "\nOperands:\n";
  // FILE is left out here; it is explained in the help of the commands that take it. At column 9
  // the longer head, "  DATA", is still followed by three spaces.
  for (const Operand& o : {kKey, kData}) Wrap(&out, std::string("  ") + o.name, o.meaning, 9);
  // Lines and alignment are set by hand, as Wrap cannot keep a table. CommandHelp ends with a
  // short form of the same exit statuses, so the two have to change together.
  out +=
      "\nExit status:\n"
      "  0    success\n"
      "  1    the operation failed (a missing key too)\n"
      "  2    wrong usage\n"
      "  3    done, but evictions discarded records (0 with --allow-evictions)\n"
      "  128+N  after signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP, 141 a closed pipe):\n"
      "       the command stops, saves what it applied and closes the database first.\n"
      "A failure is reported on standard error with its reason in words (the file,\n"
      "the key, what the module traced: the call and the system error), and, when\n"
      "you can do something about it, a line that says what; --verbose first\n"
      "names the failed method and its result code.\n"
      "\nExamples:\n";
  for (const CommandHelpText& c : Commands()) out += std::string("  ") + c.examples[0] + "\n";
  out +=
      "\n'velkctl COMMAND --help' tells one command's operands, options and examples;\n"
      "'man velkctl' has the details.\n";
  return out;
}

// The synopsis and the rest of the text come from the same row, since Synopsis looks the command
// up through HelpOf as well.
std::string CommandHelp(Command command) {
  const CommandHelpText& c = HelpOf(command);
  std::string out = Synopsis(command) + "\n\n";
  Wrap(&out, "", c.description, 0);
  // Rows such as version and demo have no operands, and a heading with nothing under it would be
  // left standing.
  if (!c.operand_help.empty()) {
    out += "\nOperands:\n";
    for (const Operand& o : c.operand_help) {
      Wrap(&out, std::string("  ") + o.name, o.meaning, kTextColumn);
    }
  }
  // This heading is written before the options are filtered, so it appears even if none applies to
  // the command.
  out += "\nOptions:\n";
  AppendOptions(&out, command);
  out += c.examples.size() == 1 ? "\nExample:\n" : "\nExamples:\n";
  for (const char* e : c.examples) out += std::string("  ") + e + "\n";
  out +=
      "\nExit status: 0 success, 1 failed, 2 wrong usage, 3 records discarded by evictions,\n"
      "128 + N after signal N. 'velkctl --help' lists every command.\n";
  return out;
}

}  // namespace velkctl
