/*
 * Decides whether an object's database image can be used and brings its view up to the image's
 * current size. PrepareImage refuses a missing, inherited or geometrically changed image, then may
 * let FollowImage remap the view; a negative result means the image must not be used. kFrameView
 * offers the same steps as function pointers.
 */
#include "module/frame.h"

#include "region/mapping.h"

namespace velk {

using services::kTraceError;
using services::Trace;

// Needs a non-null pHeader, which PrepareImage checks first. Equal sizes pass `lock` through; a
// successful remap returns 0, so a positive lock result is lost then.
tERROR FollowImage(hOBJECT obj, tERROR lock) {
  DatabaseData* d = Data(obj);
  if (d->MappedSize == d->pHeader->DatabaseSize) return lock;
  const tERROR remap = RemapViewOfFile(obj, d->pHeader->DatabaseSize);
  if (remap < 0) {
    Trace(obj, kTraceError, "velk\tRemapViewOfFile failed with %terr", remap);
    return remap;
  }
  return 0;
}

tERROR PrepareImage(hOBJECT obj, const MethodFrame& frame, tERROR lock) {
  if (!frame.needs_image) return lock;
  const DatabaseData* d = Data(obj);
  const DatabaseHeader* h = d->pHeader;
  if (h == nullptr) {
    Trace(obj, kTraceError, "velk\t%s: database not initialized", frame.name);
    return errNOT_INITIALIZED;
  }
  // Its view shows zeros, so the geometry test below sent it here.
  if (ImageInherited(obj)) {
    Trace(obj, kTraceError,
          "velk\t%s: the object was attached by the parent of this forked process, which holds "
          "no share of its database: InitNew or Load it again here",
          frame.name);
    return errNOT_INITIALIZED;
  }
  // Tested before any remap, so a view whose record geometry changed is refused at its old size.
  if (!GeometryHolds(d, h)) {
    const AttachedGeometry& g = d->Geometry;
    Trace(obj, kTraceError,
          "velk\t%s: the image's record geometry changed under this object (RecordSize %u, "
          "RecordDataSize %u; attached with %u, %u)",
          frame.name, h->RecordSize, h->RecordDataSize, g.RecordSize, g.RecordDataSize);
    return errGENERIC_FAILURE;
  }
  return frame.follow_growth ? FollowImage(obj, lock) : lock;
}

namespace {

// `start` stands in for the lock result and comes back unchanged if the checks pass without a
// remap.
tERROR FollowFor(hOBJECT obj, const char* method, tERROR start) {
  return PrepareImage(obj, kRecordMethod(method), start);
}

}  // namespace

const ViewControl kFrameView = {RemapViewOfFile, FollowFor};

void TraceLockFailure(hOBJECT obj, tERROR lock) {
  Trace(obj, kTraceError, "velk\tSyncronisation failed with %terr", lock);
}

void TraceFault(hOBJECT obj, const char* method, uint32_t fault) {
  Trace(obj, kTraceError, "velk\t%s: exception handled 0x%08X", method, fault);
}

}  // namespace velk
