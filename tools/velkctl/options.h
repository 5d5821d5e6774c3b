// The options of velkctl, in one table: each option's name, its value,
// the commands it is an option of, its help and where the parser puts it.
// The parser (args.cpp) and the help (help.cpp) are both made from it.
#ifndef VELK_TOOLS_VELKCTL_OPTIONS_H_
#define VELK_TOOLS_VELKCTL_OPTIONS_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "args.h"

namespace velkctl {

// A set of commands: one bit per Command.
using CommandSet = uint32_t;
constexpr CommandSet Commands(std::initializer_list<Command> commands) {
  CommandSet set = 0;
  for (Command c : commands) set |= CommandSet{1} << static_cast<int>(c);
  return set;
}
constexpr bool Has(CommandSet set, Command c) {
  return (set & (CommandSet{1} << static_cast<int>(c))) != 0;
}

struct Option {
  enum class Kind {
    kSwitch,  // no value
    kNumber,  // a u32, decimal or 0x hex
    kFlags,   // a list of flags, judged once the whole line is read (--force-flags)
    kText,    // any text but the empty one
    kHelp,    // --help and --version: the parser's own
  };
  const char* name;
  Kind kind;
  const char* value;  // the value's name in the help ("LIST"); "" for a switch
  // The commands it is an option of: their help tells it, and it is
  // refused on any other command's line unless `anywhere`.
  CommandSet commands;
  // Taken on any command's line, though not told in its help: the options
  // of the module and the host, which scripts pass to every command.
  bool anywhere;
  // The general help names the commands before the meaning (for an option
  // of only a few).
  bool tell_commands;
  const char* meaning;
  std::string fallback;  // what holds without the option; "" when nothing needs saying
  // Where the parser puts the option: a switch is set, a number or text
  // given (nullptr for --help and --version).
  void (*set_switch)(Invocation*);
  void (*set_number)(Invocation*, uint32_t);
  void (*set_text)(Invocation*, const std::string&);
};

// Every option, in the order the help tells them.
const std::vector<Option>& AllOptions();

// The option of that name ("--flags"), or nullptr.
const Option* FindOption(const std::string& name);

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_OPTIONS_H_
