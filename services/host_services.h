// The host's object services, as the module calls them.
//
// Thin wrappers over the service table of abi.h that keep the casts and the
// null checks in one place. Each returns the host's result unchanged.
#ifndef VELK_SERVICES_HOST_SERVICES_H_
#define VELK_SERVICES_HOST_SERVICES_H_

#include "tavrin/abi.h"

namespace velk::services {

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
  LockGuard(hOBJECT mutex, tDWORD timeout_ms)
      : mutex_(mutex), result_(SyncLock(mutex, timeout_ms)) {}
  ~LockGuard() {
    if (result_ >= 0) SyncRelease(mutex_);
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  tERROR result() const { return result_; }
  bool held() const { return result_ >= 0; }

 private:
  hOBJECT mutex_;
  tERROR result_;
};

}  // namespace velk::services

#endif  // VELK_SERVICES_HOST_SERVICES_H_
