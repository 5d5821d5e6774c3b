// Mutex objects (interface 14): one machine-wide lock per name.
//
// A mutex object names its lock; CompleteObject maps the lock's segment
// (lock_segment.h), and SyncLock, SyncRelease, tvMutexRef and the Mutex
// helper take and release it by the wait policy (lock_wait.h). A segment's
// mapping outlives every object, so a lock is reached through a plain
// pointer to it, and a lock taken through an object is released through it
// even after the object was closed.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "host_impl.h"
#include "lock_segment.h"
#include "lock_wait.h"
#include "tavrin/trace_levels.h"

namespace tavrin {
namespace {

// The last lock each thread found. While its host has closed no object since,
// the object is still there, complete, and names the same lock: a client
// that locks and releases one object over and over finds it once.
struct FoundLock {
  uint64_t host_serial = 0;  // 0: empty
  uint64_t closes = 0;
  hOBJECT obj = nullptr;
  LockSegment* segment = nullptr;
};
thread_local FoundLock t_found;

// The lock of a complete mutex object.
tERROR FindLock(Host::Impl* host, hOBJECT obj, LockSegment** out) {
  if (host == nullptr) return errPARAMETER_INVALID;
  FoundLock& found = t_found;
  if (found.obj == obj && found.host_serial == host->serial &&
      found.closes == host->closes.load(std::memory_order_acquire)) {
    *out = found.segment;
    return errOK;
  }
  std::lock_guard lock(host->mu);
  ObjectRecord* rec = host->Find(obj);
  if (rec == nullptr || !rec->mutex) return errPARAMETER_INVALID;
  if (!rec->complete) return errOBJECT_NOT_COMPLETE;
  *out = rec->mutex->segment;
  found = {host->serial, host->closes.load(std::memory_order_relaxed), obj, *out};
  return errOK;
}

// Takes the lock by the wait policy. A wait that the host's listener would
// be told of is cut in two: up to kLongLockWaitMs, then, told, the rest.
tERROR TakeLock(Host::Impl* host, LockSegment* segment, tDWORD timeout_ms) {
  if (timeout_ms <= kLongLockWaitMs || host == nullptr ||
      !host->has_lock_wait_listener.load(std::memory_order_acquire)) {
    return TakeMutexLock(segment, timeout_ms);
  }
  // Its first part keeps its turn when it times out: the rest goes on in
  // the same place in line.
  const tERROR first = TakeMutexLock(segment, kLongLockWaitMs, TimedOut::kKeepTurn);
  if (first != errTIMEOUT) return first;
  std::shared_ptr<const LockWaitListener> listener;
  {
    std::lock_guard lock(host->lock_wait_mu);
    listener = host->lock_wait_listener;
  }
  const tDWORD rest =
      timeout_ms == TV_TIMEOUT_INFINITE ? TV_TIMEOUT_INFINITE : timeout_ms - kLongLockWaitMs;
  if (listener == nullptr) return TakeMutexLock(segment, rest);
  if (listener->waiting) listener->waiting(MutexLockHolder(segment));
  const tERROR result = TakeMutexLock(segment, rest);
  if (listener->ended) listener->ended();
  return result;
}

}  // namespace

void Host::SetLockWaitListener(LockWaitListener listener) {
  const bool any = listener.waiting || listener.ended;
  std::lock_guard lock(impl_->lock_wait_mu);
  impl_->lock_wait_listener =
      any ? std::make_shared<const LockWaitListener>(std::move(listener)) : nullptr;
  impl_->has_lock_wait_listener.store(any, std::memory_order_release);
}

tERROR Host::Impl::CompleteMutex(hOBJECT obj) {
  std::string name;
  {
    std::lock_guard lock(mu);
    name = Find(obj)->mutex->name;
  }
  const std::string shm_name = Host::LockSegmentName(lock_namespace, name);
  if (shm_name.empty()) return errPARAMETER_INVALID;  // no name, or too long
  LockSegment* segment = nullptr;
  std::string why;
  const tERROR result = MapLockSegment(shm_name, &segment, &why);
  if (result < 0) {
    if (!why.empty() && kTraceError <= trace_level.load(std::memory_order_relaxed)) {
      lines_formatted.fetch_add(1, std::memory_order_relaxed);
      EmitLine(obj, kTraceError, "tavrin\tmutex " + name + ": " + why);
    }
    return result;
  }
  std::lock_guard lock(mu);
  if (ObjectRecord* rec = Find(obj)) rec->mutex->segment = segment;
  return errOK;
}

tERROR Host::Impl::GetMutexProperty(ObjectRecord* rec, tDWORD prop_id, void* buffer, tDWORD size,
                                    tDWORD* out_size) {
  if (prop_id != TV_PROP_OBJECT_NAME) return errPROPERTY_NOT_FOUND;
  const std::string& name = rec->mutex->name;
  *out_size = static_cast<tDWORD>(name.size() + 1);
  if (buffer == nullptr) return errOK;
  if (size < name.size() + 1) return errBUFFER_TOO_SMALL;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return errOK;
}

tERROR Host::Impl::SetMutexProperty(ObjectRecord* rec, tDWORD prop_id, const void* buffer,
                                    tDWORD size, tDWORD* out_size) {
  if (prop_id != TV_PROP_OBJECT_NAME) return errPROPERTY_NOT_FOUND;
  if (rec->complete) return errPROPERTY_READ_ONLY;  // its lock is open by that name
  if (buffer == nullptr || size == 0) return errPARAMETER_INVALID;
  const char* text = static_cast<const char*>(buffer);
  rec->mutex->name.assign(text, strnlen(text, size));
  *out_size = static_cast<tDWORD>(rec->mutex->name.size() + 1);
  return errOK;
}

namespace {

// Bumped whenever a ref may name a lock its object no longer has: a mutex
// object was closed, or another host became the active one.
std::atomic<uint64_t> g_ref_epoch{1};

// Looks the ref's object up on the active host and keeps what it found.
tERROR RefreshRef(tvMutexRef* ref, LockSegment** out) {
  // Read before the lookup: a close while it runs makes the next call look
  // again.
  const uint64_t epoch = g_ref_epoch.load(std::memory_order_acquire);
  const tERROR found = Guarded([&] { return FindLock(Host::Impl::ActiveImpl(), ref->mutex, out); });
  if (found < 0) return found;
  std::atomic_ref<void*>(ref->lock).store(*out, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(ref->epoch).store(epoch, std::memory_order_release);
  return errOK;
}

tERROR RefLock(tvMutexRef* ref, tDWORD timeout_ms) {
  if (ref == nullptr) return errPARAMETER_INVALID;
  auto* segment =
      static_cast<LockSegment*>(std::atomic_ref<void*>(ref->lock).load(std::memory_order_relaxed));
  if (std::atomic_ref<uint64_t>(ref->epoch).load(std::memory_order_acquire) !=
          g_ref_epoch.load(std::memory_order_acquire) ||
      segment == nullptr) [[unlikely]] {
    const tERROR found = RefreshRef(ref, &segment);
    if (found < 0) return found;
  }
  if (timeout_ms <= kLongLockWaitMs) return TakeMutexLock(segment, timeout_ms);
  return TakeLock(Host::Impl::ActiveImpl(), segment, timeout_ms);
}

tERROR RefRelease(tvMutexRef* ref) {
  if (ref == nullptr) return errPARAMETER_INVALID;
  // The lock's mapping outlives its object: a lock taken through the ref is
  // released through it even when its object was closed meanwhile.
  auto* segment =
      static_cast<LockSegment*>(std::atomic_ref<void*>(ref->lock).load(std::memory_order_relaxed));
  return segment == nullptr ? errPARAMETER_INVALID : ReleaseMutexLock(segment);
}

}  // namespace

void InvalidateMutexRefs() { g_ref_epoch.fetch_add(1, std::memory_order_acq_rel); }

tERROR ImportMutexRef(hOBJECT obj, tvMutexRef* out) {
  if (out == nullptr) return errPARAMETER_INVALID;
  *out = tvMutexRef{RefLock, RefRelease, obj, nullptr, 0};
  LockSegment* segment = nullptr;
  return RefreshRef(out, &segment);
}

tERROR LockMutex(Host::Impl* host, hOBJECT obj, tDWORD timeout_ms) {
  LockSegment* segment = nullptr;
  const tERROR found = Guarded([&] { return FindLock(host, obj, &segment); });
  if (found < 0) return found;
  return TakeLock(host, segment, timeout_ms);
}

tERROR ReleaseMutex(Host::Impl* host, hOBJECT obj) {
  LockSegment* segment = nullptr;
  const tERROR found = Guarded([&] { return FindLock(host, obj, &segment); });
  if (found < 0) return found;
  return ReleaseMutexLock(segment);
}

tERROR MutexSyncLock(hOBJECT obj, tDWORD timeout_ms) {
  return LockMutex(Host::Impl::ActiveImpl(), obj, timeout_ms);
}

tERROR MutexSyncRelease(hOBJECT obj) { return ReleaseMutex(Host::Impl::ActiveImpl(), obj); }

const tvMutexMethods Host::Impl::kMutexMethods = {MutexSyncLock, MutexSyncRelease};

// ---- the C++ helper -------------------------------------------------------------

Mutex::Mutex(Host& host, const std::string& name) : host_(host) {
  hOBJECT obj = nullptr;
  status_ = host_.CreateObject(host_.root(), TV_IID_MUTEX, &obj);
  if (status_ < 0) return;
  status_ = host_.SetProperty(obj, TV_PROP_OBJECT_NAME, name.c_str(),
                              static_cast<tDWORD>(name.size() + 1), nullptr);
  if (status_ >= 0) status_ = host_.CompleteObject(obj);
  if (status_ < 0) {
    host_.CloseObject(obj);
    return;
  }
  obj_ = obj;
}

Mutex::~Mutex() {
  if (obj_ != nullptr) host_.CloseObject(obj_);
}

tERROR Mutex::Lock(tDWORD timeout_ms) {
  return obj_ ? LockMutex(host_.impl_.get(), obj_, timeout_ms) : status_;
}

tERROR Mutex::Release() { return obj_ ? ReleaseMutex(host_.impl_.get(), obj_) : status_; }

uint32_t Mutex::HolderPid() const {
  LockSegment* segment = nullptr;
  if (obj_ == nullptr || Guarded([&] { return FindLock(host_.impl_.get(), obj_, &segment); }) < 0)
    return 0;
  return MutexLockHolder(segment);
}

}  // namespace tavrin
