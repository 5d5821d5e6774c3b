#include "region/mapping.h"

#include <cerrno>
#include <cstring>

#include "format/layout.h"
#include "platform/file.h"
#include "platform/guard.h"
#include "platform/section.h"
#include "platform/system.h"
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

platform::Section* SectionOf(const DatabaseData* d) {
  return reinterpret_cast<platform::Section*>(d->hSection);
}

bool HasFile(const DatabaseData* d) { return d->hFile != 0 && d->hFile != kInvalidHandle; }

const platform::SectionAccess& AccessOf(const DatabaseData* d) {
  static const platform::SectionAccess kDefault = platform::OwnerOnlyAccess();
  const platform::SectionAccess* a = GetSectionSecurityAttributes(d->pSecurity);
  return a != nullptr ? *a : kDefault;
}

void SetView(DatabaseData* d, void* view, uint32_t size) {
  d->pMappingView = static_cast<uint8_t*>(view);
  d->pHeader = static_cast<DatabaseHeader*>(view);
  d->MappedSize = size;
}

// CreateMappedFile from its name computation on; runs under the guard.
tERROR CreateBody(hOBJECT obj, const DatabaseHeader* header) {
  DatabaseData* d = Data(obj);
  const uint64_t max_size =
      static_cast<uint64_t>(header->ClustersOffset) + ReadProperty(d->MaxDatabaseSize);
  platform::Section* section = nullptr;
  bool existed = false;
  const bool made =
      platform::CreateSection(d->SectionName, max_size, AccessOf(d), &section, &existed);
  const uint32_t error = made ? (existed ? EEXIST : 0) : platform::LastError();
  Trace(obj, kTraceNotable, "velk\tCreateMappedFile: CreateFileMapping with size %I64u (%d)",
        max_size, error);
  if (!made) {
    Trace(obj, kTraceError, "velk\tCreateMappedFile: CreateFileMapping failed with error=0x%08X",
          error);
    return errGENERIC_FAILURE;
  }
  d->hSection = reinterpret_cast<PlatformHandle>(section);

  const uint32_t size = header->DatabaseSize;
  void* view = nullptr;
  if (!platform::MapView(section, size, &view)) {
    Trace(obj, kTraceError, "velk\tCreateMappedFile: MapViewOfFile failed with error=0x%08X",
          platform::LastError());
    return errGENERIC_FAILURE;
  }
  if (!platform::CommitView(section, size)) {
    Trace(obj, kTraceError, "velk\tCreateMappedFile: VirtualAlloc failed with error=0x%08X",
          platform::LastError());
    platform::UnmapView(view, size);
    return errGENERIC_FAILURE;
  }
  SetView(d, view, size);

  if (!existed) {
    if (d->ZeroFill != 0) std::memset(view, 0, size);
    std::memcpy(view, header, sizeof(DatabaseHeader));
    d->pHeader->Clients = 1;
  } else {
    d->pHeader->Clients += 1;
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
tERROR OpenBody(hOBJECT obj) {
  DatabaseData* d = Data(obj);
  platform::Section* section = nullptr;
  if (d->SectionName[0] != '\0') {
    Trace(obj, kTraceNotable, "velk\tOpenMappedFile: MapViewOfFile %s", d->SectionName);
    platform::OpenSection(d->SectionName, AccessOf(d), &section);
  }

  DatabaseHeader attach;
  bool joined = false;
  if (section != nullptr) {
    d->hSection = reinterpret_cast<PlatformHandle>(section);
    void* small = nullptr;
    if (!platform::MapView(section, sizeof(DatabaseHeader), &small)) {
      Trace(obj, kTraceDetail, "velk\tOpenMappedFile: MapViewOfFile failed with error=0x%08X",
            platform::LastError());
      return errGENERIC_FAILURE;
    }
    std::memcpy(&attach, small, sizeof attach);
    platform::UnmapView(small, sizeof(DatabaseHeader));
    joined = true;
    Trace(obj, kTraceMilestone, "velk\tOpenMappedFile: connected to MMF '%s'", d->SectionName);
  } else {
    // A database left as a file at the temporary path.
    int fd = -1;
    if (!platform::OpenOwnFile(d->szTempFile, &fd)) {
      Trace(obj, kTraceDetail, "velk\tOpenMappedFile: CreateFile failed with error=0x%08X",
            platform::LastError());
      return errGENERIC_FAILURE;
    }
    d->hFile = fd;
    uint32_t got = 0;
    if (!platform::ReadFile(fd, &attach, sizeof attach, &got) || got < sizeof attach) {
      Trace(obj, kTraceError, "velk\tOpenMappedFile: Cannot read database header. Error=0x%08X",
            platform::LastError());
      return errGENERIC_FAILURE;
    }
    if (!platform::CreateFileSection(fd, attach.DatabaseSize, &section)) {
      Trace(obj, kTraceError, "velk\tOpenMappedFile: CreateFileMapping failed with error=0x%08X",
            platform::LastError());
      return errGENERIC_FAILURE;
    }
    d->hSection = reinterpret_cast<PlatformHandle>(section);
  }

  const uint32_t size = attach.DatabaseSize;
  void* view = nullptr;
  if (!platform::MapView(section, size, &view)) {
    Trace(obj, kTraceError, "velk\tOpenMappedFile: MapViewOfFile failed with error=0x%08X",
          platform::LastError());
    return errGENERIC_FAILURE;
  }
  SetView(d, view, size);
  if (joined)
    d->pHeader->Clients += 1;
  else
    d->pHeader->Clients = 1;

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
  const uint32_t fault = platform::Guarded([&] { result = body(); });
  if (fault != platform::kNoFault) {
    Trace(obj, kTraceError, exception_message, fault);
    CloseMappedFile(obj);
    return errGENERIC_FAILURE;
  }
  return result;
}

}  // namespace

tERROR CreateMappedFile(hOBJECT obj, const DatabaseHeader* header) {
  CloseMappedFile(obj);
  const tERROR named = GetMappedFileName(obj);
  if (named < 0) {
    Trace(obj, kTraceError, "velk\tCreateMappedFile: GetMappedFileName failed with error=0x%08X",
          named);
    return errGENERIC_FAILURE;
  }
  Trace(obj, kTraceMilestone, "velk\tCreateMappedFile: %s", Data(obj)->szTempFile);
  return Guard(obj, "velk\tCreateMappedFile: exception handled 0x%08X",
               [&] { return CreateBody(obj, header); });
}

tERROR OpenMappedFile(hOBJECT obj) {
  CloseMappedFile(obj);
  Trace(obj, kTraceDetail, "velk\tOpenMappedFile: %s", Data(obj)->szTempFile);
  const tERROR named = GetMappedFileName(obj);
  if (named < 0) {
    Trace(obj, kTraceError, "velk\tGetMappedFileName failed %terr", named);
    return errGENERIC_FAILURE;
  }
  return Guard(obj, "velk\tOpenMappedFile: exception handled 0x%08X",
               [&] { return OpenBody(obj); });
}

tERROR RemapViewOfFile(hOBJECT obj, uint32_t new_size) {
  DatabaseData* d = Data(obj);
  void* old_view = d->pMappingView;
  const uint32_t old_size = d->MappedSize;
  if (old_view != nullptr && !platform::FlushView(old_view, old_size))
    Trace(obj, kTraceError, "velk\tExpandMappedFile: FlushViewOfFile failed with error=0x%08X",
          platform::LastError());

  platform::Section* section = SectionOf(d);
  void* view = nullptr;
  if (section == nullptr) platform::SetLastError(EBADF);
  if (section == nullptr || !platform::MapView(section, new_size, &view)) {
    Trace(obj, kTraceError, "velk\tExpandMappedFile: MapViewOfFile failed with error=0x%08X",
          platform::LastError());
    return errGENERIC_FAILURE;
  }
  if (!platform::CommitView(section, new_size)) {
    Trace(obj, kTraceError, "velk\tExpandMappedFile: VirtualAlloc failed with error=0x%08X",
          platform::LastError());
    platform::UnmapView(view, new_size);
    return errGENERIC_FAILURE;
  }
  if (old_view != nullptr && !platform::UnmapView(old_view, old_size))
    Trace(obj, kTraceError, "velk\tExpandMappedFile: UnmapViewOfFile failed with error=0x%08X",
          platform::LastError());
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
  if (d->pMappingView != nullptr) {
    // Never below 0, whatever a damaged image claims.
    if (d->pHeader->Clients > 0) d->pHeader->Clients -= 1;
    if (!platform::FlushView(d->pMappingView, d->MappedSize))
      Trace(obj, kTraceError, "velk\tCloseMappedFile: FlushViewOfFile failed with error=0x%08X",
            platform::LastError());
    if (!platform::UnmapView(d->pMappingView, d->MappedSize))
      Trace(obj, kTraceError, "velk\tCloseMappedFile: UnmapViewOfFile failed with error=0x%08X",
            platform::LastError());
    d->pMappingView = nullptr;
    d->MappedSize = 0;
  }
  if (d->hSection != 0) {
    platform::CloseSection(SectionOf(d));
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

}  // namespace velk
