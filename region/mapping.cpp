#include "region/mapping.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "format/checker.h"
#include "format/layout.h"
#include "platform/crash_point.h"
#include "platform/file.h"
#include "platform/guard.h"
#include "platform/section.h"
#include "region/holders.h"
#include "region/naming.h"
#include "region/security.h"
#include "services/trace.h"
#include "store/comparator.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using services::Addr;
using services::kTraceDetail;
using services::kTraceError;
using services::kTraceMilestone;
using services::kTraceNotable;
using services::Trace;
using services::TraceSystemError;

platform::Section* SectionOf(const DatabaseData* d) {
  return reinterpret_cast<platform::Section*>(d->hSection);
}

bool HasFile(const DatabaseData* d) { return d->hFile != 0 && d->hFile != kInvalidHandle; }

const platform::SectionAccess& AccessOf(const DatabaseData* d) {
  static const platform::SectionAccess kDefault = platform::OwnerOnlyAccess();
  // The default is built on first use and then shared; it is static because a reference to it is
  // returned.
  const platform::SectionAccess* a = GetSectionSecurityAttributes(d->pSecurity);
  return a != nullptr ? *a : kDefault;
}

// How an attach to an existing image ended.
enum class Joining { kJoined, kAbandoned, kFull };

// Counts the object in as a holder of an existing image (which reaps the
// holders that are gone), unless the image was left half-built by a maker
// that is gone: then it is not joined but replaced. Somebody holds the
// region (its lock said so), so an image that is whole is joined even when
// no slot but ours is held.
Joining JoinImage(hOBJECT obj, DatabaseHeader* h, platform::Section* section) {
  platform::SystemError error;
  if (AddHolder(h, section, &error) < 0) {
    Trace(obj, kTraceError,
          "velk\tMappedFile: '%s' has no free holder slot (error=0x%08X); it is not joined",
          Data(obj)->SectionName, static_cast<uint32_t>(error.error));
    TraceSystemError(obj, kTraceError, "MappedFile", Data(obj)->SectionName, error);
    return Joining::kFull;
  }
  if (MadeByTheDead(h, section)) {
    Trace(obj, kTraceNotable, "velk\tMappedFile: '%s' was left half-built; it is replaced",
          Data(obj)->SectionName);
    return Joining::kAbandoned;
  }
  return Joining::kJoined;
}

// Leaves an abandoned region and removes its name.
void LeaveAbandoned(DatabaseData* d, void* view, uint32_t size) {
  platform::UnmapView(view, size, nullptr);
  platform::CloseSection(SectionOf(d), platform::SectionEnd::kRemoveName);
  d->hSection = 0;
}

void TraceRemovedRegion(const char* object_name, void* context) {
  Trace(static_cast<hOBJECT>(context), kTraceNotable,
        "velk\tMappedFile: removed region %s, its holders are dead", object_name);
}

// Removes the user's regions whose holders all died. Once per attach, under
// the database mutex: a create comes only after an attach found nothing.
void RemoveDeadRegions(hOBJECT obj) {
  platform::RemoveDeadSections(
      AccessOf(Data(obj)), kSectionNamePattern, kHolderTableEnd,
      [](const void* head, uint64_t size, bool unheld, void*) {
        return MayHaveLiveHolder(head, size, unheld);
      },
      TraceRemovedRegion, obj);
}

// A region's name that is not the user's own, or that others may open, is
// refused, never replaced by another name; the user learns which file it is,
// whose, and what to do.
void TraceSquatter(hOBJECT obj, const char* name) {
  char path[4096];
  uint32_t uid = 0;
  uint32_t mode = 0;
  if (platform::SectionFilePath(name, path, sizeof path, nullptr) < 0 ||
      platform::SectionFileOwner(name, &uid, &mode, nullptr) < 0)
    return;
  Trace(obj, kTraceError,
        "velk\tMappedFile: %s belongs to uid %u with mode %04o, not to this user alone: it is "
        "not used. Remove it (its owner or root can)",
        path, uid, mode);
}

// Whether the image of a region just joined, of which `head` shows the
// first kHolderTableEnd bytes, was made for another file or under another
// lock: then it is left as it is, the name kept, and the refusal traced.
// The region has a live holder (a name nobody holds is never joined:
// platform/section.h), so it is somebody's: never ours to replace.
bool RefusedAsAnothers(hOBJECT obj, const void* head, const RegionIdentity& identity) {
  const IdentityMatch match = MatchIdentity(head, kHolderTableEnd, identity);
  if (match == IdentityMatch::kSame) return false;
  const char* name = Data(obj)->SectionName;
  switch (match) {
    case IdentityMatch::kOtherLock:
      Trace(obj, kTraceError,
            "velk\tMappedFile: region %s holds the image of %s made under another lock (another "
            "lock namespace of the host): it is not joined, for one image must have one lock",
            name, identity.path);
      break;
    case IdentityMatch::kNoRoom:
      Trace(obj, kTraceError,
            "velk\tMappedFile: region %s holds an image with no room to tell its file: it is not "
            "joined for %s",
            name, identity.path);
      break;
    default:
      Trace(obj, kTraceError,
            "velk\tMappedFile: region %s holds the image of another file (or one being made), "
            "not of %s: it is not joined. Files whose regions share a name cannot be open at "
            "once: move or rename one",
            name, identity.path);
      break;
  }
  return true;
}

// Leaves a region refused as another's: its name stays.
void LeaveRefused(DatabaseData* d, void* head) {
  platform::UnmapView(head, kHolderTableEnd, nullptr);
  platform::CloseSection(SectionOf(d), platform::SectionEnd::kKeepName);
  d->hSection = 0;
}

void SetView(DatabaseData* d, void* view, uint32_t size) {
  // Both pointers hold the same address. Pointers taken into an earlier view are not adjusted, so
  // they must be fetched again after a remap.
  d->pMappingView = static_cast<uint8_t*>(view);
  d->pHeader = static_cast<DatabaseHeader*>(view);
  d->MappedSize = size;
}

// CreateMappedFile from its name computation on; runs under the guard.
tERROR CreateBody(hOBJECT obj, const DatabaseHeader* header, ImageMode mode,
                  const RegionIdentity& identity) {
  DatabaseData* d = Data(obj);
  const uint64_t max_size =
      static_cast<uint64_t>(header->ClustersOffset) + ReadProperty(d->MaxDatabaseSize);
  platform::Section* section = nullptr;
  bool existed = false;
  bool made = false;
  Joining joining = Joining::kJoined;
  platform::SystemError failure;
  // A region found abandoned is removed, and made again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    made = platform::CreateSection(d->SectionName, max_size, AccessOf(d), &section, &existed,
                                   &failure) >= 0;
    if (!made || !existed) break;
    void* head = nullptr;
    if (platform::MapView(section, kHolderTableEnd, &head, &failure) < 0) break;
    d->hSection = reinterpret_cast<PlatformHandle>(section);
    if (RefusedAsAnothers(obj, head, identity)) {
      LeaveRefused(d, head);
      return errGENERIC_FAILURE;
    }
    joining = JoinImage(obj, static_cast<DatabaseHeader*>(head), section);
    if (joining != Joining::kAbandoned) {
      platform::UnmapView(head, kHolderTableEnd, nullptr);
      break;
    }
    LeaveAbandoned(d, head, kHolderTableEnd);
    section = nullptr;
    made = false;
  }
  if (joining == Joining::kFull) return errGENERIC_FAILURE;
  const int error = made ? (existed ? EEXIST : 0) : failure.error;
  Trace(obj, kTraceNotable, "velk\tCreateMappedFile: CreateFileMapping with size %I64u (%d)",
        max_size, error);
  if (!made) {
    Trace(obj, kTraceError, "velk\tCreateMappedFile: CreateFileMapping failed with error=0x%08X",
          static_cast<uint32_t>(error));
    TraceSystemError(obj, kTraceError, "CreateMappedFile", d->SectionName, failure);
    if (error == EACCES) TraceSquatter(obj, d->SectionName);
    return errGENERIC_FAILURE;
  }
  d->hSection = reinterpret_cast<PlatformHandle>(section);

  const uint32_t size = header->DatabaseSize;
  void* view = nullptr;
  if (platform::MapView(section, size, &view, &failure) < 0) {
    Trace(obj, kTraceError, "velk\tCreateMappedFile: MapViewOfFile failed with error=0x%08X",
          static_cast<uint32_t>(failure.error));
    TraceSystemError(obj, kTraceError, "CreateMappedFile", d->SectionName, failure);
    return errGENERIC_FAILURE;
  }
  // The clusters of a new image that is to be filled are committed by the
  // filler's writes (FillImage), which give each page as it is written,
  // instead of here and again by a fault per page: the rest is committed now.
  const uint64_t clusters_end = static_cast<uint64_t>(header->ClustersOffset) +
                                static_cast<uint64_t>(header->ClusterCount) * header->ClusterSize;
  const bool filled = !existed && mode == ImageMode::kToBeFilled && clusters_end <= size;
  if (platform::CommitView(section, filled ? header->ClustersOffset : size, 0, &failure) < 0 ||
      (filled && platform::CommitView(section, size, clusters_end, &failure) < 0)) {
    Trace(obj, kTraceError, "velk\tCreateMappedFile: VirtualAlloc failed with error=0x%08X",
          static_cast<uint32_t>(failure.error));
    TraceSystemError(obj, kTraceError, "CreateMappedFile", d->SectionName, failure);
    platform::UnmapView(view, size, nullptr);
    return errGENERIC_FAILURE;
  }
  SetView(d, view, size);

  if (!existed) {
    if (d->ZeroFill != 0) std::memset(view, 0, size);
    // The signature comes last: a process of another lock namespace that
    // sweeps dead regions without this one's lock takes a region without it
    // for one being made, and one with it finds the maker's mark and slot.
    DatabaseHeader unsigned_header = *header;
    std::memset(unsigned_header.Signature, 0, sizeof unsigned_header.Signature);
    std::memcpy(view, &unsigned_header, sizeof unsigned_header);
    RecordIdentity(d->pHeader, identity);
    ClearHolders(d->pHeader);
    if (AddHolder(d->pHeader, section, &failure) < 0) {
      Trace(obj, kTraceError, "velk\tCreateMappedFile: no holder slot (error=0x%08X)",
            static_cast<uint32_t>(failure.error));
      TraceSystemError(obj, kTraceError, "CreateMappedFile", d->SectionName, failure);
      return errGENERIC_FAILURE;
    }
    // The mark stays until whoever fills the image says it is whole.
    SetLoadMark(d->pHeader, section);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(d->pHeader->Signature, header->Signature, sizeof header->Signature);
    platform::CrashPoint("create.marked");
    if (mode == ImageMode::kWhole) ClearLoadMark(d->pHeader);
  }

  if (AssignRecordCompareFunc(obj) == 0) {
    Trace(obj, kTraceError, "velk\tCreateMappedFile: AssignRecordCompareFunc failed");
    CloseMappedFile(obj);
    return errGENERIC_FAILURE;
  }
  Trace(obj, kTraceMilestone, "velk\tCreateMappedFile: OK. pMappingView=%08I64X, size=%08X",
        Addr(view), size);
  return 0;
}

// OpenMappedFile from its name computation on; runs under the guard.
tERROR OpenBody(hOBJECT obj, const RegionIdentity& identity) {
  DatabaseData* d = Data(obj);
  platform::Section* section = nullptr;
  platform::SystemError failure;
  if (d->SectionName[0] != '\0') {
    Trace(obj, kTraceNotable, "velk\tOpenMappedFile: MapViewOfFile %s", d->SectionName);
    // No region of the name is the common case (the file is loaded then):
    // only a refusal is worth a line.
    if (platform::OpenSection(d->SectionName, AccessOf(d), &section, &failure) < 0 &&
        failure.error == EACCES) {
      TraceSystemError(obj, kTraceError, "OpenMappedFile", d->SectionName, failure);
      TraceSquatter(obj, d->SectionName);
    }
  }

  DatabaseHeader attach;
  bool joined = false;
  if (section != nullptr) {
    d->hSection = reinterpret_cast<PlatformHandle>(section);
    void* head = nullptr;
    if (platform::MapView(section, kHolderTableEnd, &head, &failure) < 0) {
      Trace(obj, kTraceDetail, "velk\tOpenMappedFile: MapViewOfFile failed with error=0x%08X",
            static_cast<uint32_t>(failure.error));
      TraceSystemError(obj, kTraceDetail, "OpenMappedFile", d->SectionName, failure);
      return errGENERIC_FAILURE;
    }
    if (RefusedAsAnothers(obj, head, identity)) {
      LeaveRefused(d, head);
      return errGENERIC_FAILURE;
    }
    std::memcpy(&attach, head, sizeof attach);
    platform::UnmapView(head, kHolderTableEnd, nullptr);
    joined = true;
    Trace(obj, kTraceMilestone, "velk\tOpenMappedFile: connected to MMF '%s'", d->SectionName);
  } else {
    // A database left as a file at the temporary path.
    int fd = -1;
    if (platform::OpenOwnFile(d->szTempFile, &fd, &failure) < 0) {
      Trace(obj, kTraceDetail, "velk\tOpenMappedFile: CreateFile failed with error=0x%08X",
            static_cast<uint32_t>(failure.error));
      TraceSystemError(obj, kTraceDetail, "OpenMappedFile", d->szTempFile, failure);
      return errGENERIC_FAILURE;
    }
    d->hFile = fd;
    uint32_t got = 0;
    // A short read is no system error: it is traced with error 0.
    failure = platform::SystemError{};
    if (platform::ReadFile(fd, &attach, sizeof attach, &got, &failure) < 0 || got < sizeof attach) {
      Trace(obj, kTraceError, "velk\tOpenMappedFile: Cannot read database header. Error=0x%08X",
            static_cast<uint32_t>(failure.error));
      if (failure.error != 0)
        TraceSystemError(obj, kTraceError, "OpenMappedFile", d->szTempFile, failure);
      return errGENERIC_FAILURE;
    }
    // Nothing vouches for what the file holds: it must be an image as a
    // database file's header describes one, of its own size.
    uint64_t file_size = 0;
    ProblemText problem;
    const tERROR checked = CheckFileHeader(attach, &problem);
    const tERROR sized = platform::FileSize(fd, &file_size, &failure);
    if (sized < 0) TraceSystemError(obj, kTraceError, "OpenMappedFile", d->szTempFile, failure);
    if (checked < 0 || attach.RecordIDSize != kRecordIDSize || sized < 0 ||
        file_size != attach.DatabaseSize) {
      // The geometry's text names the field; signature, version, RecordID
      // size and file size are told together.
      const bool geometry = checked == errGENERIC_FAILURE;
      Trace(obj, kTraceError, "velk\tOpenMappedFile: %s is no database image (%s), not used",
            d->szTempFile, geometry ? problem.c_str() : "header or size");
      return errGENERIC_FAILURE;
    }
    if (platform::CreateFileSection(fd, attach.DatabaseSize, &section, &failure) < 0) {
      Trace(obj, kTraceError, "velk\tOpenMappedFile: CreateFileMapping failed with error=0x%08X",
            static_cast<uint32_t>(failure.error));
      TraceSystemError(obj, kTraceError, "OpenMappedFile", d->szTempFile, failure);
      return errGENERIC_FAILURE;
    }
    d->hSection = reinterpret_cast<PlatformHandle>(section);
  }

  const uint32_t size = attach.DatabaseSize;
  void* view = nullptr;
  if (platform::MapView(section, size, &view, &failure) < 0) {
    Trace(obj, kTraceError, "velk\tOpenMappedFile: MapViewOfFile failed with error=0x%08X",
          static_cast<uint32_t>(failure.error));
    TraceSystemError(obj, kTraceError, "OpenMappedFile", joined ? d->SectionName : d->szTempFile,
                     failure);
    return errGENERIC_FAILURE;
  }
  if (!joined) {
    ProblemText problem;
    if (VerifyImage(view, size, &problem) < 0) {
      Trace(obj, kTraceError, "velk\tOpenMappedFile: %s is no sound image (%s), not used",
            d->szTempFile, problem.c_str());
      platform::UnmapView(view, size, nullptr);
      return errGENERIC_FAILURE;
    }
  }
  if (joined) {
    const Joining joining = JoinImage(obj, static_cast<DatabaseHeader*>(view), section);
    if (joining == Joining::kAbandoned) LeaveAbandoned(d, view, size);
    if (joining == Joining::kFull) platform::UnmapView(view, size, nullptr);
    if (joining != Joining::kJoined) return errGENERIC_FAILURE;
  }
  SetView(d, view, size);
  // The file of the fallback has no other holder than this object.
  if (!joined) {
    ClearHolders(d->pHeader);
    if (AddHolder(d->pHeader, section, &failure) < 0) {
      Trace(obj, kTraceError, "velk\tOpenMappedFile: no holder slot (error=0x%08X)",
            static_cast<uint32_t>(failure.error));
      TraceSystemError(obj, kTraceError, "OpenMappedFile", d->szTempFile, failure);
      CloseMappedFile(obj);
      return errGENERIC_FAILURE;
    }
  }

  if (AssignRecordCompareFunc(obj) == 0) {
    Trace(obj, kTraceError, "velk\tOpenMappedFile: AssignRecordCompareFunc failed");
    CloseMappedFile(obj);
    return errGENERIC_FAILURE;
  }
  Trace(obj, kTraceMilestone, "velk\tOpenMappedFile: OK. pMappingView=%08I64X, size=%08X",
        Addr(view), size);
  return 0;
}

// Runs a guarded body of create or attach; a fault leaves the region.
template <class F>
tERROR Guard(hOBJECT obj, const char* exception_message, F&& body) {
  tERROR result = errGENERIC_FAILURE;
  // After a fault the body has stopped midway, so its result is ignored and the cleanup relies on
  // what it had already stored in DatabaseData.
  const uint32_t fault = platform::Guarded([&] { result = body(); });
  if (fault != platform::kNoFault) {
    Trace(obj, kTraceError, exception_message, fault);
    CloseMappedFile(obj);
    return errGENERIC_FAILURE;
  }
  return result;
}

}  // namespace

tERROR CreateMappedFile(hOBJECT obj, const DatabaseHeader* header, ImageMode mode) {
  CloseMappedFile(obj);
  RegionIdentity identity{};
  const tERROR named = GetMappedFileName(obj, &identity);
  if (named < 0) {
    Trace(obj, kTraceError, "velk\tCreateMappedFile: GetMappedFileName failed with error=0x%08X",
          named);
    return errGENERIC_FAILURE;
  }
  Trace(obj, kTraceMilestone, "velk\tCreateMappedFile: %s", Data(obj)->szTempFile);
  return Guard(obj, "velk\tCreateMappedFile: exception handled 0x%08X",
               [&] { return CreateBody(obj, header, mode, identity); });
}

tERROR OpenMappedFile(hOBJECT obj) {
  CloseMappedFile(obj);
  Trace(obj, kTraceDetail, "velk\tOpenMappedFile: %s", Data(obj)->szTempFile);
  RegionIdentity identity{};
  const tERROR named = GetMappedFileName(obj, &identity);
  if (named < 0) {
    Trace(obj, kTraceError, "velk\tGetMappedFileName failed %terr", named);
    return errGENERIC_FAILURE;
  }
  return Guard(obj, "velk\tOpenMappedFile: exception handled 0x%08X", [&] {
    RemoveDeadRegions(obj);
    return OpenBody(obj, identity);
  });
}

tERROR RemapViewOfFile(hOBJECT obj, uint32_t new_size) {
  DatabaseData* d = Data(obj);
  void* old_view = d->pMappingView;
  const uint32_t old_size = d->MappedSize;
  const char* name = d->SectionName[0] != '\0' ? d->SectionName : d->szTempFile;
  platform::SystemError failure;
  if (old_view != nullptr && platform::FlushView(old_view, old_size, &failure) < 0) {
    Trace(obj, kTraceError, "velk\tExpandMappedFile: FlushViewOfFile failed with error=0x%08X",
          static_cast<uint32_t>(failure.error));
    TraceSystemError(obj, kTraceError, "ExpandMappedFile", name, failure);
  }

  platform::Section* section = SectionOf(d);
  void* view = nullptr;
  if (section == nullptr) platform::Fail(&failure, "region check", EBADF);
  if (section == nullptr || platform::MapView(section, new_size, &view, &failure) < 0) {
    Trace(obj, kTraceError, "velk\tExpandMappedFile: MapViewOfFile failed with error=0x%08X",
          static_cast<uint32_t>(failure.error));
    TraceSystemError(obj, kTraceError, "ExpandMappedFile", name, failure);
    return errGENERIC_FAILURE;
  }
  if (platform::CommitView(section, new_size, 0, &failure) < 0) {
    Trace(obj, kTraceError, "velk\tExpandMappedFile: VirtualAlloc failed with error=0x%08X",
          static_cast<uint32_t>(failure.error));
    TraceSystemError(obj, kTraceError, "ExpandMappedFile", name, failure);
    platform::UnmapView(view, new_size, nullptr);
    return errGENERIC_FAILURE;
  }
  if (old_view != nullptr && platform::UnmapView(old_view, old_size, &failure) < 0) {
    Trace(obj, kTraceError, "velk\tExpandMappedFile: UnmapViewOfFile failed with error=0x%08X",
          static_cast<uint32_t>(failure.error));
    TraceSystemError(obj, kTraceError, "ExpandMappedFile", name, failure);
  }
  SetView(d, view, new_size);

  if (AssignRecordCompareFunc(obj) == 0) {
    Trace(obj, kTraceError, "velk\tExpandMappedFile: AssignRecordCompareFunc failed");
    CloseMappedFile(obj);
    return errGENERIC_FAILURE;
  }
  return 0;
}

tERROR CloseMappedFile(hOBJECT obj) {
  DatabaseData* d = Data(obj);
  Trace(obj, kTraceDetail, "velk\tCloseMappedFile: %s", d->szTempFile);
  // A view inherited across fork() shows nobody's image: there is nothing to
  // count out or to flush.
  const bool inherited = platform::SectionInherited(SectionOf(d));
  if (d->pMappingView != nullptr && inherited)
    platform::UnmapView(d->pMappingView, d->MappedSize, nullptr);
  if (d->pMappingView != nullptr && !inherited) {
    // Counted out, and the holders that are gone with it; whether the name
    // goes is the section lock's to say (CloseSection).
    RemoveHolder(d->pHeader, SectionOf(d));
    const char* name = d->SectionName[0] != '\0' ? d->SectionName : d->szTempFile;
    platform::SystemError failure;
    if (platform::FlushView(d->pMappingView, d->MappedSize, &failure) < 0) {
      Trace(obj, kTraceError, "velk\tCloseMappedFile: FlushViewOfFile failed with error=0x%08X",
            static_cast<uint32_t>(failure.error));
      TraceSystemError(obj, kTraceError, "CloseMappedFile", name, failure);
    }
    if (platform::UnmapView(d->pMappingView, d->MappedSize, &failure) < 0) {
      Trace(obj, kTraceError, "velk\tCloseMappedFile: UnmapViewOfFile failed with error=0x%08X",
            static_cast<uint32_t>(failure.error));
      TraceSystemError(obj, kTraceError, "CloseMappedFile", name, failure);
    }
  }
  d->pMappingView = nullptr;
  d->MappedSize = 0;
  if (d->hSection != 0) {
    platform::CloseSection(SectionOf(d), platform::SectionEnd::kIfLastHolder);
    d->hSection = 0;
  }
  if (HasFile(d)) {
    platform::CloseFile(static_cast<int>(d->hFile));
    d->hFile = kInvalidHandle;
  }
  d->pHeader = nullptr;
  d->Cursor = EnumCursor{};
  d->Geometry = AttachedGeometry{};
  RemoveTempFiles(obj);
  return 0;
}

void LeaveMappedFile(hOBJECT obj) {
  DatabaseData* d = Data(obj);
  if (d->pMappingView != nullptr) platform::UnmapView(d->pMappingView, d->MappedSize, nullptr);
  d->pMappingView = nullptr;
  d->MappedSize = 0;
  d->pHeader = nullptr;
  if (d->hSection != 0) platform::CloseSection(SectionOf(d), platform::SectionEnd::kKeepName);
  d->hSection = 0;
  if (HasFile(d)) platform::CloseFile(static_cast<int>(d->hFile));
  d->hFile = kInvalidHandle;
}

bool ImageInherited(hOBJECT obj) {
  return obj->data != nullptr && platform::SectionInherited(SectionOf(Data(obj)));
}

tERROR FillImage(hOBJECT obj, uint32_t offset, const void* bytes, uint32_t size) {
  DatabaseData* d = Data(obj);
  platform::Section* section = SectionOf(d);
  platform::SystemError failure;
  const tERROR written = section == nullptr || uint64_t{offset} + size > d->MappedSize
                             ? platform::Fail(&failure, "view size check", EINVAL)
                             : platform::WriteSection(section, bytes, size, offset, &failure);
  if (written < 0) {
    Trace(obj, kTraceError, "velk\tFillImage: %lu bytes at %lu failed with error=0x%08X",
          static_cast<unsigned long>(size), static_cast<unsigned long>(offset),
          static_cast<uint32_t>(failure.error));
    TraceSystemError(obj, kTraceError, "FillImage",
                     d->SectionName[0] != '\0' ? d->SectionName : d->szTempFile, failure);
    return errGENERIC_FAILURE;
  }
  return 0;
}

// To be called only after the last byte of the image is in. From then on the death of its maker no
// longer makes the image count as half-built, and the holders alone decide. Does nothing when the
// object is detached.
void MarkImageWhole(hOBJECT obj) {
  DatabaseData* d = Data(obj);
  if (d->pHeader != nullptr) ClearLoadMark(d->pHeader);
}

tERROR ReapDeadHolders(hOBJECT obj) {
  DatabaseData* d = obj != nullptr ? Data(obj) : nullptr;
  if (d == nullptr || d->pHeader == nullptr) return 0;
  const uint32_t reaped = ReapHolders(d->pHeader, SectionOf(d));
  const uint32_t clients = d->pHeader->Clients;
  if (reaped != 0)
    Trace(obj, kTraceNotable, "velk\tReapDeadHolders: %u dead holder(s) left, clients: %u", reaped,
          clients);
  return 0;
}

}  // namespace velk
