// The frame every method of the interface runs in.
//
// A method takes the machine-wide database mutex, runs its body under the
// fault guard with the object's view covering the whole image, and releases
// the mutex on every way out. The bodies below it (store/, region/,
// persist/) are then plain routines: the lock is held, the view is current,
// and a fault anywhere inside them ends the method with errGENERIC_FAILURE.
#ifndef VELK_MODULE_FRAME_H_
#define VELK_MODULE_FRAME_H_

#include "module/recovery.h"
#include "platform/guard.h"
#include "services/host_services.h"
#include "services/trace.h"
#include "store/bookkeeping.h"
#include "store/database.h"
#include "store/journal.h"
#include "store/view_control.h"
#include "tavrin/abi.h"
#include "tavrin/errors.h"

namespace velk {

inline constexpr tDWORD kLockTimeoutRecordMs = 500;
inline constexpr tDWORD kLockTimeoutDatabaseMs = 30000;

struct MethodFrame {
  const char* name;   // the method's name in its traces
  tDWORD timeout_ms;  // how long to wait for the database mutex
  // The method needs the object's image: without one it fails with
  // errNOT_INITIALIZED, traced as "<name>: database not initialized".
  bool needs_image;
  // Another object may have grown the image: the view is remapped to its
  // DatabaseSize before the body runs.
  bool follow_growth;
  // The method moves or removes records when it succeeds: the image's
  // change counter is bumped after it (store/bookkeeping.h), unless it only
  // replaced a record's data in place (warnRECORD_UPDATED). Splits,
  // evictions and compactions count themselves, also when the method that
  // ran them fails afterwards.
  bool moves_records;
};

inline constexpr MethodFrame kRecordMethod(const char* name, bool follow_growth = true,
                                           bool moves_records = false) {
  return {name, kLockTimeoutRecordMs, true, follow_growth, moves_records};
}
inline constexpr MethodFrame kDatabaseMethod(const char* name, bool needs_image) {
  return {name, kLockTimeoutDatabaseMs, needs_image, needs_image, false};
}

// The object's database mutex; none for an object without a state record.
// Through the host's reference when it gave one (the mutex object is then
// not looked at).
inline services::MutexHandle MutexOf(hOBJECT obj) {
  if (obj == nullptr || obj->data == nullptr) return {nullptr, nullptr};
  DatabaseData* d = Data(obj);
  if (d->MutexRef.Lock != nullptr) return {nullptr, &d->MutexRef};
  return {d->hMutex, nullptr};
}

// Follows a growth of the image by another object: remaps the view when it
// does not cover DatabaseSize. 0 after a remap, `lock` when none was needed,
// or the remap's failure (traced).
tERROR FollowImage(hOBJECT obj, tERROR lock);

// The image's header still gives the record geometry the object attached
// with (or none was taken yet).
inline bool GeometryHolds(const DatabaseData* d, const DatabaseHeader* h) {
  const AttachedGeometry& g = d->Geometry;
  return g.valid == 0 ||
         (h->RecordIDSize == g.RecordIDSize && h->RecordDataSize == g.RecordDataSize &&
          h->RecordSize == g.RecordSize && h->RecordsPerCluster == g.RecordsPerCluster &&
          h->ClusterSize == g.ClusterSize && h->ClustersOffset == g.ClustersOffset);
}

// Checks that the object has an image and, with follow_growth, a view of
// all of it. The result the body starts from: the lock's result, 0 after a
// remap, or a negative result that ends the method.
tERROR PrepareImage(hOBJECT obj, const MethodFrame& frame, tERROR lock);

// PrepareImage of a method whose image is there, sound and wholly in view,
// as it is on almost every call, without leaving the method; the rest, and
// its traces, in PrepareImage.
inline tERROR PrepareImageInline(hOBJECT obj, const MethodFrame& frame, tERROR lock) {
  if (frame.needs_image) {
    const DatabaseData* d = Data(obj);
    const DatabaseHeader* h = d->pHeader;
    if (h == nullptr || !GeometryHolds(d, h) ||
        (frame.follow_growth && d->MappedSize != h->DatabaseSize)) [[unlikely]]
      return PrepareImage(obj, frame, lock);
  }
  return lock;
}

// The store's way to the region: a remap, and the frame's own preparation
// of the view, for after a message receiver ran.
extern const ViewControl kFrameView;

// Bumps the change counter of the object's image, if it has one. Inside a
// guard: the view may be gone.
inline void CountChanges(hOBJECT obj) {
  DatabaseHeader* h = Data(obj)->pHeader;
  if (h != nullptr) CountChange(h);
}

// Traces a failed lock the way every method does.
void TraceLockFailure(hOBJECT obj, tERROR lock);

// Traces a fault that ended a method's body.
void TraceFault(hOBJECT obj, const char* method, uint32_t fault);

// Runs `body(start)` in the frame, `start` being the result PrepareImage
// gave; then `finish(result)`, still under the lock and outside the guard,
// for the clean-up of what the body acquired. Returns the lock's failure,
// the preparation's failure, errGENERIC_FAILURE after a fault, or what
// `finish` returns (by default the body's result).
template <class Body, class Finish>
tERROR RunMethod(hOBJECT obj, const MethodFrame& frame, Body&& body, Finish&& finish) {
  services::LockGuard lock(MutexOf(obj), frame.timeout_ms);
  if (!lock.held()) {
    TraceLockFailure(obj, lock.result());
    return lock.result();
  }
  tERROR result = errGENERIC_FAILURE;
  const uint32_t fault = platform::Guarded([&] {
    // An operation left unfinished in the image (its journal marked) is
    // finished before anything looks at the image, whoever was told that
    // its maker died; by a method that attaches the image (InitNew, Load),
    // once it is attached. Holders that died go when the lock tells of a
    // death.
    const bool died = lock.result() == warnMUTEX_OWNER_DIED;
    const DatabaseHeader* image = Data(obj)->pHeader;
    if (image != nullptr && JournalMarked(image)) [[unlikely]]
      FinishAbandonedOperation(obj);
    if (died) [[unlikely]]
      RecoverAfterOwnerDied(obj);
    result = PrepareImageInline(obj, frame, lock.result());
    if (result >= 0) result = body(result);
    if (frame.moves_records && result >= 0 && result != warnRECORD_UPDATED) CountChanges(obj);
    if (image == nullptr && Data(obj)->pHeader != nullptr) [[unlikely]] {
      if (JournalMarked(Data(obj)->pHeader)) FinishAbandonedOperation(obj);
      if (died) RecoverAfterOwnerDied(obj);
    }
  });
  if (fault != platform::kNoFault) {
    TraceFault(obj, frame.name, fault);
    result = errGENERIC_FAILURE;
    // An operation the fault cut short is finished before the lock goes, as
    // the next holder would finish it had this process died.
    platform::Guarded([&] { FinishInterruptedOperation(obj); });
  }
  return finish(result);
}

template <class Body>
tERROR RunMethod(hOBJECT obj, const MethodFrame& frame, Body&& body) {
  return RunMethod(obj, frame, body, [](tERROR result) { return result; });
}

}  // namespace velk

#endif  // VELK_MODULE_FRAME_H_
