// The shared region's name and the sweep of leftover temporary files.
#include "region/naming.h"

#include <cstdio>
#include <cstring>

#include "hash/md5.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "services/trace.h"
#include "store/database.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

// Paths in the temporary directory are built in buffers of this size, the
// NUL included.
constexpr size_t kTempPathBuffer = 260;
constexpr char kTempPattern[] = "VELK*.tmp";
constexpr char kTempPrefix[] = "VELK";

// The temporary directory, ending with '/', into dir (kTempPathBuffer bytes);
// false when it is not available or does not fit.
bool TempDirectory(char (&dir)[kTempPathBuffer], size_t* length) {
  *length = platform::GetTempPath(dir, sizeof dir);
  return *length != 0 && *length < sizeof dir;
}

}  // namespace

tERROR GetMappedFileName(hOBJECT obj) {
  DatabaseData* d = Data(obj);
  RemoveTempFiles(obj);

  char dir[kTempPathBuffer];
  size_t dir_length = 0;
  if (!TempDirectory(dir, &dir_length)) {
    services::Trace(obj, services::kTraceError,
                    "velk\tGetMappedFileName: GetTempFile failed with error=0x%08X",
                    platform::LastError());
    return errGENERIC_FAILURE;
  }

  d->SectionName[0] = '\0';

  if (d->FileName[0] == '\0') {
    // No name: the path is one the platform has just proved unique; its file
    // is not needed.
    if (!platform::CreateTempFile(dir, kTempPrefix, d->szTempFile, sizeof d->szTempFile)) {
      services::Trace(obj, services::kTraceError,
                      "velk\tGetMappedFileName: GetTempFileName failed with error=0x%08X",
                      platform::LastError());
      return errGENERIC_FAILURE;
    }
    platform::DeleteFile(d->szTempFile);
    services::Trace(obj, services::kTraceDetail, "velk\tGetMappedFileName: szTempFile = %s",
                    d->szTempFile);
    return errOK;
  }

  // The text is hashed exactly as stored; strnlen keeps a field without its
  // NUL from being read past its end.
  uint8_t context[kMd5ContextBuffer];
  if (!hash_api_md5.Init(nullptr, context, sizeof context, kMd5DigestSize, 0) ||
      !hash_api_md5.Update(context, d->FileName,
                           static_cast<int32_t>(strnlen(d->FileName, sizeof d->FileName)))) {
    return errGENERIC_FAILURE;
  }
  uint8_t digest[kMd5DigestSize];
  uint32_t digest_size = sizeof digest;
  if (!hash_api_md5.Finalize(context, &digest_size, digest)) {
    services::Trace(obj, services::kTraceError,
                    "velk\tGetMappedFileName: dwUnique hash_api_md5.Finalize failed!");
    return errGENERIC_FAILURE;
  }
  uint32_t unique = 0;
  for (size_t i = 0; i < sizeof digest; i += 4) unique ^= Load32(digest + i);

  std::snprintf(d->SectionName, sizeof d->SectionName, "VELK%08X", unique);
  std::snprintf(d->szTempFile, sizeof d->szTempFile, "%s%s.tmp", dir, d->SectionName);
  services::Trace(obj, services::kTraceDetail, "velk\tGetMappedFileName: szTempFile = %s",
                  d->szTempFile);
  return errOK;
}

tERROR RemoveTempFiles(hOBJECT obj) {
  char dir[kTempPathBuffer];
  size_t dir_length = 0;
  if (!TempDirectory(dir, &dir_length)) {
    services::Trace(obj, services::kTraceError,
                    "velk\tRemoveTempFiles: GetTempFile failed with error=0x%08X",
                    platform::LastError());
    return errGENERIC_FAILURE;
  }
  // The search path is the directory followed by the pattern; one that does
  // not fit is a search that finds nothing.
  if (dir_length + sizeof kTempPattern > kTempPathBuffer) return errOK;

  // One pointer is all the visitor holds, so that wrapping it allocates nothing.
  struct Sweep {
    hOBJECT obj;
    const char* dir;
    size_t dir_length;
  } sweep{obj, dir, dir_length};
  platform::ForEachMatch(dir, kTempPattern, [s = &sweep](const char* name) {
    const size_t name_length = std::strlen(name);
    if (s->dir_length + name_length + 1 > kTempPathBuffer) {
      // Its full path does not fit the buffer: the entry stays.
      services::Trace(s->obj, services::kTraceDetail,
                      "velk\tRemoveTempFiles: %s skipped, path too long", name);
      return;
    }
    char path[kTempPathBuffer];
    std::memcpy(path, s->dir, s->dir_length);
    std::memcpy(path + s->dir_length, name, name_length + 1);
    // A successful delete reports 0, not an older error of this thread.
    platform::SetLastError(0);
    platform::DeleteFile(path);
    services::Trace(s->obj, services::kTraceDetail, "velk\tRemoveTempFiles: DeleteFile %s err=%08X",
                    path, platform::LastError());
  });
  return errOK;
}

}  // namespace velk
