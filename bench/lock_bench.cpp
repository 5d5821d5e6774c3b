// The machine-wide lock alone, free, taken and released by one thread: the
// pthread mutex itself, through the mutex object's SyncLock / SyncRelease (a
// module's way, with the host's lookup of the object), and through a
// tvMutexRef (the TV_FN_MUTEX_REF import, which skips that lookup). Tells a
// module what caching the lock saves per call.
#include <pthread.h>

#include "bench.h"
#include "tavrin/abi.h"
#include "tavrin/errors.h"

namespace velk::bench {
namespace {

using benchmark::State;

void Pthread(State& state) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_t mutex;
  pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
  }
  pthread_mutex_destroy(&mutex);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Object(State& state, bool ref) {
  tavrin::Mutex mutex(TheHost(), "bench-lock");
  if (mutex.status() < 0) return state.SkipWithError("no mutex object");
  hOBJECT m = mutex.handle();
  hOBJECT root = TheHost().root();
  tvMutexRef r{};
  if (ref) {
    void* fn = nullptr;
    if (root->sys->ResolveImportFunction(root, &fn, TV_MODULE_KERNEL, TV_FN_MUTEX_REF, 0) < 0 ||
        reinterpret_cast<tvMutexRefFn>(fn)(m, &r) < 0)
      return state.SkipWithError("no tvMutexRef");
  }
  // As a module reaches it: through the handle's method table each call.
  bool ok = true;
  for (auto _ : state) {
    if (ref) {
      ok &= r.Lock(&r, 500) == errOK;
      ok &= r.Release(&r) == errOK;
    } else {
      const auto* sync = static_cast<const tvMutexMethods*>(m->vtbl);
      ok &= sync->SyncLock(m, 500) == errOK;
      ok &= sync->SyncRelease(m) == errOK;
    }
  }
  if (!ok) return state.SkipWithError("a lock call failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

void RegisterLockBenchmarks() {
  benchmark::RegisterBenchmark("lock/pthread", Pthread)->UseRealTime();
  benchmark::RegisterBenchmark("lock/sync_lock", [](State& s) { Object(s, false); })->UseRealTime();
  benchmark::RegisterBenchmark("lock/mutex_ref", [](State& s) { Object(s, true); })->UseRealTime();
}

}  // namespace velk::bench
