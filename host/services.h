// The host's object services, as the module calls them.
//
// Thin wrappers over the service table of abi.h that keep the casts and the
// null checks in one place. Each returns the host's result unchanged.
#ifndef VELK_HOST_SERVICES_H_
#define VELK_HOST_SERVICES_H_

#include "tavrin/abi.h"

namespace velk::host {

inline constexpr tDWORD kLockTimeoutRecordMs = 500;
inline constexpr tDWORD kLockTimeoutDatabaseMs = 30000;

// The database mutex of `obj` (its "VELKv2" child). Negative when the object
// has no mutex, when the lock timed out or failed; otherwise the lock is held.
tERROR SyncLock(hOBJECT obj, tDWORD timeout_ms);
tERROR SyncRelease(hOBJECT obj);

tERROR AllocateMemory(hOBJECT obj, void** out_block, tDWORD size);
tERROR FreeMemory(hOBJECT obj, void* block);
tERROR SendHostMessage(hOBJECT obj, tDWORD msg_class, tDWORD msg_id, void* context, void* buffer,
                       tDWORD* size);
tERROR CreateChildObject(hOBJECT obj, hOBJECT* out_child, tDWORD iid, tDWORD pid, tDWORD subtype);
tERROR SetStringProperty(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, const char* text,
                         tDWORD size, int32_t codepage);
tERROR CompleteChildObject(hOBJECT obj);

// Holds the database mutex of an object for one scope. The lock's result is
// kept; the release runs only when the lock was obtained.
class LockGuard {
 public:
  LockGuard(hOBJECT obj, tDWORD timeout_ms) : obj_(obj), result_(SyncLock(obj, timeout_ms)) {}
  ~LockGuard() {
    if (result_ >= 0) SyncRelease(obj_);
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  tERROR result() const { return result_; }
  bool held() const { return result_ >= 0; }

 private:
  hOBJECT obj_;
  tERROR result_;
};

}  // namespace velk::host

#endif  // VELK_HOST_SERVICES_H_
