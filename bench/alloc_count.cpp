// Counts the heap blocks the benchmark thread takes, by replacing the C
// library's allocator entry points with ones that count and forward to the
// library's own implementation. operator new ends in malloc, and the module,
// the host, LMDB and OpenSSL all allocate through these, so nothing escapes.
#include <cstddef>
#include <cstdint>

#include "bench.h"

#if defined(VELK_BENCH_NO_ALLOC_COUNT) || defined(__SANITIZE_ADDRESS__)

namespace velk::bench {
int64_t Allocations() { return -1; }
bool SetCountingAllocations(bool) { return false; }
}  // namespace velk::bench

#else

#include <cerrno>

namespace {
// Initial-exec TLS of the executable: touching it never allocates.
thread_local uint64_t t_allocations = 0;
thread_local bool t_counting = false;

inline void Count() {
  if (t_counting) ++t_allocations;
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* block);

void* malloc(size_t size) noexcept {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) noexcept {
  Count();
  return __libc_realloc(block, size);
}
void free(void* block) noexcept { __libc_free(block); }
void* memalign(size_t alignment, size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  Count();
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
void* valloc(size_t size) noexcept {
  Count();
  return __libc_valloc(size);
}
void* pvalloc(size_t size) noexcept {
  Count();
  return __libc_pvalloc(size);
}
}  // extern "C"

namespace velk::bench {

int64_t Allocations() { return static_cast<int64_t>(t_allocations); }

bool SetCountingAllocations(bool on) {
  const bool was = t_counting;
  t_counting = on;
  return was;
}

}  // namespace velk::bench

#endif
