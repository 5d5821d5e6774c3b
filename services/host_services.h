// The host's object services, as the module calls them.
//
// Thin wrappers over the service table of abi.h that keep the casts and the
// null checks in one place. Each returns the host's result unchanged.
#ifndef VELK_SERVICES_HOST_SERVICES_H_
#define VELK_SERVICES_HOST_SERVICES_H_

#include "tavrin/abi.h"

namespace velk::services {

// A mutex as the module locks it: through the host's ref when the host filled
// one (no lookup of the object on each call), else through the mutex
// object's own methods. Which of the two is fixed once the ref is filled.
struct MutexHandle {
  hOBJECT mutex;
  tvMutexRef* ref;  // null: the object's methods
};

inline tERROR Lock(const MutexHandle& m, tDWORD timeout_ms);
inline tERROR Release(const MutexHandle& m);

// Locks a host mutex object (interface 14). Negative when there is no mutex
// (errNOT_INITIALIZED), when the lock timed out or failed; otherwise the lock
// is held, and a positive result tells that its last holder died holding it.
tERROR SyncLock(hOBJECT mutex, tDWORD timeout_ms);
tERROR SyncRelease(hOBJECT mutex);

tERROR AllocateMemory(hOBJECT obj, void** out_block, tDWORD size);
tERROR FreeMemory(hOBJECT obj, void* block);
tERROR SendHostMessage(hOBJECT obj, tDWORD msg_class, tDWORD msg_id, void* context, void* buffer,
                       tDWORD* size);
tERROR CreateChildObject(hOBJECT obj, hOBJECT* out_child, tDWORD iid, tDWORD pid, tDWORD subtype);
tERROR SetStringProperty(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, const char* text,
                         tDWORD size, int32_t codepage);
tERROR CompleteChildObject(hOBJECT obj);

// Holds a host mutex for one scope. The lock's result is kept; the release
// runs only when the lock was obtained.
class LockGuard {
 public:
  LockGuard(const MutexHandle& mutex, tDWORD timeout_ms)
      : mutex_(mutex), result_(Lock(mutex, timeout_ms)) {}
  ~LockGuard() {
    if (result_ >= 0) Release(mutex_);
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  tERROR result() const { return result_; }
  bool held() const { return result_ >= 0; }

 private:
  MutexHandle mutex_;
  tERROR result_;
};

inline tERROR Lock(const MutexHandle& m, tDWORD timeout_ms) {
  return m.ref != nullptr ? m.ref->Lock(m.ref, timeout_ms) : SyncLock(m.mutex, timeout_ms);
}
inline tERROR Release(const MutexHandle& m) {
  return m.ref != nullptr ? m.ref->Release(m.ref) : SyncRelease(m.mutex);
}

}  // namespace velk::services

#endif  // VELK_SERVICES_HOST_SERVICES_H_
