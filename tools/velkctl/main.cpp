// velkctl: drives the Velk Ledger module from the command line.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  velkctl::Invocation inv;
  const std::string problem = velkctl::ParseArgs(args, &inv);
  if (inv.help) {
    std::fputs(velkctl::kUsage, stdout);
    return 0;
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "velkctl: %s\n%s", problem.c_str(), velkctl::kUsage);
    return 2;
  }
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string self_path = n > 0 ? std::string(self, static_cast<size_t>(n)) : argv[0];
  const int status = velkctl::RunCommand(inv, self_path);
  // Output that could not be written is a failed operation too.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status == 0) return 1;
  return status;
}
