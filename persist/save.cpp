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

// Only a complete, durable file replaces the previous one: makes the
// replacement durable, closes it and renames it over the target. *synced
// false: the sync failed and the file is still open; *moved false: the
// rename failed. The error number is the failed step's. `replaced`, when
// given, holds the file the rename replaces (-1: none), so that the rename
// does not free its space: closing the hold does, where that is out of
// Save's way.
void SyncAndRename(int fd, const char* tmp_path, const char* final_path, bool* synced, bool* moved,
                   int* replaced) {
  *synced = platform::SyncFile(fd);
  *moved = false;
  if (!*synced) return;
  platform::CloseFile(fd);
  if (replaced != nullptr) *replaced = platform::HoldFile(final_path);
  *moved = platform::CommitReplacement(tmp_path, final_path);
}

// What SyncAndRename came to, traced; the error number is its own.
tERROR Committed(hOBJECT obj, SaveState* state, tERROR result, bool synced, bool moved) {
  if (!synced) return WriteFailed(obj);
  state->fd = -1;
  if (!moved) {
    Trace(obj, kTraceError, "velk\tSave: MoveFile failed with error=0x%08X", platform::LastError());
    return errGENERIC_FAILURE;
  }
  state->replacement_exists = false;
  return result;
}

tERROR Commit(hOBJECT obj, SaveState* state, tERROR result) {
  bool synced = false;
  bool moved = false;
  SyncAndRename(state->fd, state->tmp_path, state->final_path, &synced, &moved, nullptr);
  return Committed(obj, state, result, synced, moved);
}

// Clusters packed between two raises of the hasher's count.
constexpr uint32_t kPackedStep = 16;

// What is left to hash when the hasher tells Save to stand by for the digest.
// A thread that waits awake slows the others down a little: not too early.
constexpr uint64_t kNearEnd = 96 * 1024;

// What is written at the least at a time while scrambling goes on.
constexpr uint32_t kWritePiece = 128 * 1024;

// The data from which the hasher commits the file while its heap is freed:
// below, freeing costs less than handing the commit over.
constexpr uint32_t kCommitBesideFrom = 2 * 1024 * 1024;

// Hashes the records of `clusters` packed clusters at `at`; returns the end.
const uint8_t* HashClusters(ChecksumStream* stream, const uint8_t* at, uint32_t clusters,
                            uint32_t stored) {
  for (uint32_t i = 0; i < clusters; ++i) {
    const uint32_t count = Load32(at);
    at += kClusterHeaderSize;
    AddStoredRecords(stream, at, count * stored);
    at += count * stored;
  }
  return at;
}

// The hasher: takes the stream over from Save, hashes each packed cluster's
// records once Save has packed it; all packed, finishes the digest and,
// scrambling, scrambles the data in place piece by piece.
void HashPacked(void* argument) {
  auto* s = static_cast<SaveStaging*>(argument);
  const uint32_t stored = StoredRecordSize(s->header.RecordSize);
  const uint32_t clusters = s->header.ClusterCount;
  s->up.store(true, std::memory_order_release);
  // Due at Save's next raise of `packed`.
  const uint32_t handed = s->handoff.Spin(0);
  uint32_t hashed = handed - 1;
  const uint8_t* at = nullptr;
  bool near = false;
  for (uint32_t seen = 0;;) {
    seen = s->packed.Await(seen);
    if (at == nullptr) at = s->bytes + s->handed_at;
    for (; hashed < seen / 2; ++hashed) {
      at = HashClusters(&s->stream, at, 1, stored);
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
  s->hashed.Publish(2);
  if (s->failed == ChecksumStep::kNone && s->scramble) {
    // The data is at hand here, just hashed: it is scrambled here, and Save
    // writes each piece meanwhile.
    uint32_t key = Load32(s->digest);
    uint32_t done = 0;
    uint32_t published = 0;
    for (uint32_t i = 0; i < clusters; ++i) {
      uint8_t* cluster = s->bytes + done;
      const uint32_t count = Load32(cluster);
      key = ScrambleInto(cluster, cluster, kClusterHeaderSize, key);
      key = ScrambleRecordsInto(cluster + kClusterHeaderSize, cluster + kClusterHeaderSize, count,
                                stored, stored, key);
      done += kClusterHeaderSize + count * stored;
      if (done - published >= kWritePiece) {
        published = done;
        s->scrambled.Publish(done);
      }
    }
    s->end_key = key;
    s->scrambled.Publish(done);
  }
  s->hashed.Publish(3);
  if (!s->commits && !s->releases) return;
  // A large file's commit is due once Save has written the rest: no need to
  // wait awake, and slow Save's writes down. A small one's hold is due
  // within a write and a rename, and Save waits for it to be taken.
  const uint32_t order = s->commits ? s->commit.Await(0) : s->commit.Spin(0);
  int replaced = -1;
  if (order == 1) {
    SyncAndRename(s->fd, s->tmp_path, s->final_path, &s->synced, &s->moved, &replaced);
    s->commit_error = platform::LastError();
    s->hashed.Publish(4);
  } else if (order == 3) {
    replaced = s->replaced;
    s->hashed.Publish(5);
  }
  // Save has gone on, and may have returned: nothing of it is touched now.
  // The replaced file's space is freed here.
  platform::CloseFile(replaced);
}

// The hasher waits for counts that only Save raises: these last raises let
// it end whatever it hashed, and it is waited for. It writes through the
// descriptor: it ends before that is closed.
void EndHasher(SaveState* state) {
  if (state->hasher != nullptr) {
    state->staging.handoff.Publish(1);
    state->staging.packed.Publish(1);
    state->staging.commit.Publish(2);
  }
  platform::JoinHelper(state->hasher);
  state->hasher = nullptr;
}

// Save with a checksum and heap for the whole file, before the replacement
// exists: packs the clusters into that heap while the hasher hashes them.
// The image is only read: a Save that cannot make its file changes nothing.
// *filled: the bytes packed.
tERROR PackStaged(hOBJECT obj, SaveState* state, uint32_t size, uint32_t* filled_out) {
  DatabaseData* d = Data(obj);
  DatabaseHeader* h = d->pHeader;
  const uint32_t stored = h->RecordSize - 4;
  SaveStaging& s = state->staging;
  auto* out = static_cast<uint8_t*>(state->staged);
  s.bytes = out;
  BeginChecksum(&s.stream, s.header);
  // Until the hasher runs, Save hashes each cluster it packs.
  uint32_t hashed = 0;
  bool handed = false;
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
    }
    filled += kClusterHeaderSize + count * stored;
    if (!handed) {
      HashClusters(&s.stream, out + s.handed_at, 1, stored);
      hashed = i + 1;
      s.handed_at = filled;
      if (s.up.load(std::memory_order_acquire)) {
        handed = true;
        s.handoff.Publish(hashed + 1);
        s.packed.Publish(2 * (i + 1));
      }
    } else if ((i + 1) % kPackedStep == 0) {
      s.packed.Publish(2 * (i + 1));
    }
  }
  if (!handed) {
    HashClusters(&s.stream, out + s.handed_at, h->ClusterCount - hashed, stored);
    s.handed_at = filled;
    s.handoff.Publish(h->ClusterCount + 1);
  }
  s.scramble = (s.header.FileFlags & DBF_SCRAMBLE) != 0;
  s.commits = state->hasher != nullptr && filled >= kCommitBesideFrom;
  s.releases = state->hasher != nullptr && !s.commits;
  // The descriptor is the hasher's only once `commit` says so.
  s.tmp_path = state->tmp_path;
  s.final_path = state->final_path;
  s.packed.Publish(2 * h->ClusterCount + 1);
  *filled_out = filled;
  return 0;
}

// The rest of a staged Save, the replacement made: while the rest is hashed,
// the file's space is reserved, every HitCount starts again, and plain data
// is written, which does not wait for the digest; scrambled, the hasher
// scrambles the data once it has the digest, and Save writes each piece as
// soon as it is.
tERROR WriteStaged(hOBJECT obj, SaveState* state, uint32_t filled) {
  DatabaseData* d = Data(obj);
  DatabaseHeader* h = d->pHeader;
  SaveStaging& s = state->staging;
  const bool scramble = s.scramble;
  const uint8_t* out = s.bytes;
  s.fd = state->fd;
  platform::ReserveSpace(state->fd, sizeof(DatabaseHeader) + uint64_t{filled});
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    uint8_t* cluster = ClusterAt(h, i);
    const uint32_t count = std::min(RecordsInCluster(cluster), h->RecordsPerCluster);
    for (uint32_t j = 0; j < count; ++j) SetHitCount(h, RecordAt(h, cluster, j), 0);
  }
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

  uint32_t written = 0;
  if (!platform::WriteFileAt(state->fd, h, sizeof(DatabaseHeader), 0, &written))
    return WriteFailed(obj);
  if (!data_written) {
    platform::SetLastError(data_error);
    return WriteFailed(obj);
  }
  // The copy is private: no other process sees it scrambled.
  for (uint32_t ready = 0; scramble && written - sizeof(DatabaseHeader) < filled;) {
    ready = s.scrambled.Spin(ready);
    const uint32_t from = written - sizeof(DatabaseHeader);
    uint32_t got = 0;
    if (!platform::WriteFileAt(state->fd, out + from, ready - from, written, &got))
      return WriteFailed(obj);
    written += got;
  }
  while (stage < 3) stage = s.hashed.Spin(stage);
  if (scramble) d->ScrambleKey = s.end_key;
  return 0;
}

// Waits until the hasher has raised `hashed` to `stage`, having taken what
// it was handed, then lets it finish on its own.
void LetHasherGo(SaveState* state, uint32_t stage) {
  for (uint32_t at = 3; at < stage;) at = state->staging.hashed.Spin(at);
  platform::ReleaseHelper(state->hasher);
  state->hasher = nullptr;
}

// After WriteStaged: for a large file the hasher makes it durable and
// renames it while the data's heap is freed, which takes about as long; a
// small one is committed here. Either way the hasher is let go holding the
// replaced file, whose space it frees after Save has returned: that takes
// longer than all of Save after the digest.
tERROR CommitStaged(hOBJECT obj, SaveState* state, tERROR result) {
  SaveStaging& s = state->staging;
  if (s.commits) {
    s.commit.Publish(1);
    services::FreeMemory(obj, state->staged);
    state->staged = nullptr;
    LetHasherGo(state, 4);
    platform::SetLastError(s.commit_error);
    return Committed(obj, state, result, s.synced, s.moved);
  }
  if (!s.releases) return Commit(obj, state, result);
  bool synced = false;
  bool moved = false;
  SyncAndRename(state->fd, state->tmp_path, state->final_path, &synced, &moved, &s.replaced);
  const uint32_t error = platform::LastError();
  s.commit.Publish(3);
  LetHasherGo(state, 5);
  platform::SetLastError(error);
  return Committed(obj, state, result, synced, moved);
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
  DatabaseHeader* h = d->pHeader;
  const uint32_t stored = h->RecordSize - 4;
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
  // With a checksum and heap for the whole file, it is packed there and
  // hashed by a helper from before the replacement is made; else hashed from
  // the image once it is, and written below.
  uint32_t packed = 0;
  if ((flags & DBF_CHECKSUM) != 0) {
    const uint64_t data_size = file_size - sizeof(DatabaseHeader);
    if (data_size <= UINT32_MAX &&
        services::AllocateMemory(obj, &state->staged, static_cast<uint32_t>(data_size)) < 0)
      state->staged = nullptr;
    if (state->staged != nullptr) {
      const tERROR staged = PackStaged(obj, state, static_cast<uint32_t>(data_size), &packed);
      if (staged < 0) return staged;
    }
  }
  if (!platform::CreateReplacement(path, &state->fd, state->tmp_path, sizeof state->tmp_path,
                                   state->final_path, sizeof state->final_path)) {
    Trace(obj, kTraceError, "velk\tSave: CreateFile failed with error=0x%08X",
          platform::LastError());
    return errGENERIC_FAILURE;
  }
  state->replacement_exists = true;
  h->FileFlags = flags;
  std::memset(h->CheckSum, 0, sizeof h->CheckSum);
  if ((flags & DBF_CHECKSUM) != 0) {
    if (state->staged != nullptr) {
      const tERROR staged = WriteStaged(obj, state, packed);
      if (staged < 0) return staged;
      return CommitStaged(obj, state, result);
    }
    // The image is hashed here, while the file's space is reserved.
    EndHasher(state);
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
  return Commit(obj, state, result);
}

void FinishSave(hOBJECT obj, SaveState* state) {
  platform::FinishPreallocation(state->preallocation);
  state->preallocation = nullptr;
  EndHasher(state);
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
