// velk_bench: the module against the floor and its peers, in one run.
//
// Own flags (before Google Benchmark's):
//   --velk-quick   the default 1 MiB limit only, small hash, short contention
//                  runs (CI runs every benchmark for a moment with it)
// bench/compare builds this program, runs it and prints the table.
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"

int main(int argc, char** argv) {
  using namespace velk::bench;
  if (argc >= 2 && std::strcmp(argv[1], kWorkerFlag) == 0)
    return ContentionWorkerMain(argc - 2, argv + 2);

  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--velk-quick") == 0)
      options().quick = true;
    else
      args.push_back(argv[i]);
  }
  options().limits = {kMiB};
  if (!options().quick) options().limits.push_back(64 * kMiB);
  if (options().quick) options().contention_seconds = 0.05;

  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  RegisterRecordBenchmarks();
  RegisterPersistBenchmarks();
  RegisterHashBenchmarks();
  RegisterContentionBenchmarks();
  RegisterLockBenchmarks();
  RegisterAttachBenchmarks();

  StartHost();
  benchmark::RunSpecifiedBenchmarks();
  StopHost();
  benchmark::Shutdown();
  return 0;
}
