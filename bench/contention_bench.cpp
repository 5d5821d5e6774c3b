// Contention: 1, 2, 4 and 8 processes doing random GetRecord / UpdateRecord
// (half each, on present keys) on one database, aggregate throughput, how
// evenly the processes got the lock (the most operations of one process over
// the fewest) and the latency of one call (its median, 99th and 99.99th
// percentile and the longest, over every call of every process); and the
// same on the floor's page.
//
// The module's workers are fresh processes (this program started again in
// worker mode), each with its own host in the parent's lock namespace that
// loads libvelkledger.so, and join the parent's database with InitNew. The
// floor's are plain forks that share its mapping.
#include <sys/wait.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "bench.h"
#include "tavrin/errors.h"

namespace velk::bench {
namespace {

using benchmark::State;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLimit = kMiB;  // the default limit
constexpr uint32_t kSpinTries = 1000;

// Latencies of one call, counted in buckets of the time-stamp counter's
// ticks: eight per power of two (an eighth of an octave apart, 9 % at most).
constexpr int kSubBuckets = 8;
constexpr int kBuckets = 64 * kSubBuckets;

int BucketOf(uint64_t ticks) {
  if (ticks < kSubBuckets) return static_cast<int>(ticks);
  const int octave = 63 - __builtin_clzll(ticks);
  const auto sub = static_cast<int>((ticks >> (octave - 3)) & (kSubBuckets - 1));
  return (octave - 2) * kSubBuckets + sub;
}

// The ticks at a bucket's middle.
double BucketTicks(int bucket) {
  if (bucket < kSubBuckets) return bucket;
  const int octave = bucket / kSubBuckets + 2;
  const int sub = bucket % kSubBuckets;
  return static_cast<double>(1ull << (octave - 3)) * (kSubBuckets + sub + 0.5);
}

// Ticks of a clock cheap enough to read around every call.
inline uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<uint64_t>(Clock::now().time_since_epoch().count());
#endif
}

// What a worker sends: small enough for one atomic write to a pipe.
struct Result {
  uint64_t ops;
  uint64_t ns;
  uint64_t failures;
  uint64_t ticks;  // over the same time as ns
  uint64_t longest_ticks;
  uint32_t latency[kBuckets];
};
static_assert(sizeof(Result) <= PIPE_BUF);

struct Op {
  RecordId id;
  bool update;
};

std::vector<Op> Ops(const std::vector<uint64_t>& keys, uint64_t seed) {
  Rng rng(seed);
  std::vector<Op> ops(1u << 16);
  for (Op& op : ops) {
    const uint64_t r = rng.Next();
    op.id = IdOf(keys[(r & 0xFFFFFFFF) % keys.size()]);
    op.update = (r >> 63) != 0;
  }
  return ops;
}

bool WriteFull(int fd, const void* p, size_t n) {
  return write(fd, p, n) == static_cast<ssize_t>(n);
}

// Tells the parent this worker is ready, waits for the start (the parent
// closes the pipe), runs `op` for `seconds` and sends the result.
template <class F>
int RunWorker(int ready_fd, int go_fd, int result_fd, double seconds, F&& op) {
  const char ready = 'r';
  const bool told = WriteFull(ready_fd, &ready, 1);
  // Closed at once, so that the parent sees the end of the pipe when a
  // worker died before it was ready, instead of waiting for it.
  close(ready_fd);
  if (!told) return 1;
  char ignored;
  while (read(go_fd, &ignored, 1) > 0) {
  }
  Result result{};
  const auto start = Clock::now();
  const uint64_t start_ticks = Ticks();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t i = 0;
  Clock::time_point now;
  uint64_t before = start_ticks;
  do {
    for (int k = 0; k < 256; ++k) {
      result.failures += op(i++) ? 0 : 1;
      const uint64_t after = Ticks();
      const uint64_t took = after - before;
      ++result.latency[BucketOf(took)];
      result.longest_ticks = std::max(result.longest_ticks, took);
      before = after;
    }
    now = Clock::now();
    before = Ticks();  // the clock's read is no call's
  } while (now < end);
  result.ops = i;
  result.ticks = before - start_ticks;
  result.ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count());
  return WriteFull(result_fd, &result, sizeof result) ? 0 : 1;
}

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// Forks `procs` children that run `child` (with their index and the ends of
// the ready, start and result pipes; it never returns), starts them
// together once all are ready, and gathers their results.
bool RunProcesses(uint32_t procs, const std::function<void(uint32_t, int, int, int)>& child,
                  std::vector<Result>* results, std::string* error) {
  Pipe ready;
  Pipe go;
  Pipe out;
  if (ready.r < 0 || go.r < 0 || out.r < 0) {
    *error = "pipe failed";
    return false;
  }
  std::vector<pid_t> pids;
  for (uint32_t i = 0; i < procs; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready.r);
      close(go.w);
      close(out.r);
      child(i, ready.w, go.r, out.w);
      _exit(127);
    }
    if (pid < 0) {
      *error = "fork failed";
      break;
    }
    pids.push_back(pid);
  }
  close(ready.w);
  ready.w = -1;
  close(out.w);
  out.w = -1;
  bool ok = error->empty();
  for (size_t i = 0; ok && i < pids.size(); ++i) {
    char c;
    if (read(ready.r, &c, 1) != 1) {
      *error = "a worker did not start";
      ok = false;
    }
  }
  close(go.w);  // the start
  go.w = -1;
  for (size_t i = 0; ok && i < pids.size(); ++i) {
    Result r;
    if (read(out.r, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
      *error = "a worker sent no result";
      ok = false;
      break;
    }
    results->push_back(r);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (ok && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
      *error = "a worker failed";
      ok = false;
    }
  }
  return ok;
}

void Report(State& state, const std::vector<std::vector<Result>>& runs, uint32_t procs) {
  uint64_t ops = 0;
  uint64_t failures = 0;
  double rate = 0;
  for (const auto& run : runs) {
    for (const Result& r : run) {
      ops += r.ops;
      failures += r.failures;
      rate += r.ns > 0 ? static_cast<double>(r.ops) * 1e9 / static_cast<double>(r.ns) : 0;
    }
  }
  if (failures > 0) {
    state.SkipWithError((std::to_string(failures) + " calls failed").c_str());
    return;
  }
  // Per run, the busiest process's operations over the idlest's; the worst
  // run is shown.
  double unfairness = 1;
  for (const auto& run : runs) {
    uint64_t most = 0;
    uint64_t fewest = UINT64_MAX;
    for (const Result& r : run) {
      most = std::max(most, r.ops);
      fewest = std::min(fewest, r.ops);
    }
    if (!run.empty())
      unfairness = std::max(
          unfairness, fewest == 0 ? 1e9 : static_cast<double>(most) / static_cast<double>(fewest));
  }
  // Every call of every process and run, in one distribution.
  std::vector<uint64_t> latency(kBuckets, 0);
  uint64_t calls = 0;
  double longest_ns = 0;
  double ticks = 0;
  double ns = 0;
  for (const auto& run : runs) {
    for (const Result& r : run) {
      for (int b = 0; b < kBuckets; ++b) latency[b] += r.latency[b];
      ticks += static_cast<double>(r.ticks);
      ns += static_cast<double>(r.ns);
    }
  }
  const double ns_per_tick = ticks > 0 ? ns / ticks : 1;
  for (const auto& run : runs) {
    for (const Result& r : run)
      longest_ns = std::max(longest_ns, static_cast<double>(r.longest_ticks) * ns_per_tick);
  }
  for (uint64_t n : latency) calls += n;
  auto percentile = [&](double p) {
    const auto rank = static_cast<uint64_t>(p * static_cast<double>(calls));
    uint64_t seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
      seen += latency[b];
      if (seen > rank) return BucketTicks(b) * ns_per_tick;
    }
    return longest_ns;
  };
  state.SetItemsProcessed(static_cast<int64_t>(ops));
  state.counters["aggregate_ops_per_s"] = rate / static_cast<double>(runs.size());
  state.counters["call_p50_ns"] = percentile(0.5);
  state.counters["call_p99_ns"] = percentile(0.99);
  state.counters["call_p9999_ns"] = percentile(0.9999);
  state.counters["call_longest_ns"] = longest_ns;
  state.counters["processes"] = procs;
  state.counters["max_over_min_ops"] = unfairness;
}

double MaxSeconds(const std::vector<Result>& run) {
  uint64_t ns = 0;
  for (const Result& r : run) ns = std::max(ns, r.ns);
  return static_cast<double>(ns) / 1e9;
}

std::string KeysFile() {
  const std::string path = Dir() + "contention-keys";
  if (access(path.c_str(), R_OK) == 0) return path;
  const Dataset& set = DatasetFor(kLimit);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return {};
  const size_t n = std::fwrite(set.keys.data(), sizeof(uint64_t), set.keys.size(), f);
  std::fclose(f);
  return n == set.keys.size() ? path : std::string();
}

void ModuleContention(State& state, uint32_t procs) {
  Dataset& set = DatasetFor(kLimit);
  if (!set.error.empty()) return state.SkipWithError(set.error.c_str());
  const std::string keys = KeysFile();
  if (keys.empty()) return state.SkipWithError("cannot write the keys");
  const std::string limit = std::to_string(kLimit);
  const std::string seconds = std::to_string(options().contention_seconds);
  std::vector<std::vector<Result>> runs;
  uint32_t run = 0;
  for (auto _ : state) {
    std::vector<Result> results;
    std::string error;
    const bool ok = RunProcesses(
        procs,
        [&](uint32_t index, int ready, int go, int out) {
          const std::string seed = std::to_string(0xC0 + 16 * run + index);
          const std::string fds[3] = {std::to_string(ready), std::to_string(go),
                                      std::to_string(out)};
          const char* argv[] = {"velk_bench",           kWorkerFlag,     LockNamespace().c_str(),
                                set.db->path().c_str(), limit.c_str(),   keys.c_str(),
                                seed.c_str(),           seconds.c_str(), fds[0].c_str(),
                                fds[1].c_str(),         fds[2].c_str(),  nullptr};
          execv("/proc/self/exe", const_cast<char* const*>(argv));
        },
        &results, &error);
    if (!ok) return state.SkipWithError(error.c_str());
    state.SetIterationTime(MaxSeconds(results));
    runs.push_back(std::move(results));
    ++run;
  }
  Report(state, runs, procs);
}

// The floor's lock blocks at once when it is taken; with `spin` it first
// tries that many times, as an adaptive lock would.
void FloorContention(State& state, uint32_t procs, uint32_t spin) {
  static Floor blocking;
  static Floor spinning(1, kSpinTries);
  Floor& floor = spin ? spinning : blocking;
  std::vector<std::vector<Result>> runs;
  uint32_t run = 0;
  for (auto _ : state) {
    std::vector<Result> results;
    std::string error;
    const bool ok = RunProcesses(
        procs,
        [&](uint32_t index, int ready, int go, int out) {
          const std::vector<Op> ops = Ops(floor.keys(), 0xF10 + 16 * run + index);
          uint8_t data[kDataSize] = {};
          const int rc = RunWorker(ready, go, out, options().contention_seconds, [&](uint64_t i) {
            const Op& op = ops[i & (ops.size() - 1)];
            return (op.update ? floor.Update(0, op.id, data) : floor.Get(0, op.id, data)) == 0;
          });
          _exit(rc);
        },
        &results, &error);
    if (!ok) return state.SkipWithError(error.c_str());
    state.SetIterationTime(MaxSeconds(results));
    runs.push_back(std::move(results));
    ++run;
  }
  Report(state, runs, procs);
}

}  // namespace

int ContentionWorkerMain(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "velk_bench worker: wrong arguments\n");
    return 2;
  }
  const std::string lock_namespace = argv[0];
  const std::string file = argv[1];
  const auto limit = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const std::string keys_file = argv[3];
  const uint64_t seed = std::strtoull(argv[4], nullptr, 10);
  const double seconds = std::strtod(argv[5], nullptr);
  const int ready = std::atoi(argv[6]);
  const int go = std::atoi(argv[7]);
  const int out = std::atoi(argv[8]);

  std::vector<uint64_t> keys;
  if (FILE* f = std::fopen(keys_file.c_str(), "rb")) {
    uint64_t k;
    while (std::fread(&k, sizeof k, 1, f) == 1) keys.push_back(k);
    std::fclose(f);
  }
  if (keys.empty()) return 1;
  const std::vector<Op> ops = Ops(keys, seed);

  tavrin::HostOptions host_options;
  host_options.lock_namespace = lock_namespace;
  host_options.trace_level = 0;
  tavrin::Host host(host_options);
  std::string why;
  if (const tERROR r = host.LoadModule(ModulePath(), &why); r < 0) {
    std::fprintf(stderr, "velk_bench worker: cannot load %s: %s\n", ModulePath().c_str(),
                 why.c_str());
    return 1;
  }
  int rc = 1;
  {
    tavrin::VelkLedger db(host);
    tERROR r = db.status();
    if (r >= 0) r = db.SetMaxDatabaseSize(limit);
    if (r >= 0) r = db.SetFileName(file);
    if (r >= 0) r = db.Complete();
    if (r >= 0) r = db.InitNew(kDatabaseType, 8, kDataSize, limit);
    if (r < 0) {
      std::fprintf(stderr, "velk_bench worker: cannot join %s: %s\n", file.c_str(),
                   tavrin::ErrorText(r).c_str());
      return 1;
    }
    uint8_t data[kDataSize] = {};
    rc = RunWorker(ready, go, out, seconds, [&](uint64_t i) {
      const Op& op = ops[i & (ops.size() - 1)];
      if (op.update) {
        data[0] = static_cast<uint8_t>(i);
        return db.UpdateRecord(op.id.data(), data) == warnRECORD_UPDATED;
      }
      return db.GetRecord(op.id.data(), data) >= 0;
    });
  }
  return rc;
}

void RegisterContentionBenchmarks() {
  for (uint32_t procs : {1u, 2u, 4u, 8u}) {
    const std::string p = std::string("/").append(std::to_string(procs)) + "proc";
    benchmark::RegisterBenchmark(("contention/" + SizeName(kLimit) + p + "/module").c_str(),
                                 [procs](State& s) { ModuleContention(s, procs); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (uint32_t spin : {0u, 1u}) {
      benchmark::RegisterBenchmark(
          ((spin ? "contention/floor_spin" : "contention/floor") + p).c_str(),
          [procs, spin](State& s) { FloorContention(s, procs, spin); })
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace velk::bench
