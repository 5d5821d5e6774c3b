#include "persist/save.h"

#include <algorithm>
#include <cstring>

#include "format/checksum.h"
#include "persist/scrambler.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/guard.h"
#include "platform/section.h"
#include "platform/system.h"
#include "services/host_services.h"
#include "services/trace.h"
#include "store/database.h"
#include "store/eviction.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using services::kTraceError;
using services::Trace;

// What Save's buffer holds at the most, unless one cluster is larger.
constexpr uint32_t kSaveBatchBytes = 64 * 1024;

tERROR WriteFailed(hOBJECT obj) {
  Trace(obj, kTraceError, "velk\tSave: WriteFile failed with error=0x%08X", platform::LastError());
  return errGENERIC_FAILURE;
}

// A fault in the scrambler leaves the region; Save cannot go on without it.
bool StillAttached(hOBJECT obj) { return Data(obj)->pHeader != nullptr; }

}  // namespace

tERROR SaveBody(hOBJECT obj, const char* path, tERROR start, SaveState* state) {
  DatabaseData* d = Data(obj);
  platform::RequireNonNull(path);
  const tERROR result = start;
  DatabaseHeader* image = d->pHeader;
  if (ClustersInView(d, image) < image->ClusterCount) {
    Trace(obj, kTraceError, "velk\tSave: %u clusters claimed, %u in the view of %u bytes",
          image->ClusterCount, ClustersInView(d, image), d->MappedSize);
    return errGENERIC_FAILURE;
  }
  const uint32_t flags = ReadProperty(d->Flags);
  if ((flags & DBF_COMPACT_ON_SAVE) != 0) CompactDatabase(obj);
  if (!platform::FlushView(d->pMappingView, d->MappedSize)) {
    Trace(obj, kTraceError, "velk\tSave: FlushViewOfFile failed with error=0x%08X",
          platform::LastError());
    return errGENERIC_FAILURE;
  }
  if (!platform::CreateReplacement(path, &state->fd, state->tmp_path, sizeof state->tmp_path,
                                   state->final_path, sizeof state->final_path)) {
    Trace(obj, kTraceError, "velk\tSave: CreateFile failed with error=0x%08X",
          platform::LastError());
    return errGENERIC_FAILURE;
  }
  state->replacement_exists = true;

  DatabaseHeader* h = d->pHeader;
  const uint32_t stored = h->RecordSize - 4;
  h->FileFlags = flags;
  uint64_t file_size = sizeof(DatabaseHeader);
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    uint8_t* cluster = ClusterAt(h, i);
    const uint32_t count = RecordsInCluster(cluster);
    if (count > h->RecordsPerCluster) {
      Trace(obj, kTraceError, "velk\tSave: Cluster %d contain %d records? (RecordsPerCluster=%d)",
            i, count, h->RecordsPerCluster);
      return errGENERIC_FAILURE;
    }
    file_size += kClusterHeaderSize + uint64_t{count} * stored;
  }
  std::memset(h->CheckSum, 0, sizeof h->CheckSum);
  if ((flags & DBF_CHECKSUM) != 0) {
    // The new file's space is reserved while the digest is computed: the
    // thread uses only the descriptor, never the image.
    platform::StartPreallocation(state->fd, file_size, &state->preallocation);
    uint8_t digest[16];
    const ChecksumStep failed = ComputeChecksum(h, digest);
    if (failed == ChecksumStep::kFinalize) {
      Trace(obj, kTraceError, "velk\tSave: CheckSum failed");
      return errGENERIC_FAILURE;
    }
    if (failed != ChecksumStep::kNone) return errGENERIC_FAILURE;
    std::memcpy(h->CheckSum, digest, sizeof digest);
    platform::FinishPreallocation(state->preallocation);
    state->preallocation = nullptr;
  }
  const bool scramble = (flags & DBF_SCRAMBLE) != 0;
  if (scramble) d->ScrambleKey = Load32(h->CheckSum);

  uint32_t written = 0;
  if (!platform::WriteFile(state->fd, h, sizeof(DatabaseHeader), &written) ||
      written != sizeof(DatabaseHeader))
    return WriteFailed(obj);
  // The buffer holds whole clusters, about 64 KiB of them: the file is
  // written in pieces the file system takes at full speed, not one small
  // write per cluster. A heap that cannot give that much still gives one
  // cluster's worth, which is all Save needs.
  const uint32_t clusters_per_buffer =
      h->ClusterSize == 0 ? 1 : std::max<uint32_t>(1, kSaveBatchBytes / h->ClusterSize);
  uint32_t buffer_size = clusters_per_buffer * h->ClusterSize;
  tERROR allocated = services::AllocateMemory(obj, &state->buffer, buffer_size);
  if ((allocated < 0 || state->buffer == nullptr) && buffer_size > h->ClusterSize) {
    buffer_size = h->ClusterSize;
    allocated = services::AllocateMemory(obj, &state->buffer, buffer_size);
  }
  if (allocated < 0 || state->buffer == nullptr) {
    state->buffer = nullptr;
    return errOUT_OF_MEMORY;
  }

  // A cluster's stored form (its count word, then each record without its
  // HitCount) is never longer than the cluster; the buffer is written when
  // the next one might not fit, and at the end.
  auto* buffer = static_cast<uint8_t*>(state->buffer);
  uint32_t filled = 0;
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    uint8_t* cluster = ClusterAt(h, i);
    // Checked above; read again, and never trusted past the buffer.
    const uint32_t count = std::min(RecordsInCluster(cluster), h->RecordsPerCluster);
    uint8_t* out = buffer + filled;
    if (scramble) {
      // Scrambled in the copy, not in the shared image: a process that dies
      // during the write must not leave scrambled bytes behind for the
      // others. The file gets the same bytes.
      CopyClusterScrambled(obj, out, cluster, count, h->RecordSize, stored);
      if (!StillAttached(obj)) return errGENERIC_FAILURE;
    } else {
      std::memcpy(out, cluster, kClusterHeaderSize);
      for (uint32_t j = 0; j < count; ++j)
        std::memcpy(out + kClusterHeaderSize + j * stored, RecordAt(h, cluster, j), stored);
    }
    // Every HitCount starts again, in the pass that has the records at hand
    // (no file and no checksum holds it).
    for (uint32_t j = 0; j < count; ++j) SetHitCount(h, RecordAt(h, cluster, j), 0);
    filled += kClusterHeaderSize + count * stored;
    const bool last = i + 1 == h->ClusterCount;
    if (last || buffer_size - filled < h->ClusterSize) {
      written = 0;
      platform::WriteFile(state->fd, buffer, filled, &written);
      if (written != filled) return WriteFailed(obj);
      filled = 0;
    }
  }
  services::FreeMemory(obj, state->buffer);
  state->buffer = nullptr;

  // Only a complete, durable file replaces the previous one.
  if (!platform::SyncFile(state->fd)) return WriteFailed(obj);
  platform::CloseFile(state->fd);
  state->fd = -1;
  if (!platform::CommitReplacement(state->tmp_path, state->final_path)) {
    Trace(obj, kTraceError, "velk\tSave: MoveFile failed with error=0x%08X", platform::LastError());
    return errGENERIC_FAILURE;
  }
  state->replacement_exists = false;
  return result;
}

void FinishSave(hOBJECT obj, SaveState* state) {
  platform::FinishPreallocation(state->preallocation);
  state->preallocation = nullptr;
  if (state->buffer != nullptr) services::FreeMemory(obj, state->buffer);
  state->buffer = nullptr;
  if (state->fd >= 0) platform::CloseFile(state->fd);
  state->fd = -1;
  if (state->replacement_exists) platform::DeleteFile(state->tmp_path);
  state->replacement_exists = false;
}

}  // namespace velk
