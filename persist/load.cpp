#include "persist/load.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "format/checker.h"
#include "format/checksum.h"
#include "format/layout.h"
#include "format/scramble.h"
#include "format/survey.h"
#include "persist/scrambler.h"
#include "platform/crash_point.h"
#include "platform/file.h"
#include "platform/guard.h"
#include "platform/system.h"
#include "region/mapping.h"
#include "services/host_services.h"
#include "services/trace.h"
#include "store/database.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using services::Addr;
using services::kTraceDetail;
using services::kTraceError;
using services::kTraceMilestone;
using services::Trace;

using ulong = unsigned long;

// Traces what the survey found wrong with the file's cluster data.
tERROR SurveyFailed(hOBJECT obj, const SurveyResult& r, uint32_t stored, uint32_t per_cluster) {
  switch (r.kind) {
    case SurveyResult::kSound:
      return 0;
    case SurveyResult::kShortCount:
      Trace(obj, kTraceError, "velk\tLoad: Inconsistent DB file at %lu, %lu < %lu",
            ulong{r.cluster}, ulong{r.left}, ulong{kClusterHeaderSize});
      break;
    case SurveyResult::kTooManyRecords:
      Trace(obj, kTraceError,
            "velk\tLoad: Inconsistent DB file: cluster %lu holds %lu records, more than %lu",
            ulong{r.cluster}, ulong{r.count}, ulong{per_cluster});
      break;
    case SurveyResult::kShortRecord:
      Trace(obj, kTraceError, "velk\tLoad: Inconsistent DB file at %lu:%lu, %lu < %lu",
            ulong{r.cluster}, ulong{r.record}, ulong{r.left}, ulong{stored});
      break;
    case SurveyResult::kWrongCluster:
      Trace(obj, kTraceError,
            "velk\tLoad: Inconsistent DB file: record %016I64X in cluster %lu belongs in %lu",
            r.key, ulong{r.cluster}, ulong{r.belongs});
      break;
    case SurveyResult::kOutOfOrder:
      Trace(obj, kTraceError,
            "velk\tLoad: Inconsistent DB file: record %016I64X of cluster %lu out of order", r.key,
            ulong{r.cluster});
      break;
  }
  return errGENERIC_FAILURE;
}

// The level-600 lines of a checksum check, one for each cluster and record.
void TraceChecking(hOBJECT obj, DatabaseHeader* h) {
  if (services::trace_internal::Dropped(kTraceDetail)) return;
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    uint8_t* cluster = ClusterAt(h, i);
    const uint32_t count = RecordsInCluster(cluster);
    Trace(obj, kTraceDetail, "velk\tLoad: checking Cluster %d %08I64X %d", i, Addr(cluster), count);
    for (uint32_t j = 0; j < count; ++j)
      Trace(obj, kTraceDetail, "velk\tLoad: checking Record %d %08I64X", j,
            Addr(RecordAt(h, cluster, j)));
  }
}

// Moves the surveyed cluster data from the end of the image into the
// clusters, front to back, restoring it and (with `checksum`) hashing its
// records on the way. The stored form of a cluster is shorter than the
// cluster, so with the data ending at DatabaseSize no move overtakes the
// bytes still to be read.
void Unpack(hOBJECT obj, uint8_t* source, bool scrambled, ChecksumStream* checksum) {
  DatabaseHeader* h = Data(obj)->pHeader;
  const uint32_t stored = h->RecordSize - 4;
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    uint8_t* cluster = ClusterAt(h, i);
    std::memmove(cluster, source, kClusterHeaderSize);
    source += kClusterHeaderSize;
    if (scrambled) UnscrambleAfterRead(obj, cluster, kClusterHeaderSize);
    const uint32_t count = std::min(RecordsInCluster(cluster), h->RecordsPerCluster);
    Trace(obj, kTraceDetail, "velk\tLoad: loading Cluster %d %08I64X %d", i, Addr(cluster),
          RecordsInCluster(cluster));
    // The cluster's records are restored where they were read, in one go,
    // and hashed there, back to back as the file has them, before any of
    // them moves: no move reaches a record still to be moved.
    if (scrambled) UnscrambleBlocksAfterRead(obj, source, count, stored);
    if (checksum != nullptr) AddStoredRecords(checksum, source, count * stored);
    for (uint32_t j = 0; j < count; ++j) {
      uint8_t* record = RecordAt(h, cluster, j);
      std::memmove(record, source, stored);
      source += stored;
      Trace(obj, kTraceDetail, "velk\tLoad: loading Record %d %08I64X", j, Addr(record));
      SetHitCount(h, record, 0);
    }
  }
}

// Compares the digest of the records Unpack hashed with the file's.
tERROR VerifyChecksum(hOBJECT obj, ChecksumStream* checksum) {
  DatabaseHeader* h = Data(obj)->pHeader;
  uint8_t kept[16];
  std::memcpy(kept, h->CheckSum, sizeof kept);
  std::memset(h->CheckSum, 0, sizeof h->CheckSum);
  uint8_t digest[16];
  TraceChecking(obj, h);
  const ChecksumStep failed = FinishChecksum(checksum, digest);
  if (failed == ChecksumStep::kFinalize) {
    Trace(obj, kTraceError, "velk\tLoad: CheckSum hash_api_md5.Finalize failed!");
    return errGENERIC_FAILURE;
  }
  if (failed != ChecksumStep::kNone) return errGENERIC_FAILURE;
  std::memcpy(h->CheckSum, digest, sizeof digest);
  for (int w = 0; w < 4; ++w) {
    if (Load32(kept + 4 * w) != Load32(digest + 4 * w)) {
      Trace(obj, kTraceError,
            "velk\tLoad: CheckSum not match was %08X%08X%08X%08X now %08X%08X%08X%08X",
            Load32(kept), Load32(kept + 4), Load32(kept + 8), Load32(kept + 12), Load32(digest),
            Load32(digest + 4), Load32(digest + 8), Load32(digest + 12));
      return errGENERIC_FAILURE;
    }
  }
  return 0;
}

// What the reader reads at a time: a cluster that is all in is restored
// while it is still in the cache, and the hasher starts early.
constexpr uint32_t kStageChunk = 128 * 1024;

// The reader: reads the cluster data into the staging buffer and restores
// every cluster that is all in and within the capacity, in place, raising
// the count for the hasher; then surveys the restored data (the survey of
// plain data finds what that of the scrambled data would). Touches nothing
// but the staging and the descriptor.
void ReadAndRestore(void* argument) {
  auto* s = static_cast<LoadStaging*>(argument);
  const uint32_t stored = StoredRecordSize(s->header.RecordSize);
  uint32_t key = s->key;
  uint32_t cluster = 0;
  uint32_t at = 0;  // where the next cluster's stored form starts
  s->read = true;
  while (s->got < s->size) {
    uint32_t got = 0;
    const uint32_t want = std::min(kStageChunk, s->size - s->got);
    s->read = platform::ReadFile(s->fd, s->bytes + s->got, want, &got);
    s->got += got;
    if (!s->read) s->read_error = platform::LastError();
    if (!s->read || got != want) break;
    const uint32_t before = cluster;
    while (cluster < s->header.ClusterCount && s->got - at >= kClusterHeaderSize) {
      uint8_t* form = s->bytes + at;
      uint32_t count = Load32(form);
      if (s->scrambled) count ^= key;
      if (count > s->header.RecordsPerCluster ||
          uint64_t{s->got} - at - kClusterHeaderSize < uint64_t{count} * stored)
        break;
      if (s->scrambled) {
        key = UnscrambleInPlace(form, kClusterHeaderSize, key);
        key = UnscrambleRecordsInPlace(form + kClusterHeaderSize, count, stored, key);
      }
      at += kClusterHeaderSize + count * stored;
      ++cluster;
    }
    if (cluster != before) s->restored.Publish(2 * cluster);
  }
  if (s->read && s->got == s->size) {
    // A cluster cut short or over the capacity is as far as the survey can
    // look: what it reads of it is restored too.
    if (s->scrambled && cluster < s->header.ClusterCount && s->size - at >= kClusterHeaderSize) {
      uint8_t* form = s->bytes + at;
      uint32_t left = key;
      left = UnscrambleInPlace(form, kClusterHeaderSize, left);
      const uint32_t count = Load32(form);
      if (count <= s->header.RecordsPerCluster)
        UnscrambleRecordsInPlace(form + kClusterHeaderSize,
                                 std::min(count, (s->size - at - kClusterHeaderSize) / stored),
                                 stored, left);
    }
    s->survey = SurveyStoredClusters(s->header, s->bytes, s->size, false, 0);
  }
  s->key = key;
  s->restored.Publish(2 * cluster + 1);
}

// The hasher: hashes each cluster's records once the reader has restored it.
void HashRestored(void* argument) {
  auto* s = static_cast<LoadStaging*>(argument);
  const uint32_t stored = StoredRecordSize(s->header.RecordSize);
  BeginChecksum(&s->stream, s->header);
  const uint8_t* at = s->bytes;
  uint32_t hashed = 0;
  for (uint32_t seen = 0;;) {
    seen = s->restored.Await(seen);
    for (; hashed < seen / 2; ++hashed) {
      const uint32_t count = Load32(at);
      at += kClusterHeaderSize;
      AddStoredRecords(&s->stream, at, count * stored);
      at += count * stored;
    }
    if (seen % 2 != 0) return;
  }
}

// Copies the restored cluster data from the staging buffer into the
// clusters, each HitCount 0.
void Place(hOBJECT obj, const uint8_t* source) {
  DatabaseHeader* h = Data(obj)->pHeader;
  const uint32_t stored = h->RecordSize - 4;
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    uint8_t* cluster = ClusterAt(h, i);
    std::memcpy(cluster, source, kClusterHeaderSize);
    source += kClusterHeaderSize;
    const uint32_t count = std::min(RecordsInCluster(cluster), h->RecordsPerCluster);
    Trace(obj, kTraceDetail, "velk\tLoad: loading Cluster %d %08I64X %d", i, Addr(cluster),
          RecordsInCluster(cluster));
    for (uint32_t j = 0; j < count; ++j) {
      uint8_t* record = RecordAt(h, cluster, j);
      std::memcpy(record, source, stored);
      source += stored;
      Trace(obj, kTraceDetail, "velk\tLoad: loading Record %d %08I64X", j, Addr(record));
      SetHitCount(h, record, 0);
    }
  }
}

// From the records in the image on: the image is whole, its checksum is
// checked.
tERROR Unpacked(hOBJECT obj, LoadState* state, ChecksumStream* checksum) {
  platform::CrashPoint("load.unpacked");
  // Every record is in: from here on a joiner may use the image, even one
  // whose checksum turns out wrong (it holds the whole file).
  MarkImageWhole(obj);
  tERROR result = 0;
  if (checksum != nullptr) {
    result = VerifyChecksum(obj, checksum);
    // A mismatch keeps the image with every record of the file; it is whole,
    // only its origin is in doubt.
  }
  state->attached_new = false;
  return result < 0 ? result : 0;
}

// The rest of a Load whose cluster data the helper staged.
tERROR LoadStaged(hOBJECT obj, LoadState* state) {
  LoadStaging& s = state->staging;
  platform::JoinHelper(state->reader);
  state->reader = nullptr;
  DatabaseHeader* h = Data(obj)->pHeader;
  if (!s.read || s.got != s.size) {
    if (!s.read) platform::SetLastError(s.read_error);
    Trace(obj, kTraceError, "velk\tLoad: ReadFile failed with error=0x%08X, %lu != %lu",
          platform::LastError(), ulong{s.size}, ulong{s.got});
    return errGENERIC_FAILURE;
  }
  platform::CrashPoint("load.read");
  const tERROR result =
      SurveyFailed(obj, s.survey, StoredRecordSize(h->RecordSize), h->RecordsPerCluster);
  if (result < 0) return result;
  // The hasher only reads the restored bytes now, as this does.
  Place(obj, s.bytes);
  Data(obj)->ScrambleKey = s.key;
  platform::JoinHelper(state->hasher);
  state->hasher = nullptr;
  return Unpacked(obj, state, s.checksum ? &s.stream : nullptr);
}

}  // namespace

tERROR LoadBody(hOBJECT obj, const char* path, LoadState* state) {
  DatabaseData* d = Data(obj);
  platform::RequireNonNull(path);
  const size_t length = strnlen(path, sizeof d->FileName);
  if (length >= sizeof d->FileName) {
    Trace(obj, kTraceError, "velk\tLoad: filename is too long");
    return errGENERIC_FAILURE;
  }
  std::memmove(d->FileName, path, length + 1);  // the path may be FileName itself
  CloseMappedFile(obj);

  tERROR result = OpenMappedFile(obj);
  if (result >= 0) {
    Trace(obj, kTraceMilestone, "velk\tLoad: connected to existing MMF, clients: %d",
          d->pHeader->Clients);
    return result;
  }

  if (!platform::OpenForReading(d->FileName, &state->fd)) {
    Trace(obj, kTraceError, "velk\tLoad: CreateFile failed with error=0x%08X",
          platform::LastError());
    return errGENERIC_FAILURE;
  }
  DatabaseHeader header;
  uint32_t got = 0;
  if (!platform::ReadFile(state->fd, &header, sizeof header, &got) || got != sizeof header)
    return errGENERIC_FAILURE;
  std::string problem;
  const HeaderFault fault = CheckFileHeader(header, &problem);
  if (fault == HeaderFault::kSignature) {
    Trace(obj, kTraceError, "velk\tLoad: File signature not recognized. Wrong file name?");
    return errBAD_SIGNATURE;
  }
  if (fault == HeaderFault::kVersion) {
    Trace(obj, kTraceError, "velk\tLoad: Database version is not supported.");
    return errVERSION_NOT_SUPPORTED;
  }
  // Nothing of a header that disagrees with itself may shape the image.
  if (!problem.empty()) {
    Trace(obj, kTraceError, "velk\tLoad: Inconsistent DB file header: %s", problem.c_str());
    return errGENERIC_FAILURE;
  }

  // What the header claims is weighed against the file and the object's
  // limit before any memory is committed for it: no file can make the
  // module commit more than the user allowed, nor an image its bytes could
  // never fill (too short for its clusters' count words, or longer than it).
  uint64_t size = 0;
  if (!platform::FileSize(state->fd, &size)) {
    Trace(obj, kTraceError, "velk\tLoad: GetFileSize failed with error=0x%08X",
          platform::LastError());
    return errGENERIC_FAILURE;
  }
  if (size > header.DatabaseSize) {
    Trace(obj, kTraceError,
          "velk\tLoad: Inconsistent file - disk size greater than full size, %lu > %lu",
          ulong{size}, ulong{header.DatabaseSize});
    return errGENERIC_FAILURE;
  }
  const uint64_t counts = uint64_t{header.ClusterCount} * kClusterHeaderSize;
  if (size - sizeof(DatabaseHeader) < counts) {
    const uint64_t after = size - sizeof(DatabaseHeader);
    Trace(obj, kTraceError, "velk\tLoad: Inconsistent DB file at %lu, %lu < %lu",
          ulong{after / kClusterHeaderSize}, ulong{after % kClusterHeaderSize},
          ulong{kClusterHeaderSize});
    return errGENERIC_FAILURE;
  }
  const uint32_t limit = ReadProperty(d->MaxDatabaseSize);
  if (header.DatabaseSize - header.ClustersOffset > limit) {
    Trace(obj, kTraceError,
          "velk\tLoad: the file's DatabaseSize %lu needs %lu bytes of clusters, more than "
          "MaxDatabaseSize %lu",
          ulong{header.DatabaseSize}, ulong{header.DatabaseSize - header.ClustersOffset},
          ulong{limit});
    return errGENERIC_FAILURE;
  }

  // The stored clusters are never longer than the cluster area, and bytes
  // after them are ignored: reading no more than the area keeps the file
  // off the header page and its bookkeeping (the load mark among it).
  const auto remaining = static_cast<uint32_t>(std::min<uint64_t>(
      size - sizeof(DatabaseHeader), header.DatabaseSize - header.ClustersOffset));
  // The cluster data is read, surveyed, restored and hashed on a helper, in
  // memory of this process only, while the image is made; without that
  // memory, it is read into the image and handled there.
  if (services::AllocateMemory(obj, &state->buffer, remaining) < 0) state->buffer = nullptr;
  if (state->buffer != nullptr) {
    LoadStaging& s = state->staging;
    s.fd = state->fd;
    s.header = header;
    s.bytes = static_cast<uint8_t*>(state->buffer);
    s.size = remaining;
    s.key = Load32(header.CheckSum);
    s.scrambled = (header.FileFlags & DBF_SCRAMBLE) != 0;
    s.checksum = (header.FileFlags & DBF_CHECKSUM) != 0;
    // Without threads the work is done here, the reader's first.
    if (!platform::StartHelper(ReadAndRestore, &s, &state->reader)) ReadAndRestore(&s);
    if (s.checksum && !platform::StartHelper(HashRestored, &s, &state->hasher)) HashRestored(&s);
  }

  result = CreateMappedFile(obj, &header, ImageMode::kToBeFilled);
  if (result < 0) {
    Trace(obj, kTraceError, "velk\tLoad: CreateMappedFile failed with error=0x%08X", result);
    return errGENERIC_FAILURE;
  }
  DatabaseHeader* h = d->pHeader;
  if (h->Clients != 1) {
    // The region existed after all: it is another client's live image, and
    // the file must not be poured into it.
    Trace(obj, kTraceMilestone, "velk\tLoad: connected to existing MMF, clients: %d", h->Clients);
    return result;
  }
  state->attached_new = true;
  d->ScrambleKey = Load32(h->CheckSum);
  if (state->buffer != nullptr) return LoadStaged(obj, state);

  uint8_t* image = reinterpret_cast<uint8_t*>(h);
  uint8_t* data = image + h->DatabaseSize - remaining;
  if (!platform::ReadFile(state->fd, data, remaining, &got) || got != remaining) {
    Trace(obj, kTraceError, "velk\tLoad: ReadFile failed with error=0x%08X, %lu != %lu",
          platform::LastError(), ulong{remaining}, ulong{got});
    return errGENERIC_FAILURE;
  }

  platform::CrashPoint("load.read");
  const bool scrambled = (h->FileFlags & DBF_SCRAMBLE) != 0;
  uint32_t stored_total = 0;
  const SurveyResult survey = SurveyStoredClusters(*h, data, remaining, scrambled, d->ScrambleKey);
  result = SurveyFailed(obj, survey, StoredRecordSize(h->RecordSize), h->RecordsPerCluster);
  if (result < 0) return result;
  stored_total = survey.stored_total;
  // Bytes after the last cluster are ignored: let the clusters' data end at
  // DatabaseSize.
  uint8_t* source = image + h->DatabaseSize - stored_total;
  if (source != data) std::memmove(source, data, stored_total);
  const bool verify = (h->FileFlags & DBF_CHECKSUM) != 0;
  ChecksumStream checksum;
  if (verify) BeginChecksum(&checksum, *h);
  Unpack(obj, source, scrambled, verify ? &checksum : nullptr);
  return Unpacked(obj, state, verify ? &checksum : nullptr);
}

void FinishLoad(hOBJECT obj, tERROR result, LoadState* state) {
  // The hasher waits for nothing but the reader, which waits for nothing.
  platform::JoinHelper(state->reader);
  state->reader = nullptr;
  platform::JoinHelper(state->hasher);
  state->hasher = nullptr;
  if (state->buffer != nullptr) services::FreeMemory(obj, state->buffer);
  state->buffer = nullptr;
  // An image this Load made and could not fill holds part of a file: no
  // record call may see it, so the object leaves it (and, being its only
  // client, ends it).
  if (result < 0 && state->attached_new) CloseMappedFile(obj);
  if (state->fd >= 0) platform::CloseFile(state->fd);
  state->fd = -1;
}

}  // namespace velk
