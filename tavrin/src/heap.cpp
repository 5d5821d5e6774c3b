// The host heap: AllocateMemory and FreeMemory over malloc, with injected
// failures. Blocks are tracked, so that freeing a block twice or one the host
// never gave out is refused instead of corrupting the heap; the blocks a
// module leaves behind are freed with the host (stats() shows them).
#include <cstdlib>

#include "host_impl.h"

namespace tavrin {

tERROR Host::Impl::Allocate(hOBJECT obj, void** out_block, tDWORD size) {
  std::lock_guard lock(mu);
  if (Find(obj) == nullptr || out_block == nullptr) return errPARAMETER_INVALID;
  *out_block = nullptr;
  const int64_t attempt = alloc_attempts++;
  if (alloc_fail_count != 0 && attempt >= alloc_fail_after &&
      (alloc_fail_count < 0 || attempt < alloc_fail_after + alloc_fail_count)) {
    return errOUT_OF_MEMORY;
  }
  void* block = std::malloc(size ? size : 1);
  if (block == nullptr) return errOUT_OF_MEMORY;
  try {
    blocks.insert(block);
  } catch (...) {
    std::free(block);
    return errOUT_OF_MEMORY;
  }
  ++counters.allocations;
  *out_block = block;
  return errOK;
}

tERROR Host::Impl::Free(hOBJECT obj, void* block) {
  std::lock_guard lock(mu);
  if (Find(obj) == nullptr) return errPARAMETER_INVALID;
  if (block == nullptr) return errOK;
  if (blocks.erase(block) == 0) return errPARAMETER_INVALID;
  std::free(block);
  ++counters.frees;
  return errOK;
}

void Host::FailAllocations(int after, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->alloc_fail_after = after;
  impl_->alloc_fail_count = count;
  impl_->alloc_attempts = 0;
}

}  // namespace tavrin
