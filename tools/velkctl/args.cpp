#include "args.h"

#include <array>
#include <cstring>

#include "store/database.h"

namespace velkctl {

namespace {

struct FlagName {
  const char* name;
  uint32_t bit;
};

constexpr std::array<FlagName, 5> kFlagNames = {{
    {"checksum", velk::DBF_CHECKSUM},
    {"scramble", velk::DBF_SCRAMBLE},
    {"compact", velk::DBF_COMPACT_ON_SAVE},
    {"load-on-name", velk::DBF_LOAD_ON_NAME},
    {"save-on-close", velk::DBF_SAVE_ON_CLOSE},
}};

struct CommandForm {
  const char* name;
  Command command;
  int operands;  // FILE, KEY, DATA in this order
};

constexpr std::array<CommandForm, 10> kCommands = {{
    {"create", Command::kCreate, 1},
    {"put", Command::kPut, 3},
    {"get", Command::kGet, 2},
    {"del", Command::kDel, 2},
    {"list", Command::kList, 1},
    {"info", Command::kInfo, 1},
    {"verify", Command::kVerify, 1},
    {"dump", Command::kDump, 1},
    {"import", Command::kImport, 1},
    {"demo", Command::kDemo, 0},
}};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseU64(const std::string& text, uint64_t* out) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const size_t start = hex ? 2 : 0;
  const uint64_t base = hex ? 16 : 10;
  if (text.size() == start) return false;
  uint64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const int digit =
        hex ? HexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) return false;
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) return false;
    value = value * base + static_cast<uint64_t>(digit);
  }
  *out = value;
  return true;
}

bool ParseU32(const std::string& text, uint32_t* out) {
  uint64_t value;
  if (!ParseU64(text, &value) || value > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool ParseFlags(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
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
    if (!known && !ParseU32(item, &bits)) return false;
    flags |= bits;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *out = flags;
  return true;
}

std::string FlagNames(uint32_t flags) {
  std::string out;
  for (const FlagName& f : kFlagNames) {
    if ((flags & f.bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += f.name;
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

bool ParseData(const std::string& hex, size_t size, std::vector<uint8_t>* out, std::string* why) {
  for (char c : hex) {
    if (HexValue(c) < 0) {
      *why = "DATA must be hex digits";
      return false;
    }
  }
  if (hex.size() % 2 != 0) {
    *why = "DATA must have an even number of hex digits";
    return false;
  }
  if (hex.size() > 2 * size) {
    *why = "DATA has " + std::to_string(hex.size()) + " hex digits, more than " +
           std::to_string(2 * size) + " (twice RecordDataSize)";
    return false;
  }
  out->assign(size, 0);
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    (*out)[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  }
  return true;
}

std::string ToHex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(2 * size, '0');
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
  bool options_end = false;
  bool create_options = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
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
    std::string name = arg;
    std::string value;
    bool has_value = false;
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name == "--json") {
      if (has_value) note("--json takes no value");
      out->json = true;
      continue;
    }
    static const char* const kValued[] = {"--flags",     "--max-size", "--max-age",
                                          "--day",       "--trace",    "--module",
                                          "--data-size", "--type",     "--size"};
    bool valued = false;
    for (const char* v : kValued) valued = valued || name == v;
    if (!valued) {
      note("unknown option " + name);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        note(name + " needs a value");
        continue;
      }
      value = args[++i];
    }
    uint32_t number = 0;
    if (name == "--flags") {
      if (!ParseFlags(value, &number)) note("--flags: not a list of flags: " + value);
      out->flags = number;
    } else if (name == "--module") {
      if (value.empty()) note("--module needs a path");
      out->module = value;
    } else {
      if (!ParseU32(value, &number)) note(name + ": not a 32-bit number: " + value);
      if (name == "--max-size") out->max_size = number;
      if (name == "--max-age") out->max_age = number;
      if (name == "--day") out->day = number;
      if (name == "--trace") out->trace_level = number;
      if (name == "--data-size") out->data_size = number;
      if (name == "--type") out->type = number;
      if (name == "--size") out->size = number;
      create_options =
          create_options || name == "--data-size" || name == "--type" || name == "--size";
    }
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
    return "unknown command " + topic;
  }

  if (!problem.empty()) return problem;
  if (operands.empty()) return "no command";
  if (form == nullptr) return "unknown command " + operands[0];
  const int given = static_cast<int>(operands.size()) - 1;
  if (given != form->operands) {
    return std::string(form->name) + " takes " + std::to_string(form->operands) +
           (form->operands == 1 ? " operand" : " operands") + ", not " + std::to_string(given);
  }
  if (form->operands >= 1) {
    out->file = operands[1];
    if (out->file.empty()) return "FILE must not be empty";
  }
  if (form->operands >= 2 && !ParseU64(operands[2], &out->key)) {
    return "KEY must be an unsigned 64-bit number, decimal or 0x hexadecimal: " + operands[2];
  }
  if (form->operands >= 3) out->data = operands[3];
  if (form->command == Command::kCreate) {
    if (!out->data_size) return "create needs --data-size N";
  } else if (create_options) {
    return "--data-size, --type and --size are options of create";
  }
  if (out->json && form->command != Command::kInfo && form->command != Command::kList &&
      form->command != Command::kDump) {
    return "--json is an option of info, list and dump";
  }
  return "";
}

}  // namespace velkctl
