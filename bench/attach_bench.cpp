// Attaching to a database others hold, and leaving it: an object made, its
// InitNew joining the image (a sweep of the user's dead regions, the join,
// the count of its holders) and its close (counted out, the last-holder
// test), with 1 or 128 other objects holding the database. The baseline is
// the bare system calls of a join and a leave of a named segment: open,
// shared lock, a view of the first page, unmap, close.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench.h"

namespace velk::bench {
namespace {

using benchmark::State;

constexpr uint32_t kLimit = 1 << 20;

void Module(State& state, uint32_t others) {
  const std::string name = "attach-" + std::to_string(others);
  std::vector<std::unique_ptr<Database>> holders;
  for (uint32_t i = 0; i < others; ++i) {
    holders.push_back(std::make_unique<Database>(name, kLimit, kLimit));
    if (holders.back()->status() < 0) return state.SkipWithError("a holder could not attach");
  }
  bool ok = true;
  for (auto _ : state) {
    Database joiner(name, kLimit, kLimit);
    ok &= joiner.status() >= 0;
  }
  if (!ok) return state.SkipWithError("an attach failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Plain(State& state) {
  const std::string object = "/velk-bench-attach-" + std::to_string(getpid());
  const int made = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (made < 0 || ftruncate(made, kLimit) != 0 || flock(made, LOCK_SH) != 0) {
    if (made >= 0) close(made);
    shm_unlink(object.c_str());
    return state.SkipWithError("no segment");
  }
  bool ok = true;
  for (auto _ : state) {
    const int fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
    ok &= fd >= 0 && flock(fd, LOCK_SH) == 0;
    void* view = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok &= view != MAP_FAILED;
    if (view != MAP_FAILED) munmap(view, 4096);
    if (fd >= 0) close(fd);
  }
  close(made);
  shm_unlink(object.c_str());
  if (!ok) return state.SkipWithError("a join failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

void RegisterAttachBenchmarks() {
  for (const uint32_t others : {1u, 128u})
    benchmark::RegisterBenchmark(("attach/" + std::to_string(others) + "held/module").c_str(),
                                 [others](State& s) { Module(s, others); })
        ->UseRealTime();
  benchmark::RegisterBenchmark("attach/plain", Plain)->UseRealTime();
}

}  // namespace velk::bench
