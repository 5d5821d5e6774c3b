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

// What is left to hash when the hasher tells Save to stand by for the digest.
constexpr uint64_t kNearEnd = 128 * 1024;

// What is written at the least at a time while scrambling goes on.
constexpr uint32_t kWritePiece = 128 * 1024;

// The key after `clusters` packed clusters at `at` from `key`, changing none.
uint32_t KeyAfter(const uint8_t* at, uint32_t clusters, uint32_t stored, uint32_t key) {
  for (uint32_t i = 0; i < clusters; ++i) {
    const uint32_t count = Load32(at);
    key = NextScrambleKey(key, at, kClusterHeaderSize);
    at += kClusterHeaderSize;
    for (uint32_t j = 0; j < count; ++j, at += stored) key = NextScrambleKey(key, at, stored);
  }
  return key;
}

// Scrambles `clusters` packed clusters at `bytes` in place from *key, and
// writes them to `fd` at `file_at` piece by piece as they are scrambled;
// *key becomes the key after them. False (LastError()) when a write fails.
bool ScrambleAndWrite(int fd, uint8_t* bytes, uint32_t clusters, uint32_t stored, uint64_t file_at,
                      uint32_t* key) {
  uint32_t k = *key;
  uint32_t at = 0;
  uint32_t written = 0;
  for (uint32_t i = 0; i < clusters; ++i) {
    const uint32_t count = Load32(bytes + at);
    k = ScrambleInto(bytes + at, bytes + at, kClusterHeaderSize, k);
    at += kClusterHeaderSize;
    k = ScrambleRecordsInto(bytes + at, bytes + at, count, stored, stored, k);
    at += count * stored;
    if (at - written >= kWritePiece || i + 1 == clusters) {
      uint32_t got = 0;
      if (!platform::WriteFileAt(fd, bytes + written, at - written, file_at + written, &got))
        return false;
      written = at;
    }
  }
  *key = k;
  return true;
}

// The hasher: hashes each packed cluster's records once Save has packed it;
// all packed, finishes the digest and, scrambling, scrambles and writes the
// clusters from the split on.
void HashPacked(void* argument) {
  auto* s = static_cast<SaveStaging*>(argument);
  const uint32_t stored = StoredRecordSize(s->header.RecordSize);
  const uint32_t clusters = s->header.ClusterCount;
  BeginChecksum(&s->stream, s->header);
  const uint8_t* at = nullptr;
  uint32_t hashed = 0;
  bool near = false;
  for (uint32_t seen = 0;;) {
    seen = s->packed.Await(seen);
    if (at == nullptr) at = s->bytes;
    for (; hashed < seen / 2; ++hashed) {
      const uint32_t count = Load32(at);
      at += kClusterHeaderSize;
      AddStoredRecords(&s->stream, at, count * stored);
      at += count * stored;
      if (!near && uint64_t{clusters - hashed} * s->header.ClusterSize <= kNearEnd) {
        near = true;
        s->hashed.Publish(1);
      }
    }
    if (seen % 2 != 0) break;
  }
  // Short of the last cluster, Save gave up and asks nothing more.
  if (hashed != clusters) return;
  s->failed = FinishChecksum(&s->stream, s->digest);
  if (s->failed != ChecksumStep::kNone || !s->scramble) {
    s->hashed.Publish(3);
    return;
  }
  // The key at the split is taken before Save scrambles what leads to it.
  uint32_t key = KeyAfter(s->bytes, s->split, stored, Load32(s->digest));
  s->hashed.Publish(2);
  if (!ScrambleAndWrite(s->fd, s->bytes + s->split_at, clusters - s->split, stored, s->file_at,
                        &key)) {
    s->write_failed = true;
    s->write_error = platform::LastError();
  }
  s->end_key = key;
  s->hashed.Publish(3);
}

// Save with a checksum and heap for the whole file: packs the clusters into
// it (every HitCount starting again on the way) while the hasher hashes
// them. Plain, the data is written meanwhile; scrambled, Save and the
// hasher each scramble a half in place once the digest is known, and write
// it piece by piece.
tERROR SaveStaged(hOBJECT obj, SaveState* state, uint32_t size) {
  DatabaseData* d = Data(obj);
  DatabaseHeader* h = d->pHeader;
  const uint32_t stored = h->RecordSize - 4;
  const bool scramble = (h->FileFlags & DBF_SCRAMBLE) != 0;
  SaveStaging& s = state->staging;
  auto* out = static_cast<uint8_t*>(state->staged);
  s.bytes = out;
  s.split = h->ClusterCount;
  s.split_at = size;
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
    if (s.split == h->ClusterCount && filled >= size / 2) {
      s.split = i;
      s.split_at = filled;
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
  s.scramble = scramble;
  s.fd = state->fd;
  s.file_at = sizeof(DatabaseHeader) + uint64_t{s.split_at};
  s.packed.Publish(2 * h->ClusterCount + 1);
  // Plain data does not wait for the digest: it is written while hashed.
  bool data_written = true;
  uint32_t data_error = 0;
  if (!scramble) {
    uint32_t got = 0;
    data_written = platform::WriteFileAt(state->fd, out, filled, sizeof(DatabaseHeader), &got);
    data_error = platform::LastError();
  }
  if (state->hasher == nullptr) HashPacked(&s);
  // What is left after the digest is short: Save stands by for it awake.
  uint32_t stage = s.hashed.Await(0);
  while (stage < 2) stage = s.hashed.Spin(stage);
  if (s.failed == ChecksumStep::kFinalize) {
    Trace(obj, kTraceError, "velk\tSave: CheckSum failed");
    return errGENERIC_FAILURE;
  }
  if (s.failed != ChecksumStep::kNone) return errGENERIC_FAILURE;
  std::memcpy(h->CheckSum, s.digest, sizeof s.digest);
  platform::FinishPreallocation(state->preallocation);
  state->preallocation = nullptr;

  uint32_t written = 0;
  if (!platform::WriteFileAt(state->fd, h, sizeof(DatabaseHeader), 0, &written))
    return WriteFailed(obj);
  if (!data_written) {
    platform::SetLastError(data_error);
    return WriteFailed(obj);
  }
  if (scramble) {
    // The copy is private: no other process sees it scrambled.
    uint32_t key = Load32(h->CheckSum);
    data_written = ScrambleAndWrite(state->fd, out, s.split, stored, sizeof(DatabaseHeader), &key);
    data_error = platform::LastError();
  }
  while (stage < 3) stage = s.hashed.Spin(stage);
  platform::JoinHelper(state->hasher);
  state->hasher = nullptr;
  if (!data_written || s.write_failed) {
    platform::SetLastError(data_written ? s.write_error : data_error);
    return WriteFailed(obj);
  }
  if (scramble) d->ScrambleKey = s.end_key;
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
  // The hasher starts at once, with the header page as the file will hold
  // it: it is ready when the first clusters are packed.
  if ((flags & DBF_CHECKSUM) != 0) {
    SaveStaging& s = state->staging;
    s.header = *image;
    s.header.FileFlags = flags;
    std::memset(s.header.CheckSum, 0, sizeof s.header.CheckSum);
    // Without a thread, the data is hashed by Save once packed.
    platform::StartHelper(HashPacked, &s, &state->hasher);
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
    // The hasher ends with nothing packed: the image is hashed here.
    if (state->hasher != nullptr) state->staging.packed.Publish(1);
    platform::JoinHelper(state->hasher);
    state->hasher = nullptr;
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
  // it end whatever it hashed. It writes through the descriptor, closed
  // below.
  if (state->hasher != nullptr) state->staging.packed.Publish(1);
  platform::JoinHelper(state->hasher);
  state->hasher = nullptr;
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
