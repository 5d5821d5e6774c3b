// Interfaces and objects: registration, the object lifecycle, property
// routing and method lookup.
#include <cstring>

#include "host_impl.h"

namespace tavrin {
namespace {

// Keeps the table of live objects and the interfaces they are built from. An object is created
// under a parent, completed once and then closed together with its children; mutex objects take a
// built-in path beside the registered interfaces. The tables are read and changed under mu, but
// the init, init-done, close, get and set callbacks run after it is released. What a callback
// needs is therefore copied out first, and a record needed after one is looked up again by its
// handle.
bool IsConstant(const tvPropertyEntry& e) { return e.get == nullptr && e.set == nullptr; }

// A constant's value is the address of its bytes when the entry says so, or
// when the bytes could not fit in the value itself.
bool ByAddress(const tvPropertyEntry& e) {
  // With 8-byte pointers, a 12-byte constant is taken by address even without the flag, while a
  // 4-byte one sits in the value.
  return (e.flags & TV_PROP_BY_ADDRESS) != 0 || e.size > sizeof(uintptr_t);
}

// The first entry with the id wins, as Register does not look for duplicates. The result points
// into the interface's own table, so callers copy the entry before they release mu.
const tvPropertyEntry* FindProperty(const Interface& iface, tDWORD prop_id) {
  for (const tvPropertyEntry& e : iface.properties) {
    if (e.id == prop_id) return &e;
  }
  return nullptr;
}

}  // namespace

// Every check comes before the insertion, so a refused call leaves the table as it was. The
// callback, method and property arrays are copied and need not outlive the call, but the bytes of
// a by-address constant are not: they must stay valid for later reads.
tERROR Host::Impl::Register(hOBJECT root, tDWORD iid, tDWORD pid, tDWORD subtype, tDWORD version,
                            tDWORD vendor, const tvCallback* callbacks, tDWORD callback_count,
                            const tvMethod* methods, tDWORD method_count,
                            const tvPropertyEntry* properties, tDWORD property_count,
                            tDWORD state_size, tDWORD flags) {
  std::lock_guard lock(mu);
  if (Find(root) == nullptr) return errPARAMETER_INVALID;
  if (!IsRoot(root)) return errOBJECT_NOT_ROOT;
  if (registration_fail != errOK) return registration_fail;
  // The callback count is bounded because the callbacks are copied into a fixed set of slots. A
  // null array is accepted when its count is zero.
  if (iid == 0 || callback_count > TV_CALLBACK_SLOTS || (callback_count && !callbacks) ||
      (method_count && !methods) || (property_count && !properties)) {
    return errPARAMETER_INVALID;
  }
  // Create handles the mutex id before it looks in the table, so an interface registered under
  // that id could never be reached.
  if (iid == TV_IID_MUTEX || interfaces.contains(iid)) return errINTERFACE_ALREADY_REGISTERED;
  for (tDWORD i = 0; i < property_count; ++i) {
    const tvPropertyEntry& e = properties[i];
    // GetProperty would copy from this address, so a null one is refused here unless there are no
    // bytes to copy.
    if (IsConstant(e) && ByAddress(e) && e.size != 0 && e.value == 0) return errPARAMETER_INVALID;
  }

  auto iface = std::make_shared<Interface>();
  iface->iid = iid;
  iface->pid = pid;
  iface->subtype = subtype;
  iface->version = version;
  iface->vendor = vendor;
  iface->flags = flags;
  iface->state_size = state_size;
  std::copy(callbacks, callbacks + callback_count, iface->callbacks.begin());
  iface->methods.assign(methods, methods + method_count);
  iface->properties.assign(properties, properties + property_count);
  iface->module = attaching_module;
  interfaces.emplace(iid, std::move(iface));
  return errOK;
}

// On failure *out stays null. The object is already in the table when its init callback runs, so
// the callback can use the handle. A non-negative result other than errOK is passed on along with
// the handle.
tERROR Host::Impl::Create(hOBJECT parent, tDWORD iid, hOBJECT* out) {
  if (out == nullptr) return errPARAMETER_INVALID;
  *out = nullptr;
  hOBJECT handle;
  tvCallback init = nullptr;
  {
    std::lock_guard lock(mu);
    ObjectRecord* parent_rec = Find(parent);
    // CloseRecord copies the child list only once, so a child added to a closing parent after that
    // would be left behind.
    if (parent_rec == nullptr || parent_rec->closing) return errPARAMETER_INVALID;
    auto rec = std::make_unique<ObjectRecord>();
    rec->obj.sys = &kServices;
    rec->iid = iid;
    rec->parent = parent;
    if (iid == TV_IID_MUTEX) {
      rec->mutex = std::make_unique<MutexState>();
      rec->obj.vtbl = &kMutexMethods;
      rec->obj.data = rec->mutex.get();
    } else {
      auto it = interfaces.find(iid);
      if (it == interfaces.end()) return errINTERFACE_NOT_FOUND;
      // The record shares ownership of the interface, which keeps the method table behind vtbl
      // alive as long as the object.
      rec->iface = it->second;
      const Interface& iface = *rec->iface;
      if (iface.state_size != 0) {
        // The state starts zeroed. The nothrow form turns a failed allocation into an error code,
        // before the parent has been touched.
        rec->state.reset(new (std::nothrow) unsigned char[iface.state_size]());
        if (!rec->state) return errOUT_OF_MEMORY;
      }
      rec->obj.vtbl = iface.methods.empty() ? nullptr : iface.methods.data();
      rec->obj.data = rec->state.get();
      init = iface.callbacks[TV_CALLBACK_OBJECT_INIT];
    }
    // The handle is the address of a member of the heap record, so moving the unique_ptr into the
    // table does not change it.
    handle = &rec->obj;
    parent_rec->children.push_back(handle);
    objects.emplace(handle, std::move(rec));
  }
  tERROR result = errOK;
  if (init != nullptr) {
    result = init(handle);
    if (result < 0) {
      // The object's own close callback is skipped because its init failed; children that init
      // made are still closed with theirs.
      Discard(handle);
      return result;
    }
  }
  *out = handle;
  return result;
}

tERROR Host::Impl::Complete(hOBJECT obj) {
  tvCallback done = nullptr;
  bool is_mutex;
  {
    std::lock_guard lock(mu);
    ObjectRecord* rec = Find(obj);
    if (rec == nullptr || IsRoot(obj) || rec->complete || rec->closing) {
      return errPARAMETER_INVALID;
    }
    is_mutex = rec->mutex != nullptr;
    if (rec->iface) done = rec->iface->callbacks[TV_CALLBACK_OBJECT_INIT_DONE];
  }
  tERROR result = errOK;
  if (is_mutex) {
    result = CompleteMutex(obj);
  } else if (done != nullptr) {
    result = done(obj);
  }
  if (result < 0) return result;  // the object stays, incomplete, until closed
  std::lock_guard lock(mu);
  // The callback ran without the lock and may have closed the object, so the earlier record
  // pointer cannot be reused.
  if (ObjectRecord* rec = Find(obj)) rec->complete = true;
  return result;
}

tERROR Host::Impl::CloseRecord(hOBJECT obj, bool run_close) {
  tvCallback close = nullptr;
  {
    std::lock_guard lock(mu);
    ObjectRecord* rec = Find(obj);
    if (rec == nullptr || IsRoot(obj) || rec->closing) return errPARAMETER_INVALID;
    // Set under the lock, this lets just one caller go on; a second close of the same handle, even
    // from the close callback, gets errPARAMETER_INVALID.
    rec->closing = true;
    if (run_close && rec->iface) close = rec->iface->callbacks[TV_CALLBACK_OBJECT_CLOSE];
  }
  // The object's own close runs first: it may still use its children (a
  // database object releases its mutex child there).
  const tERROR result = close ? close(obj) : errOK;
  std::vector<hOBJECT> children;
  {
    std::lock_guard lock(mu);
    // Copied because each child's close erases that child from this list. The newest child is
    // closed first.
    if (ObjectRecord* rec = Find(obj)) children = rec->children;
  }
  for (auto it = children.rbegin(); it != children.rend(); ++it) CloseRecord(*it, true);

  // Declared outside the locked block so that the record, with its state or mutex, is destroyed
  // after mu is released.
  std::unique_ptr<ObjectRecord> dead;
  {
    std::lock_guard lock(mu);
    auto node = objects.extract(obj);
    if (node.empty()) return result < 0 ? result : errOK;
    dead = std::move(node.mapped());
    if (ObjectRecord* parent = Find(dead->parent)) std::erase(parent->children, obj);
    // A handle is an address that a later object may get again; this count changes with each
    // removal.
    closes.fetch_add(1, std::memory_order_release);
  }
  // Runs while dead still owns the mutex state, which is freed only on return.
  if (dead->mutex) InvalidateMutexRefs();
  // A failing close callback is reported although the object is gone by now; a positive result
  // becomes errOK.
  return result < 0 ? result : errOK;
}

tERROR Host::Impl::Close(hOBJECT obj) { return CloseRecord(obj, true); }

void Host::Impl::Discard(hOBJECT obj) { CloseRecord(obj, false); }

// ---- properties -------------------------------------------------------------------

tERROR Host::Impl::GetProperty(hOBJECT obj, tDWORD prop_id, void* buffer, tDWORD size,
                               tDWORD* out_size) {
  tDWORD ignored;
  if (out_size == nullptr) out_size = &ignored;
  *out_size = 0;
  tvPropertyEntry entry;
  {
    std::lock_guard lock(mu);
    ObjectRecord* rec = Find(obj);
    if (rec == nullptr) return errPARAMETER_INVALID;
    if (rec->mutex) return GetMutexProperty(rec, prop_id, buffer, size, out_size);
    const tvPropertyEntry* found = rec->iface ? FindProperty(*rec->iface, prop_id) : nullptr;
    if (found == nullptr) return errPROPERTY_NOT_FOUND;
    entry = *found;
  }
  if (!IsConstant(entry)) {
    if (entry.get == nullptr) return errNOT_SUPPORTED;  // write-only
    return entry.get(obj, out_size, prop_id, buffer, size);
  }
  *out_size = entry.size;
  if (buffer == nullptr) return errOK;  // a size query
  // The size is already reported: an 8-byte constant read into 4 bytes gives this error with
  // *out_size at 8.
  if (size < entry.size) return errBUFFER_TOO_SMALL;
  if (ByAddress(entry)) {
    std::memcpy(buffer, reinterpret_cast<const void*>(entry.value), entry.size);
  } else {
    // ByAddress was false, so the size fits in the value. A 2-byte constant 0x1234 is copied as 34
    // 12.
    const uint64_t value = entry.value;  // little-endian: the low bytes first
    std::memcpy(buffer, &value, entry.size);
  }
  return errOK;
}

tERROR Host::Impl::SetProperty(hOBJECT obj, tDWORD prop_id, const void* buffer, tDWORD size,
                               tDWORD* out_size) {
  tDWORD ignored;
  if (out_size == nullptr) out_size = &ignored;
  *out_size = 0;
  tvPropertyEntry entry;
  {
    std::lock_guard lock(mu);
    ObjectRecord* rec = Find(obj);
    if (rec == nullptr) return errPARAMETER_INVALID;
    if (rec->mutex) return SetMutexProperty(rec, prop_id, buffer, size, out_size);
    const tvPropertyEntry* found = rec->iface ? FindProperty(*rec->iface, prop_id) : nullptr;
    if (found == nullptr) return errPROPERTY_NOT_FOUND;
    entry = *found;
  }
  // Constants have no setter either, so they end here too.
  if (entry.set == nullptr) return errPROPERTY_READ_ONLY;
  // Setters take the buffer as void* but only read it.
  return entry.set(obj, out_size, prop_id, const_cast<void*>(buffer), size);
}

// ---- the public API -------------------------------------------------------------

tERROR Host::CreateObject(hOBJECT parent, tDWORD iid, hOBJECT* out) {
  return Guarded([&] { return impl_->Create(parent, iid, out); });
}

tERROR Host::CompleteObject(hOBJECT obj) {
  return Guarded([&] { return impl_->Complete(obj); });
}

tERROR Host::CloseObject(hOBJECT obj) {
  return Guarded([&] { return impl_->Close(obj); });
}

tERROR Host::GetProperty(hOBJECT obj, tDWORD prop_id, void* buffer, tDWORD size, tDWORD* out_size) {
  return Guarded([&] { return impl_->GetProperty(obj, prop_id, buffer, size, out_size); });
}

tERROR Host::SetProperty(hOBJECT obj, tDWORD prop_id, const void* buffer, tDWORD size,
                         tDWORD* out_size) {
  return Guarded([&] { return impl_->SetProperty(obj, prop_id, buffer, size, out_size); });
}

// A mutex object has exactly two slots, lock and release. An unknown handle or a slot past the end
// gives null.
tvMethod Host::Method(hOBJECT obj, tDWORD slot) {
  std::lock_guard lock(impl_->mu);
  ObjectRecord* rec = impl_->Find(obj);
  if (rec == nullptr) return nullptr;
  if (rec->mutex) {
    if (slot == 0) return reinterpret_cast<tvMethod>(Impl::kMutexMethods.SyncLock);
    if (slot == 1) return reinterpret_cast<tvMethod>(Impl::kMutexMethods.SyncRelease);
    return nullptr;
  }
  if (!rec->iface || slot >= rec->iface->methods.size()) return nullptr;
  return rec->iface->methods[slot];
}

tDWORD Host::InterfaceOf(hOBJECT obj) {
  std::lock_guard lock(impl_->mu);
  ObjectRecord* rec = impl_->Find(obj);
  // Register refuses 0 as an interface id, so it can stand for an unknown handle.
  return rec ? rec->iid : 0;
}

}  // namespace tavrin
