#include "persist/save.h"

#include <algorithm>
#include <cstring>

#include "format/checksum.h"
#include "format/stored_clusters.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/guard.h"
#include "platform/section.h"
#include "services/host_services.h"
#include "services/trace.h"
#include "store/database.h"
#include "store/eviction.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using services::kTraceError;
using services::Trace;

// What Save's buffer holds at the most, unless one cluster is larger: a
// piece the file system takes at full speed, small enough to stay in the
// cache between packing and writing.
constexpr uint32_t kSaveBatchBytes = 256 * 1024;

tERROR WriteFailed(hOBJECT obj, const SaveState* state, const platform::SystemError& error) {
  Trace(obj, kTraceError, "velk\tSave: WriteFile failed with error=0x%08X",
        static_cast<uint32_t>(error.error));
  services::TraceSystemError(obj, kTraceError, "Save", state->tmp_path, error);
  return errGENERIC_FAILURE;
}

tERROR ChecksumFailed(hOBJECT obj, ChecksumStep failed) {
  if (failed == ChecksumStep::kFinalize) Trace(obj, kTraceError, "velk\tSave: CheckSum failed");
  return errGENERIC_FAILURE;
}

// The buffer the clusters are packed into: about kSaveBatchBytes of whole
// clusters, or, from a heap that cannot give that much, one cluster's worth,
// which is all Save needs. 0 when not even that can be had.
uint32_t AllocateBuffer(hOBJECT obj, const DatabaseHeader* h, void** out) {
  const uint32_t cluster = std::max<uint32_t>(h->ClusterSize, kClusterHeaderSize);
  const uint32_t batch = std::max<uint32_t>(1, kSaveBatchBytes / cluster) * cluster;
  for (const uint32_t size : {batch, cluster}) {
    if (services::AllocateMemory(obj, out, size) >= 0 && *out != nullptr) return size;
    *out = nullptr;
    if (size == cluster) break;
  }
  return 0;
}

// Writes every cluster's stored form after the header, through `buffer`,
// resetting every HitCount on the way (no file and no checksum holds it).
// With `stream`, the records are hashed as they are packed, while still in
// the cache. The image is read at its clusters only.
tERROR WriteClusters(hOBJECT obj, SaveState* state, uint32_t buffer_size,
                     StoredClusterWriter* writer, ChecksumStream* stream) {
  DatabaseHeader* h = Data(obj)->pHeader;
  auto* buffer = static_cast<uint8_t*>(state->buffer);
  uint64_t at = sizeof(DatabaseHeader);
  uint32_t filled = 0;
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    uint8_t* cluster = ClusterAt(h, i);
    if (i + 1 < h->ClusterCount) PrefetchBytes(ClusterAt(h, i + 1), h->ClusterSize);
    // Checked before; read again, and never trusted past the buffer.
    const uint32_t count = std::min(RecordsInCluster(cluster), h->RecordsPerCluster);
    if (buffer_size - filled < writer->SizeOf(count)) {
      uint32_t written = 0;
      platform::SystemError error;
      if (platform::WriteFileAt(state->fd, buffer, filled, at, &written, &error) < 0)
        return WriteFailed(obj, state, error);
      at += filled;
      filled = 0;
    }
    uint8_t* form = buffer + filled;
    filled += writer->Pack(cluster, count, form);
    if (stream != nullptr)
      AddStoredRecords(stream, form + kClusterHeaderSize, count * StoredRecordSize(h->RecordSize));
    // A count already 0 is not written: its line stays clean, and is not
    // written back to memory for nothing.
    for (uint32_t j = 0; j < count; ++j) {
      uint8_t* record = RecordAt(h, cluster, j);
      if (GetHitCount(h, record) != 0) SetHitCount(h, record, 0);
    }
  }
  uint32_t written = 0;
  platform::SystemError error;
  if (filled != 0 && platform::WriteFileAt(state->fd, buffer, filled, at, &written, &error) < 0)
    return WriteFailed(obj, state, error);
  return 0;
}

}  // namespace

tERROR SaveBody(hOBJECT obj, const char* path, tERROR start, SaveState* state) {
  DatabaseData* d = Data(obj);
  platform::RequireNonNull(path);
  DatabaseHeader* h = d->pHeader;
  if (ClustersInView(d, h) < h->ClusterCount) {
    Trace(obj, kTraceError, "velk\tSave: %u clusters claimed, %u in the view of %u bytes",
          h->ClusterCount, ClustersInView(d, h), d->MappedSize);
    return errGENERIC_FAILURE;
  }
  const uint32_t flags = ReadProperty(d->Flags);
  if ((flags & DBF_COMPACT_ON_SAVE) != 0) CompactDatabase(obj);
  platform::SystemError error;
  if (platform::FlushView(d->pMappingView, d->MappedSize, &error) < 0) {
    Trace(obj, kTraceError, "velk\tSave: FlushViewOfFile failed with error=0x%08X",
          static_cast<uint32_t>(error.error));
    services::TraceSystemError(obj, kTraceError, "Save", d->szTempFile, error);
    return errGENERIC_FAILURE;
  }
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    const uint32_t count = RecordsInCluster(ClusterAt(h, i));
    if (count > h->RecordsPerCluster) {
      Trace(obj, kTraceError, "velk\tSave: Cluster %d contain %d records? (RecordsPerCluster=%d)",
            i, count, h->RecordsPerCluster);
      return errGENERIC_FAILURE;
    }
  }
  // Up to here the image is only read: a Save that cannot make its file
  // has changed nothing.
  if (platform::CreateReplacement(path, &state->fd, state->tmp_path, sizeof state->tmp_path,
                                  state->final_path, sizeof state->final_path, &error) < 0) {
    Trace(obj, kTraceError, "velk\tSave: CreateFile failed with error=0x%08X",
          static_cast<uint32_t>(error.error));
    Trace(obj, kTraceError, "velk\tSave: cannot replace %s: %s", path,
          platform::ErrorName(error.error));
    services::TraceSystemError(obj, kTraceError, "Save", path, error);
    return errGENERIC_FAILURE;
  }
  state->replacement_exists = true;
  h->FileFlags = flags;
  std::memset(h->CheckSum, 0, sizeof h->CheckSum);
  const uint32_t buffer_size = AllocateBuffer(obj, h, &state->buffer);
  if (buffer_size == 0) return errOUT_OF_MEMORY;

  // The scrambler's key is the digest's first word: scrambled, the records
  // are hashed in a pass of their own first, and packed again, scrambled,
  // to be written. Plain, one pass packs, hashes and writes.
  const bool checksum = (flags & DBF_CHECKSUM) != 0;
  const bool scramble = (flags & DBF_SCRAMBLE) != 0;
  if (checksum && scramble) {
    uint8_t digest[16];
    const ChecksumStep failed = ComputeChecksum(h, digest);
    if (failed != ChecksumStep::kNone) return ChecksumFailed(obj, failed);
    std::memcpy(h->CheckSum, digest, sizeof digest);
  }
  StoredClusterWriter writer(*h, scramble, Load32(h->CheckSum));
  ChecksumStream stream;
  const bool hash_while_writing = checksum && !scramble;
  if (hash_while_writing) BeginChecksum(&stream, *h);
  const tERROR written =
      WriteClusters(obj, state, buffer_size, &writer, hash_while_writing ? &stream : nullptr);
  if (written < 0) return written;
  if (hash_while_writing) {
    uint8_t digest[16];
    const ChecksumStep failed = FinishChecksum(&stream, digest);
    if (failed != ChecksumStep::kNone) return ChecksumFailed(obj, failed);
    std::memcpy(h->CheckSum, digest, sizeof digest);
  }
  if (scramble) d->ScrambleKey = writer.key();
  // The header, never scrambled, last: it carries the digest.
  uint32_t count = 0;
  if (platform::WriteFileAt(state->fd, h, sizeof(DatabaseHeader), 0, &count, &error) < 0)
    return WriteFailed(obj, state, error);

  // Only a complete, durable file replaces the previous one.
  if (platform::SyncFile(state->fd, &error) < 0) return WriteFailed(obj, state, error);
  platform::CloseFile(state->fd);
  state->fd = -1;
  if (platform::CommitReplacement(state->tmp_path, state->final_path, &error) < 0) {
    Trace(obj, kTraceError, "velk\tSave: MoveFile failed with error=0x%08X",
          static_cast<uint32_t>(error.error));
    services::TraceSystemError(obj, kTraceError, "Save", state->final_path, error);
    return errGENERIC_FAILURE;
  }
  state->replacement_exists = false;
  return start;
}

void FinishSave(hOBJECT obj, SaveState* state) {
  if (state->buffer != nullptr) services::FreeMemory(obj, state->buffer);
  state->buffer = nullptr;
  if (state->fd >= 0) platform::CloseFile(state->fd);
  state->fd = -1;
  if (state->replacement_exists) platform::DeleteFile(state->tmp_path, nullptr);
  state->replacement_exists = false;
}

}  // namespace velk
