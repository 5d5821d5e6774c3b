// The floor: what any design that serialises every call on one robust
// process-shared mutex and searches one page of sorted records must pay.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bench.h"

namespace velk::bench {
namespace {

constexpr size_t kPage = 4096;

// Records start 4 bytes into a page, so their ids are not 8-byte aligned; memcpy reads them
// without that need. The result must equal the number given to IdOf, since pages are sorted by
// number.
uint64_t KeyAt(const void* id) {
  uint32_t low;
  uint32_t high;
  std::memcpy(&low, id, 4);
  std::memcpy(&high, static_cast<const uint8_t*>(id) + 4, 4);
  return (static_cast<uint64_t>(high) << 32) | low;
}

// The module's RecordID order, through a function pointer as bsearch calls it.
int Compare(const void* a, const void* b) {
  const uint64_t ka = KeyAt(a);
  const uint64_t kb = KeyAt(b);
  // Compared rather than subtracted, as a 64-bit difference would not fit the int result.
  if (ka == kb) return 0;
  return ka > kb ? 1 : -1;
}

uint32_t& Count(uint8_t* page) { return *reinterpret_cast<uint32_t*>(page); }
uint8_t* Records(uint8_t* page) { return page + 4; }

class Held {
 public:
  Held(pthread_mutex_t* m, uint32_t spin) : m_(m) {
    for (uint32_t i = 0; i < spin; ++i) {
      // Read the lock word (glibc's) until it looks free, so that waiters
      // do not take its cache line from the holder; then try.
      if (__atomic_load_n(&m_->__data.__lock, __ATOMIC_RELAXED) != 0) {
        __builtin_ia32_pause();
        continue;
      }
      const int rc = pthread_mutex_trylock(m_);
      if (rc == 0) return;
      // EOWNERDEAD means the last holder died but this caller now has the lock; unless it is
      // marked consistent, unlocking makes the mutex unusable for good.
      if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(m_);
        return;
      }
    }
    if (pthread_mutex_lock(m_) == EOWNERDEAD) pthread_mutex_consistent(m_);
  }
  ~Held() { pthread_mutex_unlock(m_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  pthread_mutex_t* m_;
};

}  // namespace

struct Floor::Shared {
  pthread_mutex_t mutex;
};

Floor::Floor(uint32_t copies, uint32_t spin) : copies_(copies), spin_(spin) {
  bytes_ = kPage * (1 + copies_);
  // Shared, so that children forked later lock the same mutex and see the same pages; with a
  // private mapping each process would keep its writes to itself.
  void* base = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) std::abort();
  shared_ = static_cast<Shared*>(base);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&shared_->mutex, &attr);
  pthread_mutexattr_destroy(&attr);

  // kFill of one page's capacity, uniformly random keys, as in the databases.
  Geometry one_page;
  // bits stays 0, so FillKeys sees one cluster of 127 records and is asked for 114 keys (127 *
  // 0.9, rounded down).
  one_page.records_per_cluster = (kPage - 4) / kRecordSize;
  keys_ = FillKeys(one_page, static_cast<uint32_t>(one_page.records_per_cluster * kFill), 0xF100);
  std::sort(keys_.begin(), keys_.end());
  pristine_.assign(kPage, 0);
  Count(pristine_.data()) = static_cast<uint32_t>(keys_.size());
  for (size_t i = 0; i < keys_.size(); ++i) {
    uint8_t* record = Records(pristine_.data()) + i * kRecordSize;
    const RecordId id = IdOf(keys_[i]);
    std::memcpy(record, id.data(), id.size());
    std::memcpy(record + 8, &keys_[i], sizeof keys_[i]);
  }
  Reset();
}

Floor::~Floor() {
  // The contention benchmark's children leave by _exit, so they do not run this and destroy the
  // mutex the others share.
  pthread_mutex_destroy(&shared_->mutex);
  munmap(shared_, bytes_);
}

uint8_t* Floor::Page(uint32_t page) const {
  // Page 0 of the mapping holds the mutex. Larger numbers wrap: with 4 copies, page 5 is copy 1,
  // 8192 bytes in. copies_ must not be 0.
  return reinterpret_cast<uint8_t*>(shared_) + kPage * (1 + page % copies_);
}

void Floor::Reset() {
  // Takes no lock, so no other process may be using the pages meanwhile.
  for (uint32_t i = 0; i < copies_; ++i) std::memcpy(Page(i), pristine_.data(), kPage);
}

int Floor::Get(uint32_t page, const RecordId& id, void* out) {
  Held held(&shared_->mutex, spin_);
  uint8_t* p = Page(page);
  auto* record =
      static_cast<uint8_t*>(std::bsearch(id.data(), Records(p), Count(p), kRecordSize, Compare));
  if (record == nullptr) return -1;
  std::memcpy(out, record + 8, kDataSize);
  return 0;
}

int Floor::Update(uint32_t page, const RecordId& id, const void* data) {
  Held held(&shared_->mutex, spin_);
  uint8_t* p = Page(page);
  auto* record =
      static_cast<uint8_t*>(std::bsearch(id.data(), Records(p), Count(p), kRecordSize, Compare));
  if (record == nullptr) return -1;
  // Only the 16 data bytes change; the id before them stays, so the page remains sorted.
  std::memcpy(record + 8, data, kDataSize);
  return 0;
}

int Floor::Delete(uint32_t page, const RecordId& id) {
  Held held(&shared_->mutex, spin_);
  uint8_t* p = Page(page);
  const uint32_t count = Count(p);
  auto* record =
      static_cast<uint8_t*>(std::bsearch(id.data(), Records(p), count, kRecordSize, Compare));
  if (record == nullptr) return -1;
  uint8_t* end = Records(p) + static_cast<size_t>(count) * kRecordSize;
  // Source and target overlap, hence memmove. Deleting index 10 of 114 moves 103 records, 3296
  // bytes; deleting the last moves none. On an empty page bsearch finds nothing, so count - 1
  // cannot wrap.
  std::memmove(record, record + kRecordSize, static_cast<size_t>(end - record) - kRecordSize);
  Count(p) = count - 1;
  return 0;
}

}  // namespace velk::bench
