#include "args.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "options.h"
#include "tavrin/velkledger_interface.h"

namespace velkctl {

namespace {

// The last day whose start the host clock (nanoseconds since 1970 in 64
// bits) holds.
constexpr uint32_t kLastDay = static_cast<uint32_t>(UINT64_MAX / (86400ull * 1000000000ull));

struct FlagName {
  const char* name;
  uint32_t bit;
};

constexpr std::array<FlagName, 5> kFlagNames = {{
    {"checksum", tavrin::DBF_CHECKSUM},
    {"scramble", tavrin::DBF_SCRAMBLE},
    {"compact", tavrin::DBF_COMPACT_ON_SAVE},
    {"load-on-name", tavrin::DBF_LOAD_ON_NAME},
    {"save-on-close", tavrin::DBF_SAVE_ON_CLOSE},
}};

struct CommandForm {
  const char* name;
  Command command;
  int operands;  // FILE, KEY, DATA in this order
  int optional;  // operands that may follow those (import's INPUT)
};

constexpr std::array<CommandForm, 16> kCommands = {{
    {"create", Command::kCreate, 1, 0},
    {"put", Command::kPut, 3, 0},
    {"get", Command::kGet, 2, 0},
    {"del", Command::kDel, 2, 0},
    {"list", Command::kList, 1, 0},
    {"info", Command::kInfo, 1, 0},
    {"verify", Command::kVerify, 1, 0},
    {"dump", Command::kDump, 1, 0},
    {"import", Command::kImport, 1, 1},
    {"compact", Command::kCompact, 1, 0},
    {"convert", Command::kConvert, 1, 0},
    {"stats", Command::kStats, 1, 0},
    {"rebuild", Command::kRebuild, 1, 0},
    {"holders", Command::kHolders, 1, 0},
    {"version", Command::kVersion, 0, 0},
    {"demo", Command::kDemo, 0, 0},
}};

// The value of each character as a hex digit, -1 for one that is none: a
// lookup, as import reads a million of them.
struct HexTable {
  int8_t value[256];
  constexpr HexTable() : value() {
    for (int c = 0; c < 256; ++c) {
      value[c] = static_cast<int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                            : -1);
    }
  }
};
constexpr HexTable kHex;

int HexValue(char c) { return kHex.value[static_cast<unsigned char>(c)]; }

// Eight hex digits at `text` into four bytes, the first digit the high
// half of the first byte, all eight at once (import decodes tens of
// millions of them). False when one is no hex digit.
bool HexBytes4(const char* text, uint8_t out[4]) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  uint64_t x;
  std::memcpy(&x, text, sizeof x);
  // Below 0x80 every byte: then adding to a byte carries into no other.
  const uint64_t lower = x | 0x2020202020202020ull;  // 'A'-'F' as 'a'-'f'
  const auto at_least = [](uint64_t v, uint8_t low) { return v + (0x80 - low) * kOnes; };
  const auto above = [](uint64_t v, uint8_t high) { return v + (0x7F - high) * kOnes; };
  const uint64_t digit = at_least(x, '0') & ~above(x, '9');
  const uint64_t letter = at_least(lower, 'a') & ~above(lower, 'f');
  if ((x & kHighs) != 0 || ((digit | letter) & kHighs) != kHighs) return false;
  // A digit's value is its low half; a letter's, its low half + 9.
  const uint64_t value = (x & 0x0F0F0F0F0F0F0F0Full) + ((letter & kHighs) >> 7) * 9;
  // Pairs of digits into bytes, then the four bytes together.
  uint64_t pairs = ((value & 0x000F000F000F000Full) << 4) | ((value & 0x0F000F000F000F00ull) >> 8);
  pairs = (pairs | pairs >> 8) & 0x0000FFFF0000FFFFull;
  pairs = (pairs | pairs >> 16) & 0x00000000FFFFFFFFull;
  const auto bytes = static_cast<uint32_t>(pairs);
  std::memcpy(out, &bytes, sizeof bytes);
  return true;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// make `a` into `b`.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// "unknown command lst: did you mean list?", for the nearest command within
// two edits.
std::string UnknownCommand(const std::string& name) {
  std::string text = "unknown command " + name;
  const char* nearest = nullptr;
  size_t best = 3;
  for (const CommandForm& c : kCommands) {
    const size_t d = Distance(name, c.name);
    if (d < best && d < std::string(c.name).size()) {
      best = d;
      nearest = c.name;
    }
  }
  if (nearest != nullptr) text += std::string(": did you mean ") + nearest + "?";
  return text;
}

}  // namespace

bool ParseU64(std::string_view text, uint64_t* out) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const size_t start = hex ? 2 : 0;
  if (text.size() == start) return false;
  uint64_t value = 0;
  if (hex && text.size() == 18) {
    // The form list and import's users write: 16 digits, decoded at once.
    uint8_t bytes[8];
    if (HexBytes4(text.data() + 2, bytes) && HexBytes4(text.data() + 10, bytes + 4)) {
      for (uint8_t b : bytes) value = value << 8 | b;
      *out = value;
      return true;
    }
    value = 0;
  }
  if (hex) {
    // Past its leading zeros, a number of at most 16 hex digits fits: no
    // digit needs a check for overflow (import reads a million of them).
    size_t first = start;
    while (first < text.size() && text[first] == '0') ++first;
    if (text.size() - first > 16) return false;
    int bad = 0;
    for (size_t i = start; i < text.size(); ++i) {
      const int digit = HexValue(text[i]);
      bad |= digit;
      value = value << 4 | static_cast<uint64_t>(digit & 15);
    }
    if (bad < 0) return false;
    *out = value;
    return true;
  }
  for (size_t i = start; i < text.size(); ++i) {
    const int digit = text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1;
    if (digit < 0) return false;
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(digit), &value)) {
      return false;
    }
  }
  *out = value;
  return true;
}

bool ParseU32(std::string_view text, uint32_t* out) {
  uint64_t value;
  if (!ParseU64(text, &value) || value > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

uint32_t KnownFlags() {
  uint32_t bits = 0;
  for (const FlagName& f : kFlagNames) bits |= f.bit;
  return bits;
}

std::string FlagNameList() {
  std::string out;
  for (const FlagName& f : kFlagNames) out += std::string(out.empty() ? "" : ", ") + f.name;
  return out;
}

std::string ParseFlags(const std::string& text, bool force, uint32_t* out) {
  if (text.empty()) return "--flags needs a list of flags: " + FlagNameList() + ", or none";
  if (text == "none") {
    *out = 0;
    return "";
  }
  uint32_t flags = 0;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    uint32_t bits = 0;
    bool known = false;
    for (const FlagName& f : kFlagNames) {
      if (item == f.name) {
        bits = f.bit;
        known = true;
      }
    }
    if (!known && !ParseU32(item, &bits)) {
      return "--flags: unknown flag \"" + item + "\"; the flags are " + FlagNameList() +
             ", or a number";
    }
    if (!known && (bits & ~KnownFlags()) != 0 && !force) {
      char extra[16];
      std::snprintf(extra, sizeof extra, "0x%X", bits & ~KnownFlags());
      return "--flags: " + item + " has bits " + extra +
             " that are no known flag; give --force-flags to set them on purpose";
    }
    flags |= bits;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *out = flags;
  return "";
}

std::string FlagNames(uint32_t flags) {
  std::string out;
  for (const FlagName& f : kFlagNames) {
    if ((flags & f.bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += f.name;
    // Each named bit is taken out, so what remains after the loop is what no name covers, and it
    // is written as one hex number. A non-empty result can be given back to ParseFlags, with force
    // when it ends in such a number.
    flags &= ~f.bit;
  }
  if (flags != 0) {
    char rest[16];
    std::snprintf(rest, sizeof rest, "0x%X", flags);
    if (!out.empty()) out += ',';
    out += rest;
  }
  return out;
}

bool ParseData(std::string_view hex, size_t size, std::vector<uint8_t>* out, std::string* why) {
  // The common case in one pass: an even count of digits that fits, decoded
  // while they are checked; anything else is judged below, in the order
  // the reasons are told.
  if (hex.size() % 2 == 0 && hex.size() <= 2 * size) {
    out->resize(size);
    uint8_t* bytes = out->data();
    int bad = 0;
    const size_t count = hex.size() / 2;
    size_t i = 0;
    for (; i + 4 <= count && HexBytes4(hex.data() + 2 * i, bytes + i); i += 4) {
    }
    for (; i < count; ++i) {
      const int high = HexValue(hex[2 * i]);
      const int low = HexValue(hex[2 * i + 1]);
      bad |= high | low;
      bytes[i] = static_cast<uint8_t>((high & 15) << 4 | (low & 15));
    }
    if (bad >= 0) {
      if (count < size) std::memset(bytes + count, 0, size - count);
      return true;
    }
  }
  int bad = 0;
  for (char c : hex) bad |= HexValue(c);
  if (bad < 0) {
    *why = "DATA must be hex digits";
    return false;
  }
  if (hex.size() % 2 != 0) {
    *why = "DATA must have an even number of hex digits";
    return false;
  }
  *why = "DATA has " + std::to_string(hex.size()) + " hex digits, more than " +
         std::to_string(2 * size) + " (twice RecordDataSize)";
  return false;
}

std::string ToHex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  // The high half of a byte comes first, the order ParseData reads, so its output can be parsed
  // back to the same bytes.
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

const char* CommandName(Command command) {
  for (const CommandForm& c : kCommands) {
    if (c.command == command) return c.name;
  }
  return "?";
}

std::string ParseArgs(const std::vector<std::string>& args, Invocation* out) {
  // The whole line is read before a problem is reported, so that the command
  // is known for its help and for the hint after a usage error.
  std::string problem;
  const auto note = [&problem](std::string text) {
    if (problem.empty()) problem = std::move(text);
  };
  std::vector<std::string> operands;
  std::vector<const Option*> given;  // for the check against the command
  std::optional<std::string> flags_text;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "-1" is a (wrong) number, not an option: no option starts with a digit.
    if (options_end || arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      out->help = true;
      continue;
    }
    if (arg == "--version") {
      out->version = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool has_value = false;
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    const Option* option = FindOption(name);
    if (option == nullptr || option->kind == Option::Kind::kHelp) {
      note("unknown option " + name);
      continue;
    }
    given.push_back(option);
    if (option->kind == Option::Kind::kSwitch) {
      if (has_value) note(name + " takes no value");
      option->set_switch(out);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        note(name + " needs a value");
        continue;
      }
      value = args[++i];
    }
    if (option->kind == Option::Kind::kFlags) {
      flags_text = value;  // judged once --force-flags is known
    } else if (option->kind == Option::Kind::kText) {
      if (value.empty()) {
        std::string what = option->value;
        for (char& c : what) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        note(name + " needs a " += what);
      }
      option->set_text(out, value);
    } else {
      uint32_t number = 0;
      if (!ParseU32(value, &number)) {
        note(name + ": not a number from 0 to 4294967295 (decimal or 0x hexadecimal): " += value);
      } else if (name == "--day" && number > kLastDay) {
        // A later day would wrap to one long before it.
        note("--day " + value + " is past the last day the host clock holds: --day takes 0 to " +
             std::to_string(kLastDay));
      }
      option->set_number(out, number);
    }
  }
  if (flags_text) {
    uint32_t flags = 0;
    if (std::string why = ParseFlags(*flags_text, out->force_flags, &flags); !why.empty()) {
      note(why);
    }
    out->flags = flags;
  }

  const CommandForm* form = nullptr;
  for (const CommandForm& c : kCommands) {
    if (!operands.empty() && operands[0] == c.name) form = &c;
  }
  if (form != nullptr) {
    out->command = form->command;
    out->command_known = true;
  }

  // Help: "--help" anywhere, "help" or "help COMMAND".
  const bool help_command = !operands.empty() && operands[0] == "help";
  if (out->help || help_command) {
    const bool help_option = out->help;
    out->help = true;
    std::string topic;
    if (help_command) {
      if (!help_option && operands.size() > 2) {
        out->help = false;
        return "help takes at most 1 operand, not " + std::to_string(operands.size() - 1);
      }
      if (operands.size() > 1) topic = operands[1];
    } else if (!operands.empty()) {
      topic = operands[0];
    }
    if (topic.empty() || topic == "help") return "";
    for (const CommandForm& c : kCommands) {
      if (topic == c.name) out->help_topic = c.command;
    }
    if (out->help_topic) return "";
    out->help = false;
    return UnknownCommand(topic);
  }
  // --version alone, or with the options it takes.
  if (out->version && operands.empty()) {
    out->command = Command::kVersion;
    out->command_known = true;
    form = &kCommands[14];
    operands.push_back("version");
  }

  if (!problem.empty()) return problem;
  if (operands.empty()) return "no command";
  if (form == nullptr) return UnknownCommand(operands[0]);
  if (out->version && form->command != Command::kVersion) {
    return "--version takes no command";
  }
  const int count = static_cast<int>(operands.size()) - 1;
  if (count < form->operands || count > form->operands + form->optional) {
    const std::string wanted =
        std::to_string(form->operands) +
        (form->optional > 0 ? " or " + std::to_string(form->operands + form->optional) : "");
    return std::string(form->name) + " takes " + wanted +
           (wanted == "1" ? " operand" : " operands") + ", not " + std::to_string(count);
  }
  const bool reading = form->command == Command::kGet || form->command == Command::kList ||
                       form->command == Command::kInfo;
  if (reading && (out->flags || out->force_flags)) {
    return std::string("--flags is not an option of ") + form->name + ": it does not write " +
           "FILE; 'velkctl convert FILE --flags LIST' saves FILE in another form";
  }
  for (const Option* option : given) {
    if (!option->anywhere && !Has(option->commands, form->command)) {
      return std::string(option->name) + " is not an option of " + form->name;
    }
  }
  if (form->operands >= 1) {
    out->file = operands[1];
    if (out->file.empty()) return "FILE must not be empty";
  }
  if (form->operands >= 2 && !ParseU64(operands[2], &out->key)) {
    return "KEY is not an unsigned 64-bit number (decimal or 0x hexadecimal): " + operands[2];
  }
  if (form->operands >= 3) out->data = operands[3];
  if (form->command == Command::kImport && count == 2) out->input = operands[2];
  if (form->command == Command::kCreate) {
    if (!out->data_size) return "create needs --data-size N";
    if (*out->data_size == 0) {
      return "--data-size must be at least 1: every record carries data (for a set of keys, "
             "--data-size 1 and DATA \"\")";
    }
  }
  if (form->command == Command::kConvert && !out->flags) {
    return "convert needs --flags LIST (the form to save FILE in)";
  }
  return "";
}

}  // namespace velkctl
