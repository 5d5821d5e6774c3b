#include "persist/save.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "format/checksum.h"
#include "format/scramble.h"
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

// Only a complete, durable file replaces the previous one.
tERROR Commit(hOBJECT obj, SaveState* state, tERROR result) {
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

// Clusters packed between two raises of the hasher's count.
constexpr uint32_t kPackedStep = 16;

// The hasher: hashes each packed cluster's records once Save has packed it.
void HashPacked(void* argument) {
  auto* s = static_cast<SaveStaging*>(argument);
  const uint32_t stored = StoredRecordSize(s->header.RecordSize);
  BeginChecksum(&s->stream, s->header);
  const uint8_t* at = s->bytes;
  uint32_t hashed = 0;
  for (uint32_t seen = 0;;) {
    seen = s->packed.Await(seen);
    for (; hashed < seen / 2; ++hashed) {
      const uint32_t count = Load32(at);
      at += kClusterHeaderSize;
      AddStoredRecords(&s->stream, at, count * stored);
      at += count * stored;
    }
    if (seen % 2 != 0) return;
  }
}

// What the writer writes at the least at a time, and the data it takes
// over from: below that, starting a thread costs more than it saves.
constexpr uint32_t kWritePiece = 128 * 1024;
constexpr uint32_t kWriterFrom = 16 * kWritePiece;

// The writer: writes the staged data as far as it is scrambled, until all
// is, or a write fails.
void WriteScrambledPieces(void* argument) {
  auto* s = static_cast<SaveStaging*>(argument);
  for (uint32_t seen = 0;;) {
    seen = s->scrambled.Await(seen);
    const uint32_t ready = s->ready.load(std::memory_order_acquire);
    if (ready > s->written) {
      uint32_t got = 0;
      const bool wrote =
          platform::WriteFile(s->fd, s->bytes + s->written, ready - s->written, &got);
      s->written += got;
      if (!wrote || s->written != ready) {
        s->write_failed = !wrote;
        s->write_error = platform::LastError();
        return;
      }
    }
    if (seen % 2 != 0) return;
  }
}

// Save with a checksum and heap for the whole file: packs the clusters into
// it (every HitCount starting again on the way) while the hasher hashes
// them, then scrambles it in place when asked and writes it at once.
tERROR SaveStaged(hOBJECT obj, SaveState* state, uint32_t size) {
  DatabaseData* d = Data(obj);
  DatabaseHeader* h = d->pHeader;
  const uint32_t stored = h->RecordSize - 4;
  SaveStaging& s = state->staging;
  s.header = *h;
  s.bytes = static_cast<const uint8_t*>(state->staged);
  // Without a thread, the data is hashed here once packed.
  const bool beside = platform::StartHelper(HashPacked, &s, &state->hasher);
  auto* out = static_cast<uint8_t*>(state->staged);
  uint32_t filled = 0;
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    uint8_t* cluster = ClusterAt(h, i);
    const uint32_t count = std::min(RecordsInCluster(cluster), h->RecordsPerCluster);
    // Counted above; read again, and never trusted past the buffer.
    if (size - filled < kClusterHeaderSize + uint64_t{count} * stored) {
      s.packed.Publish(2 * i + 1);
      Trace(obj, kTraceError, "velk\tSave: Cluster %d contain %d records? (RecordsPerCluster=%d)",
            i, count, h->RecordsPerCluster);
      return errGENERIC_FAILURE;
    }
    uint8_t* form = out + filled;
    Store32(form, count);
    for (uint32_t j = 0; j < count; ++j) {
      uint8_t* record = RecordAt(h, cluster, j);
      std::memcpy(form + kClusterHeaderSize + j * stored, record, stored);
      SetHitCount(h, record, 0);
    }
    filled += kClusterHeaderSize + count * stored;
    if ((i + 1) % kPackedStep == 0) s.packed.Publish(2 * (i + 1));
  }
  s.packed.Publish(2 * h->ClusterCount + 1);
  if (!beside) HashPacked(&s);
  platform::JoinHelper(state->hasher);
  state->hasher = nullptr;
  uint8_t digest[16];
  const ChecksumStep failed = FinishChecksum(&s.stream, digest);
  if (failed == ChecksumStep::kFinalize) {
    Trace(obj, kTraceError, "velk\tSave: CheckSum failed");
    return errGENERIC_FAILURE;
  }
  if (failed != ChecksumStep::kNone) return errGENERIC_FAILURE;
  std::memcpy(h->CheckSum, digest, sizeof digest);
  platform::FinishPreallocation(state->preallocation);
  state->preallocation = nullptr;

  uint32_t written = 0;
  if (!platform::WriteFile(state->fd, h, sizeof(DatabaseHeader), &written) ||
      written != sizeof(DatabaseHeader))
    return WriteFailed(obj);
  if ((h->FileFlags & DBF_SCRAMBLE) == 0) {
    written = 0;
    platform::WriteFile(state->fd, out, filled, &written);
    if (written != filled) return WriteFailed(obj);
    return 0;
  }
  // The copy is private: no other process sees it scrambled. The writer
  // writes each piece while the next is scrambled.
  s.fd = state->fd;
  const bool beside_writes =
      filled >= kWriterFrom && platform::StartHelper(WriteScrambledPieces, &s, &state->writer);
  uint32_t key = Load32(h->CheckSum);
  uint32_t at = 0;
  uint32_t published = 0;
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    const uint32_t count = Load32(out + at);
    key = ScrambleInto(out + at, out + at, kClusterHeaderSize, key);
    at += kClusterHeaderSize;
    key = ScrambleRecordsInto(out + at, out + at, count, stored, stored, key);
    at += count * stored;
    if (at - published >= kWritePiece) {
      published = at;
      s.ready.store(at, std::memory_order_release);
      s.scrambled.Publish(2 * (i + 1));
    }
  }
  d->ScrambleKey = key;
  s.ready.store(at, std::memory_order_release);
  s.scrambled.Publish(2 * h->ClusterCount + 1);
  if (!beside_writes) WriteScrambledPieces(&s);
  platform::JoinHelper(state->writer);
  state->writer = nullptr;
  if (s.written != filled) {
    if (s.write_failed) platform::SetLastError(s.write_error);
    return WriteFailed(obj);
  }
  return 0;
}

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
    // With heap for the whole file, it is packed there and hashed by a
    // helper meanwhile; else hashed here from the image, and written below.
    const uint64_t data_size = file_size - sizeof(DatabaseHeader);
    if (data_size <= UINT32_MAX &&
        services::AllocateMemory(obj, &state->staged, static_cast<uint32_t>(data_size)) < 0)
      state->staged = nullptr;
    if (state->staged != nullptr) {
      const tERROR staged = SaveStaged(obj, state, static_cast<uint32_t>(data_size));
      if (staged < 0) return staged;
      return Commit(obj, state, result);
    }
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
  return Commit(obj, state, result);
}

void FinishSave(hOBJECT obj, SaveState* state) {
  platform::FinishPreallocation(state->preallocation);
  state->preallocation = nullptr;
  // The hasher waits for a count that only Save raises: the last raise lets
  // it end whatever it hashed.
  if (state->hasher != nullptr) state->staging.packed.Publish(1);
  platform::JoinHelper(state->hasher);
  state->hasher = nullptr;
  if (state->writer != nullptr) state->staging.scrambled.Publish(1);
  platform::JoinHelper(state->writer);
  state->writer = nullptr;
  if (state->staged != nullptr) services::FreeMemory(obj, state->staged);
  state->staged = nullptr;
  if (state->buffer != nullptr) services::FreeMemory(obj, state->buffer);
  state->buffer = nullptr;
  if (state->fd >= 0) platform::CloseFile(state->fd);
  state->fd = -1;
  if (state->replacement_exists) platform::DeleteFile(state->tmp_path);
  state->replacement_exists = false;
}

}  // namespace velk
