// velkctl: drives the Velk Ledger module from the command line.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "help.h"
#include "interrupt.h"
#include "json.h"

namespace {

// Output that could not be written is a failed operation too; a closed
// pipe ends velkctl as SIGPIPE would.
int Flushed(int status) {
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status == 0) {
    if (errno == EPIPE) velkctl::NoteBrokenPipe();
    status = 1;
  }
  return velkctl::StatusAfterSignals(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  velkctl::Invocation inv;
  const std::string problem = velkctl::ParseArgs(args, &inv);
  if (inv.json) velkctl::KeepMessages();
  if (problem.empty() && inv.help) {
    const std::string text =
        inv.help_topic ? velkctl::CommandHelp(*inv.help_topic) : velkctl::GeneralHelp();
    std::fputs(text.c_str(), stdout);
    return Flushed(0);
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "velkctl: %s\n", problem.c_str());
    if (inv.command_known) {
      std::fprintf(stderr, "%s\nRun 'velkctl %s --help' for its options and an example.\n",
                   velkctl::Synopsis(inv.command).c_str(), velkctl::CommandName(inv.command));
    } else {
      std::fprintf(stderr, "Run 'velkctl --help' for the commands and their options.\n");
    }
    if (inv.json) velkctl::PrintErrorObject(2, inv.file, std::nullopt);
    return Flushed(2);
  }
  // The demo starts velkctl again and waits for it: it keeps the signals'
  // usual effect.
  if (inv.command != velkctl::Command::kDemo) velkctl::CatchSignals();
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string self_path = n > 0 ? std::string(self, static_cast<size_t>(n)) : argv[0];
  const int status = velkctl::RunCommand(inv, self_path);
  if (inv.json && status != 0) {
    const bool keyed = inv.command == velkctl::Command::kGet ||
                       inv.command == velkctl::Command::kPut ||
                       inv.command == velkctl::Command::kDel;
    velkctl::PrintErrorObject(status, inv.file,
                              keyed ? std::optional<uint64_t>(inv.key) : std::nullopt);
  }
  return Flushed(status);
}
