/*
 * Forwards calls to function tables supplied by the host, once it is known that there is a table
 * to call through. The mutex calls use the mutex object's own vtbl, the others the sys table of
 * the object passed in. Without a usable mutex method the result is errNOT_INITIALIZED, without a
 * service table errGENERIC_FAILURE.
 */
#include "services/host_services.h"

#include "tavrin/errors.h"

namespace velk::services {
namespace {

// The cast holds only for a mutex object, so no other kind may be passed. The result is also null
// when vtbl is, which is why callers test it.
const tvMutexMethods* MethodsOf(hOBJECT mutex) {
  if (mutex == nullptr) return nullptr;
  return static_cast<const tvMutexMethods*>(mutex->vtbl);
}

bool HasServices(hOBJECT obj) { return obj != nullptr && obj->sys != nullptr; }

}  // namespace

tERROR SyncLock(hOBJECT mutex, tDWORD timeout_ms) {
  const tvMutexMethods* m = MethodsOf(mutex);
  // A table lacking this entry counts as no mutex: the result is negative, so a LockGuard will not
  // release.
  if (m == nullptr || m->SyncLock == nullptr) return errNOT_INITIALIZED;
  return m->SyncLock(mutex, timeout_ms);
}

tERROR SyncRelease(hOBJECT mutex) {
  const tvMutexMethods* m = MethodsOf(mutex);
  if (m == nullptr || m->SyncRelease == nullptr) return errNOT_INITIALIZED;
  return m->SyncRelease(mutex);
}

tERROR AllocateMemory(hOBJECT obj, void** out_block, tDWORD size) {
  if (!HasServices(obj)) return errGENERIC_FAILURE;
  return obj->sys->AllocateMemory(obj, out_block, size);
}

tERROR FreeMemory(hOBJECT obj, void* block) {
  if (!HasServices(obj)) return errGENERIC_FAILURE;
  return obj->sys->FreeMemory(obj, block);
}

tERROR SendHostMessage(hOBJECT obj, tDWORD msg_class, tDWORD msg_id, void* context, void* buffer,
                       tDWORD* size) {
  if (!HasServices(obj)) return errGENERIC_FAILURE;
  return obj->sys->SendHostMessage(obj, msg_class, msg_id, context, buffer, size);
}

tERROR CreateChildObject(hOBJECT obj, hOBJECT* out_child, tDWORD iid, tDWORD pid, tDWORD subtype) {
  if (!HasServices(obj)) return errGENERIC_FAILURE;
  return obj->sys->CreateChildObject(obj, out_child, iid, pid, subtype);
}

tERROR SetStringProperty(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, const char* text,
                         tDWORD size, int32_t codepage) {
  if (!HasServices(obj)) return errGENERIC_FAILURE;
  return obj->sys->SetStringProperty(obj, out_size, prop_id, text, size, codepage);
}

tERROR CompleteChildObject(hOBJECT obj) {
  if (!HasServices(obj)) return errGENERIC_FAILURE;
  return obj->sys->CompleteChildObject(obj);
}

}  // namespace velk::services
