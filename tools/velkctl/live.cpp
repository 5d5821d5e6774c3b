#include "live.h"

#include <algorithm>
#include <cstring>

#include "format/layout.h"
#include "store/database.h"
#include "tavrin/velkledger_interface.h"

namespace velkctl {
namespace {

constexpr tDWORD kHeaderLockTimeoutMs = 30000;
constexpr const char* kDatabaseLock = tavrin::kVelkLedgerMutexName;

}  // namespace

namespace {

// Takes the database lock for a direct read of the object's image, then
// calls a method of the module under it (the lock is recursive): like every
// method, it first finishes an operation that a process killed inside it
// left in the image. The lock is one for every database, so this read may
// be the one told that the last holder died, and it must not look at a
// half-done image. False when the lock is busy.
bool LockForDirectRead(tavrin::Host& host, hOBJECT obj, tavrin::Mutex& lock) {
  if (lock.Lock(kHeaderLockTimeoutMs) < 0) return false;
  if (velk::Data(obj)->pHeader == nullptr) return true;
  const auto info =
      reinterpret_cast<tavrin::VelkGetDBInfoFn>(host.Method(obj, tavrin::kSlotGetDBInfo));
  if (info != nullptr) info(obj, nullptr, nullptr, nullptr);
  return true;
}

}  // namespace

// The host allocated the object's state record; the module keeps the
// image's address in it. Another process may change the image at any time
// but not while the database lock is held: `read` runs under it, once the
// module has finished any operation left in the image. `busy` when the lock
// cannot be had.
namespace {

template <class T, class Read>
T ReadLive(tavrin::Host& host, hOBJECT obj, T busy, Read read) {
  tavrin::Mutex lock(host, kDatabaseLock);
  if (!LockForDirectRead(host, obj, lock)) return busy;
  const T result = read(*velk::Data(obj));
  lock.Release();
  return result;
}

// Whether the object's view covers the whole image it points at.
bool WholeImage(const velk::DatabaseData& d) {
  return d.pHeader != nullptr && d.MappedSize >= d.pHeader->DatabaseSize;
}

}  // namespace

bool ReadLiveHeader(tavrin::Host& host, hOBJECT obj, velk::DatabaseHeader* out) {
  return ReadLive(host, obj, false, [&](const velk::DatabaseData& d) {
    if (d.pHeader != nullptr) std::memcpy(out, d.pHeader, sizeof *out);
    return d.pHeader != nullptr;
  });
}

int64_t LiveRecordCount(tavrin::Host& host, hOBJECT obj) {
  return ReadLive(host, obj, int64_t{-1},
                  [obj](const velk::DatabaseData&) { return AttachedRecordCount(obj); });
}

int64_t LiveRecordsAfterDay(tavrin::Host& host, hOBJECT obj, uint32_t day) {
  return ReadLive(host, obj, int64_t{-1}, [day](const velk::DatabaseData& d) {
    if (!WholeImage(d)) return int64_t{-1};
    velk::DatabaseHeader* h = d.pHeader;
    int64_t count = 0;
    for (uint32_t c = 0; c < h->ClusterCount; ++c) {
      uint8_t* cluster = velk::ClusterAt(h, c);
      const uint32_t n = std::min(velk::RecordsInCluster(cluster), h->RecordsPerCluster);
      for (uint32_t i = 0; i < n; ++i) {
        if (velk::GetLastAccessDay(h, velk::RecordAt(h, cluster, i)) > day) ++count;
      }
    }
    return count;
  });
}

bool CopyLiveImage(tavrin::Host& host, hOBJECT obj, ImageMemory* out) {
  return ReadLive(host, obj, false, [out](const velk::DatabaseData& d) {
    if (!WholeImage(d) || !out->Allocate(d.pHeader->DatabaseSize)) return false;
    std::memcpy(out->data(), d.pHeader, d.pHeader->DatabaseSize);
    return true;
  });
}

const velk::DatabaseHeader* AttachedImage(hOBJECT obj) { return velk::Data(obj)->pHeader; }

int64_t AttachedRecordCount(hOBJECT obj) {
  const velk::DatabaseData& d = *velk::Data(obj);
  if (!WholeImage(d)) return -1;
  velk::DatabaseHeader* h = d.pHeader;
  int64_t count = 0;
  for (uint32_t c = 0; c < h->ClusterCount; ++c) {
    count += velk::RecordsInCluster(velk::ClusterAt(h, c));
  }
  return count;
}

void AskClockNext(hOBJECT obj) { velk::Data(obj)->DayCounter = 0; }

}  // namespace velkctl
