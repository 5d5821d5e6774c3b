#include "persist/load.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "format/checker.h"
#include "format/checksum.h"
#include "format/layout.h"
#include "format/stored_clusters.h"
#include "platform/crash_point.h"
#include "platform/file.h"
#include "platform/guard.h"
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

// Traces what the walk found wrong with the file's cluster data.
tERROR WalkFailed(hOBJECT obj, const StoredFault& f, uint32_t stored, uint32_t per_cluster) {
  switch (f.kind) {
    case StoredFault::kNone:
      return 0;
    case StoredFault::kShortCount:
      Trace(obj, kTraceError, "velk\tLoad: Inconsistent DB file at %lu, %lu < %lu",
            ulong{f.cluster}, ulong{f.left}, ulong{kClusterHeaderSize});
      break;
    case StoredFault::kTooManyRecords:
      Trace(obj, kTraceError,
            "velk\tLoad: Inconsistent DB file: cluster %lu holds %lu records, more than %lu",
            ulong{f.cluster}, ulong{f.count}, ulong{per_cluster});
      break;
    case StoredFault::kShortRecord:
      Trace(obj, kTraceError, "velk\tLoad: Inconsistent DB file at %lu:%lu, %lu < %lu",
            ulong{f.cluster}, ulong{f.record}, ulong{f.left}, ulong{stored});
      break;
    case StoredFault::kWrongCluster:
      Trace(obj, kTraceError,
            "velk\tLoad: Inconsistent DB file: record %016I64X in cluster %lu belongs in %lu",
            f.key, ulong{f.cluster}, ulong{f.belongs});
      break;
    case StoredFault::kOutOfOrder:
      Trace(obj, kTraceError,
            "velk\tLoad: Inconsistent DB file: record %016I64X of cluster %lu out of order", f.key,
            ulong{f.cluster});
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

// Compares the digest of the records the walk hashed with the file's.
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

// What Load reads of the file at a time, and what it gathers of the image
// before writing it: pieces that stay in the cache while they are restored,
// checked, hashed and placed.
constexpr uint32_t kLoadPieceBytes = 256 * 1024;

// The clusters a Load reads to go into the image, gathered in their image
// form, in index order, to be written into it a batch at a time
// (FillImage): the image's pages are given as they are written, and no page
// is faulted in for them.
struct Batch {
  uint8_t* bytes;
  uint32_t capacity;   // clusters
  uint32_t first = 0;  // the index of the cluster at `bytes`
  uint32_t held = 0;   // clusters gathered
};

// One buffer for the file's pieces and, after them, the image's batch:
// kLoadPieceBytes and about as much in whole clusters, or, from a heap that
// cannot give that much, one cluster's worth of each, which holds any
// cluster's stored form and its image form. Returns the bytes for the
// file's pieces; 0 when not even that can be had.
uint32_t AllocateBuffers(hOBJECT obj, const DatabaseHeader& h, void** out, Batch* batch) {
  const uint32_t cluster = h.ClusterSize;
  const uint32_t clusters = std::max<uint32_t>(1, kLoadPieceBytes / cluster);
  struct Split {
    uint32_t piece;
    uint32_t clusters;
  };
  for (const Split split :
       {Split{std::max(kLoadPieceBytes, cluster), clusters}, Split{cluster, 1}}) {
    const uint64_t size = split.piece + uint64_t{split.clusters} * cluster;
    if (size > UINT32_MAX) continue;
    if (services::AllocateMemory(obj, out, static_cast<uint32_t>(size)) >= 0 && *out != nullptr) {
      batch->bytes = static_cast<uint8_t*>(*out) + split.piece;
      batch->capacity = split.clusters;
      return split.piece;
    }
    *out = nullptr;
  }
  return 0;
}

// Writes the clusters gathered into the image.
tERROR WriteBatch(hOBJECT obj, Batch* batch) {
  if (batch->held == 0) return 0;
  const DatabaseHeader* h = Data(obj)->pHeader;
  const tERROR result = FillImage(obj, h->ClustersOffset + batch->first * h->ClusterSize,
                                  batch->bytes, batch->held * h->ClusterSize);
  batch->first += batch->held;
  batch->held = 0;
  return result;
}

// The file's cluster data, `remaining` bytes from the descriptor's position,
// read a piece at a time into the buffer.
struct Pieces {
  int fd;
  uint8_t* bytes;
  uint32_t capacity;
  uint32_t remaining;  // of the file's data, for the messages
  uint32_t unread;
  uint32_t at = 0;    // the next cluster's stored form
  uint32_t held = 0;  // the bytes in the buffer
};

// Makes `want` bytes from the next cluster on lie in the buffer, or all the
// file has left when that is less (`want` is at most the capacity).
tERROR Hold(hOBJECT obj, Pieces* p, uint32_t want) {
  if (p->held - p->at >= want || p->unread == 0) return 0;
  std::memmove(p->bytes, p->bytes + p->at, p->held - p->at);
  p->held -= p->at;
  p->at = 0;
  const uint32_t asked = std::min(p->capacity - p->held, p->unread);
  uint32_t got = 0;
  platform::SystemError error;  // a short read is no system error: 0
  const bool read = platform::ReadFile(p->fd, p->bytes + p->held, asked, &got, &error) >= 0;
  p->held += got;
  p->unread -= got;
  if (!read || got != asked) {
    Trace(obj, kTraceError, "velk\tLoad: ReadFile failed with error=0x%08X, %lu != %lu",
          static_cast<uint32_t>(error.error), ulong{p->remaining}, ulong{p->remaining - p->unread});
    if (!read) services::TraceSystemError(obj, kTraceError, "Load", Data(obj)->FileName, error);
    return errGENERIC_FAILURE;
  }
  return 0;
}

// Puts a restored cluster into the batch in its image form: its count, its
// records each with HitCount 0, zeros to its end. The messages name the
// places in the image it goes to.
void Place(hOBJECT obj, const StoredCluster& c, Batch* batch) {
  DatabaseHeader* h = Data(obj)->pHeader;
  const uint32_t record_size = h->RecordSize;
  const uint32_t cluster_size = h->ClusterSize;
  const uint32_t stored = StoredRecordSize(record_size);
  uint8_t* to = batch->bytes + static_cast<size_t>(batch->held) * cluster_size;
  ++batch->held;
  uint8_t* cluster = ClusterAt(h, c.index);
  Store32(to, c.count);
  const bool tracing = services::Tracing(kTraceDetail);
  if (tracing)
    Trace(obj, kTraceDetail, "velk\tLoad: loading Cluster %d %08I64X %d", c.index, Addr(cluster),
          c.count);
  const uint8_t* source = c.records;
  uint8_t* record = to + kClusterHeaderSize;
  for (uint32_t j = 0; j < c.count; ++j, source += stored, record += record_size) {
    CopyRecordBytes(record, source, stored);
    Store32(record + stored, 0);  // its HitCount, the record's last word
    if (tracing)
      Trace(obj, kTraceDetail, "velk\tLoad: loading Record %d %08I64X", j,
            Addr(RecordAt(h, cluster, j)));
  }
  std::memset(record, 0, static_cast<size_t>(to + cluster_size - record));
}

// Reads the file's clusters after the header into the new image, cluster by
// cluster in file order: each is restored and checked where it was read,
// its records hashed (with `checksum`) and placed. The first fault ends it.
tERROR ReadClusters(hOBJECT obj, Pieces* pieces, Batch* batch, ChecksumStream* checksum) {
  DatabaseData* d = Data(obj);
  DatabaseHeader* h = d->pHeader;
  const uint32_t stored = StoredRecordSize(h->RecordSize);
  StoredClusterReader reader(*h, (h->FileFlags & DBF_SCRAMBLE) != 0, d->ScrambleKey);
  bool first = true;
  while (!reader.done()) {
    tERROR result = Hold(obj, pieces, kClusterHeaderSize);
    if (result >= 0 && pieces->held - pieces->at >= kClusterHeaderSize)
      result = Hold(obj, pieces, reader.NextSize(pieces->bytes + pieces->at));
    if (result < 0) return result;
    if (first) platform::CrashPoint("load.read");
    first = false;
    StoredCluster cluster;
    StoredFault fault;
    if (!reader.Next(pieces->bytes + pieces->at, pieces->held - pieces->at, &cluster, &fault) ||
        !reader.CheckKeys(cluster, &fault))
      return WalkFailed(obj, fault, stored, h->RecordsPerCluster);
    if (checksum != nullptr) AddStoredRecords(checksum, cluster.records, cluster.count * stored);
    Place(obj, cluster, batch);
    pieces->at += cluster.size;
    if (batch->held == batch->capacity && (result = WriteBatch(obj, batch)) < 0) return result;
  }
  const tERROR result = WriteBatch(obj, batch);
  if (result < 0) return result;
  d->ScrambleKey = reader.key();
  return 0;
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

  platform::SystemError error;
  if (platform::OpenForReading(d->FileName, &state->fd, &error) < 0) {
    Trace(obj, kTraceError, "velk\tLoad: CreateFile failed with error=0x%08X",
          static_cast<uint32_t>(error.error));
    services::TraceSystemError(obj, kTraceError, "Load", d->FileName, error);
    return errGENERIC_FAILURE;
  }
  DatabaseHeader header;
  uint32_t got = 0;
  if (platform::ReadFile(state->fd, &header, sizeof header, &got, &error) < 0) {
    services::TraceSystemError(obj, kTraceError, "Load", d->FileName, error);
    return errGENERIC_FAILURE;
  }
  if (got != sizeof header) return errGENERIC_FAILURE;
  ProblemText problem;
  const tERROR checked = CheckFileHeader(header, &problem);
  if (checked == errBAD_SIGNATURE) {
    Trace(obj, kTraceError, "velk\tLoad: File signature not recognized. Wrong file name?");
    return checked;
  }
  if (checked == errVERSION_NOT_SUPPORTED) {
    Trace(obj, kTraceError, "velk\tLoad: Database version is not supported.");
    return checked;
  }
  // Nothing of a header that disagrees with itself may shape the image.
  if (checked < 0) {
    Trace(obj, kTraceError, "velk\tLoad: Inconsistent DB file header: %s", problem.c_str());
    return checked;
  }

  // What the header claims is weighed against the object's limit before any
  // memory is committed for it: no file can make the module commit more
  // than the user allowed. All else the walk over the clusters finds.
  const uint32_t limit = ReadProperty(d->MaxDatabaseSize);
  if (header.DatabaseSize - header.ClustersOffset > limit) {
    Trace(obj, kTraceError,
          "velk\tLoad: the file's DatabaseSize %lu needs %lu bytes of clusters, more than "
          "MaxDatabaseSize %lu",
          ulong{header.DatabaseSize}, ulong{header.DatabaseSize - header.ClustersOffset},
          ulong{limit});
    return errGENERIC_FAILURE;
  }
  Batch batch{};
  const uint32_t capacity = AllocateBuffers(obj, header, &state->buffer, &batch);
  if (capacity == 0) {
    Trace(obj, kTraceError, "velk\tLoad: no memory for a read buffer of %lu bytes",
          ulong{2 * header.ClusterSize});
    return errGENERIC_FAILURE;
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
  uint64_t size = 0;
  if (platform::FileSize(state->fd, &size, &error) < 0) {
    Trace(obj, kTraceError, "velk\tLoad: GetFileSize failed with error=0x%08X",
          static_cast<uint32_t>(error.error));
    services::TraceSystemError(obj, kTraceError, "Load", d->FileName, error);
    return errGENERIC_FAILURE;
  }
  if (size > h->DatabaseSize) {
    Trace(obj, kTraceError,
          "velk\tLoad: Inconsistent file - disk size greater than full size, %lu > %lu",
          ulong{size}, ulong{h->DatabaseSize});
    return errGENERIC_FAILURE;
  }
  // A file cut after its header was read holds no cluster data.
  const auto remaining =
      static_cast<uint32_t>(size < sizeof(DatabaseHeader) ? 0 : size - sizeof(DatabaseHeader));
  Pieces pieces{state->fd, static_cast<uint8_t*>(state->buffer), capacity, remaining, remaining};
  const bool verify = (h->FileFlags & DBF_CHECKSUM) != 0;
  ChecksumStream checksum;
  if (verify) BeginChecksum(&checksum, *h);
  result = ReadClusters(obj, &pieces, &batch, verify ? &checksum : nullptr);
  if (result < 0) return result;

  platform::CrashPoint("load.unpacked");
  // Every record is in: from here on a joiner may use the image, even one
  // whose checksum turns out wrong (it holds the whole file).
  MarkImageWhole(obj);
  state->attached_new = false;
  if (verify) {
    // A mismatch keeps the image with every record of the file; it is whole,
    // only its origin is in doubt.
    result = VerifyChecksum(obj, &checksum);
    if (result < 0) return result;
  }
  return 0;
}

void FinishLoad(hOBJECT obj, tERROR result, LoadState* state) {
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
