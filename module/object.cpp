#include "module/object.h"

#include "module/frame.h"
#include "module/methods.h"
#include "platform/system.h"
#include "region/mapping.h"
#include "region/security.h"
#include "services/host_services.h"
#include "services/imports.h"
#include "services/trace.h"
#include "store/database.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using services::kTraceError;
using services::Trace;

// Sub-authority and access mask of the sections' security request: every
// account, all rights. The security block records the request and keeps the
// sections owner-only all the same.
constexpr uint32_t kWorldSubAuthority = 0;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr int32_t kCodepageAnsi = -12;

}  // namespace

tERROR ObjectInit(hOBJECT obj) {
  DatabaseData* d = Data(obj);
  char release[65];
  platform::SystemError error;
  if (platform::QuerySystemVersion(release, sizeof release, &error) < 0) {
    Trace(obj, kTraceError, "velk\tObjectInit: Cannot get version ifo. Win32Error=0x%08X",
          static_cast<uint32_t>(error.error));
    services::TraceSystemError(obj, kTraceError, "ObjectInit", "the system", error);
    return errOBJECT_INIT_FAILED;
  }
  // Pages come zeroed from this system; the module clears none itself.
  d->ZeroFill = 0;
  d->pSecurity = CreateSectionSecurity(kWorldSubAuthority, kGenericAll);
  d->MaxDatabaseSize = kDefaultMaxDatabaseSize;
  d->MaxAgeDays = kDefaultMaxAgeDays;
  return 0;
}

tERROR ObjectInitDone(hOBJECT obj) {
  DatabaseData* d = Data(obj);
  tERROR err = services::CreateChildObject(obj, &d->hMutex, TV_IID_MUTEX, 0, 0);
  if (err >= 0)
    err = services::SetStringProperty(d->hMutex, nullptr, TV_PROP_OBJECT_NAME, kVelkLedgerMutexName,
                                      sizeof kVelkLedgerMutexName, kCodepageAnsi);
  if (err >= 0) err = services::CompleteChildObject(d->hMutex);
  if (err < 0) {
    Trace(obj, kTraceError, "velk\tObjectInitDone: Cannot init sync object. Error=0x%08X", err);
    return errOBJECT_INIT_FAILED;
  }
  // Every method locks this mutex: the host's direct way to it saves the
  // lookup of the object on each call. Without one, the methods' calls.
  if (services::MutexRef(d->hMutex, &d->MutexRef) < 0) d->MutexRef = tvMutexRef{};
  return 0;
}

tERROR ObjectClose(hOBJECT obj) {
  DatabaseData* d = Data(obj);
  // The lock is held from the test of Clients to the end of the detach, so
  // that of two objects closing at once exactly one sees itself as the last
  // client. Save takes the same (recursive) lock again.
  tERROR closed = errTIMEOUT;
  tERROR saved = errOK;
  for (;;) {
    const MethodFrame frame = {"ObjectClose", close_lock_wait_ms, false, false, false};
    closed = RunMethod(obj, frame, [&](tERROR) {
      // Holders that died are no clients: the last live one saves.
      ReapDeadHolders(obj);
      if ((ReadProperty(d->Flags) & DBF_SAVE_ON_CLOSE) != 0 && d->FileName[0] != '\0' &&
          d->pHeader != nullptr && d->pHeader->Clients == 1)
        saved = Save(obj, d->FileName);
      CloseMappedFile(obj);
      return tERROR{0};
    });
    if (closed != errTIMEOUT) break;
    Trace(obj, kTraceError, "velk\tObjectClose: still waiting for the database mutex");
  }
  // The object goes away either way: its view and handles must not outlive
  // it. Without the lock it leaves its share for the next holder to reap.
  if (closed < 0) LeaveMappedFile(obj);
  // The mutex goes with the object; the ref would outlive it.
  d->MutexRef = tvMutexRef{};
  FreeSectionSecurity(d->pSecurity);
  d->pSecurity = nullptr;
  // The object is gone either way; a save that failed is its caller's to
  // know (the previous file is whole, the records since are lost).
  return saved < 0 ? saved : errOK;
}

}  // namespace velk
