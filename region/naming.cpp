// The shared region's name and identity, and the sweep of leftover
// temporary files.
#include "region/naming.h"

#include <cstdio>
#include <cstring>

#include "hash/md5.h"
#include "platform/fs.h"
#include "services/imports.h"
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
// fails when it is not available or does not fit.
tERROR TempDirectory(char (&dir)[kTempPathBuffer], size_t* length, platform::SystemError* error) {
  return platform::GetTempPath(dir, sizeof dir, length, error);
}

bool Digest(const void* bytes, size_t length, uint8_t (&digest)[kMd5DigestSize]) {
  uint8_t context[kMd5ContextBuffer];
  uint32_t digest_size = sizeof digest;
  return hash_api_md5.Init(nullptr, context, sizeof context, kMd5DigestSize, 0) &&
         hash_api_md5.Update(context, bytes, static_cast<int32_t>(length)) &&
         hash_api_md5.Finalize(context, &digest_size, digest);
}

void FoldedName(const uint8_t (&digest)[kMd5DigestSize], char* out, size_t out_size) {
  uint32_t unique = 0;
  for (size_t i = 0; i < sizeof digest; i += 4) unique ^= Load32(digest + i);
  std::snprintf(out, out_size, "VELK%08X", unique);
}

// The object's lock as the host names it; "" when the host tells nothing
// (then every object of the host shares one lock). text has kLockTextSize
// bytes.
constexpr size_t kLockTextSize = 256;
void LockText(hOBJECT obj, char* text) {
  if (services::MutexIdentity(Data(obj)->hMutex, text, kLockTextSize) < 0) text[0] = '\0';
}

// The identity record of a file's canonical path under the object's lock.
bool MakeIdentity(hOBJECT obj, const char* canonical, RegionIdentity* identity) {
  char lock[kLockTextSize];
  LockText(obj, lock);
  uint8_t tag[kMd5DigestSize];
  uint8_t context[kMd5ContextBuffer];
  uint32_t digest_size = sizeof identity->whole;
  if (!Digest(lock, std::strlen(lock), tag) ||
      !hash_api_md5.Init(nullptr, context, sizeof context, kMd5DigestSize, 0) ||
      !hash_api_md5.Update(context, canonical, static_cast<int32_t>(std::strlen(canonical) + 1)) ||
      !hash_api_md5.Update(context, lock, static_cast<int32_t>(std::strlen(lock))) ||
      !hash_api_md5.Finalize(context, &digest_size, identity->whole))
    return false;
  std::memcpy(identity->lock_tag, tag, sizeof identity->lock_tag);
  std::snprintf(identity->path, sizeof identity->path, "%s", canonical);
  return true;
}

}  // namespace

bool SectionNameOf(const char* identity, size_t length, char* out, size_t out_size) {
  uint8_t digest[kMd5DigestSize];
  if (!Digest(identity, length, digest)) return false;
  FoldedName(digest, out, out_size);
  return true;
}

void RecordIdentity(DatabaseHeader* h, const RegionIdentity& identity) {
  if (!HasRoomFor(h, kIdentityEnd)) return;
  std::memcpy(BookkeepingAt(h, kIdentityAt), identity.whole, sizeof identity.whole);
  std::memcpy(BookkeepingAt(h, kLockTagAt), identity.lock_tag, sizeof identity.lock_tag);
}

IdentityMatch MatchIdentity(const void* head, uint64_t size, const RegionIdentity& identity) {
  const auto* bytes = static_cast<const uint8_t*>(head);
  if (size < kIdentityEnd ||
      Load32(bytes + offsetof(DatabaseHeader, ClustersOffset)) < kIdentityEnd)
    return IdentityMatch::kNoRoom;
  if (std::memcmp(bytes + kIdentityAt, identity.whole, sizeof identity.whole) == 0)
    return IdentityMatch::kSame;
  return std::memcmp(bytes + kLockTagAt, identity.lock_tag, sizeof identity.lock_tag) != 0
             ? IdentityMatch::kOtherLock
             : IdentityMatch::kOtherFile;
}

tERROR GetMappedFileName(hOBJECT obj, RegionIdentity* identity) {
  DatabaseData* d = Data(obj);
  RemoveTempFiles(obj);

  char dir[kTempPathBuffer];
  size_t dir_length = 0;
  platform::SystemError error;
  if (TempDirectory(dir, &dir_length, &error) < 0) {
    services::Trace(obj, services::kTraceError,
                    "velk\tGetMappedFileName: GetTempFile failed with error=0x%08X",
                    static_cast<uint32_t>(error.error));
    services::TraceSystemError(obj, services::kTraceError, "GetMappedFileName",
                               "the temporary directory", error);
    return errGENERIC_FAILURE;
  }

  d->SectionName[0] = '\0';

  if (d->FileName[0] == '\0') {
    // No name: the path is one the platform has just proved unique; its file
    // is not needed.
    if (platform::CreateTempFile(dir, kTempPrefix, d->szTempFile, sizeof d->szTempFile, &error) <
        0) {
      services::Trace(obj, services::kTraceError,
                      "velk\tGetMappedFileName: GetTempFileName failed with error=0x%08X",
                      static_cast<uint32_t>(error.error));
      services::TraceSystemError(obj, services::kTraceError, "GetMappedFileName", dir, error);
      return errGENERIC_FAILURE;
    }
    platform::DeleteFile(d->szTempFile, nullptr);
    services::Trace(obj, services::kTraceDetail, "velk\tGetMappedFileName: szTempFile = %s",
                    d->szTempFile);
    return errOK;
  }

  // The field is copied so that one without its NUL is never read past its
  // end.
  char file_name[kPathSize];
  const size_t name_length = strnlen(d->FileName, sizeof d->FileName - 1);
  std::memcpy(file_name, d->FileName, name_length);
  file_name[name_length] = '\0';
  char canonical[platform::kMaxPathSize];
  if (platform::CanonicalFilePath(file_name, canonical, sizeof canonical, &error) < 0) {
    services::Trace(obj, services::kTraceError,
                    "velk\tGetMappedFileName: no canonical path for '%s', error=0x%08X", file_name,
                    static_cast<uint32_t>(error.error));
    services::TraceSystemError(obj, services::kTraceError, "GetMappedFileName", file_name, error);
    return errGENERIC_FAILURE;
  }
  uint8_t digest[kMd5DigestSize];
  if (!Digest(canonical, std::strlen(canonical), digest) ||
      (identity != nullptr && !MakeIdentity(obj, canonical, identity))) {
    services::Trace(obj, services::kTraceError,
                    "velk\tGetMappedFileName: dwUnique hash_api_md5.Finalize failed!");
    return errGENERIC_FAILURE;
  }

  FoldedName(digest, d->SectionName, sizeof d->SectionName);
  std::snprintf(d->szTempFile, sizeof d->szTempFile, "%s%s.tmp", dir, d->SectionName);
  services::Trace(obj, services::kTraceDetail, "velk\tGetMappedFileName: szTempFile = %s",
                  d->szTempFile);
  return errOK;
}

tERROR RemoveTempFiles(hOBJECT obj) {
  char dir[kTempPathBuffer];
  size_t dir_length = 0;
  platform::SystemError error;
  if (TempDirectory(dir, &dir_length, &error) < 0) {
    services::Trace(obj, services::kTraceError,
                    "velk\tRemoveTempFiles: GetTempFile failed with error=0x%08X",
                    static_cast<uint32_t>(error.error));
    services::TraceSystemError(obj, services::kTraceError, "RemoveTempFiles",
                               "the temporary directory", error);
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
  platform::ForEachMatch(
      dir, kTempPattern,
      [s = &sweep](const char* name) {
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
        platform::SystemError deleting;  // a delete that succeeds reports 0
        platform::DeleteFile(path, &deleting);
        services::Trace(s->obj, services::kTraceDetail,
                        "velk\tRemoveTempFiles: DeleteFile %s err=%08X", path,
                        static_cast<uint32_t>(deleting.error));
        if (deleting.error != 0)
          services::TraceSystemError(s->obj, services::kTraceDetail, "RemoveTempFiles", path,
                                     deleting);
      },
      nullptr);
  return errOK;
}

}  // namespace velk
