#include "persist/load.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/services.h"
#include "host/trace.h"
#include "persist/checksum.h"
#include "persist/scrambler.h"
#include "platform/file.h"
#include "platform/guard.h"
#include "platform/system.h"
#include "region/mapping.h"
#include "store/checker.h"
#include "store/database.h"
#include "store/layout.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using host::kLevelDetail;
using host::kLevelError;
using host::kLevelMilestone;
using host::Trace;

using ulong = unsigned long;

uint64_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

struct LoadState {
  int fd = -1;
  bool attached_new = false;  // the image this Load created and fills
};

// Walks the cluster data of the file, as read into the image, without
// changing a byte of it: every count within the capacity, every record
// complete, in its cluster and above the one before. Only then is anything
// unpacked, so that no file can put a record where a lookup would not find
// it, or make the unpacking run past the image. Sets *stored_total to the
// bytes the clusters take (what follows them is ignored).
tERROR Survey(hOBJECT obj, const uint8_t* data, uint32_t remaining, bool scrambled,
              uint32_t* stored_total) {
  const DatabaseData* d = Data(obj);
  const DatabaseHeader* h = d->pHeader;
  const uint32_t stored = h->RecordSize - 4;
  uint32_t key = d->ScrambleKey;  // a copy: the survey changes nothing
  uint32_t pos = 0;
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    if (remaining - pos < 4) {
      Trace(obj, kLevelError, "velk\tLoad: Inconsistent DB file at %lu, %lu < %lu", ulong{i},
            ulong{remaining - pos}, ulong{4});
      return errGENERIC_FAILURE;
    }
    uint32_t count = Load32(data + pos);
    if (scrambled) {
      count ^= key;
      key = (key + count) ^ count;
    }
    pos += 4;
    if (count > h->RecordsPerCluster) {
      Trace(obj, kLevelError,
            "velk\tLoad: Inconsistent DB file: cluster %lu holds %lu records, more than %lu",
            ulong{i}, ulong{count}, ulong{h->RecordsPerCluster});
      return errGENERIC_FAILURE;
    }
    uint64_t previous = 0;
    for (uint32_t j = 0; j < count; ++j) {
      if (remaining - pos < stored) {
        Trace(obj, kLevelError, "velk\tLoad: Inconsistent DB file at %lu:%lu, %lu < %lu", ulong{i},
              ulong{j}, ulong{remaining - pos}, ulong{stored});
        return errGENERIC_FAILURE;
      }
      // The key is the record's first two words; unscrambled, each word
      // takes the chain of the words before it in the block.
      uint32_t low = Load32(data + pos);
      uint32_t high = Load32(data + pos + 4);
      if (scrambled) {
        const uint32_t chain = (key + low) ^ low;
        low ^= key;
        high ^= chain;
        key = (key + low) ^ low;
      }
      const uint64_t record_key = (static_cast<uint64_t>(high) << 32) | low;
      if (ClusterIndexOf(h, record_key) != i) {
        Trace(obj, kLevelError,
              "velk\tLoad: Inconsistent DB file: record %016I64X in cluster %lu belongs in %lu",
              record_key, ulong{i}, ulong{ClusterIndexOf(h, record_key)});
        return errGENERIC_FAILURE;
      }
      if (j > 0 && record_key <= previous) {
        Trace(obj, kLevelError,
              "velk\tLoad: Inconsistent DB file: record %016I64X of cluster %lu out of order",
              record_key, ulong{i});
        return errGENERIC_FAILURE;
      }
      previous = record_key;
      pos += stored;
    }
  }
  *stored_total = pos;
  return 0;
}

// Moves the surveyed cluster data from the end of the image into the
// clusters, front to back. The stored form of a cluster is shorter than the
// cluster, so with the data ending at DatabaseSize no move overtakes the
// bytes still to be read.
void Unpack(hOBJECT obj, uint8_t* source, bool scrambled) {
  DatabaseHeader* h = Data(obj)->pHeader;
  const uint32_t stored = h->RecordSize - 4;
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    uint8_t* cluster = ClusterAt(h, i);
    std::memmove(cluster, source, kClusterHeaderSize);
    source += kClusterHeaderSize;
    if (scrambled) UnscrambleAfterRead(obj, cluster, kClusterHeaderSize);
    const uint32_t count = std::min(RecordsInCluster(cluster), h->RecordsPerCluster);
    Trace(obj, kLevelDetail, "velk\tLoad: loading Cluster %d %08I64X %d", i, Addr(cluster),
          RecordsInCluster(cluster));
    // The cluster's records are restored where they were read, in one go,
    // before any of them moves: no move reaches a record still to be moved.
    if (scrambled) UnscrambleBlocksAfterRead(obj, source, count, stored);
    for (uint32_t j = 0; j < count; ++j) {
      uint8_t* record = RecordAt(h, cluster, j);
      std::memmove(record, source, stored);
      source += stored;
      Trace(obj, kLevelDetail, "velk\tLoad: loading Record %d %08I64X", j, Addr(record));
      SetHitCount(h, record, 0);
    }
  }
}

tERROR VerifyChecksum(hOBJECT obj) {
  DatabaseHeader* h = Data(obj)->pHeader;
  uint8_t kept[16];
  std::memcpy(kept, h->CheckSum, sizeof kept);
  std::memset(h->CheckSum, 0, sizeof h->CheckSum);
  uint8_t digest[16];
  const ChecksumStep failed = ComputeChecksum(obj, digest, true);
  if (failed == ChecksumStep::kFinalize) {
    Trace(obj, kLevelError, "velk\tLoad: CheckSum hash_api_md5.Finalize failed!");
    return errGENERIC_FAILURE;
  }
  if (failed != ChecksumStep::kNone) return errGENERIC_FAILURE;
  std::memcpy(h->CheckSum, digest, sizeof digest);
  for (int w = 0; w < 4; ++w) {
    if (Load32(kept + 4 * w) != Load32(digest + 4 * w)) {
      Trace(obj, kLevelError,
            "velk\tLoad: CheckSum not match was %08X%08X%08X%08X now %08X%08X%08X%08X",
            Load32(kept), Load32(kept + 4), Load32(kept + 8), Load32(kept + 12), Load32(digest),
            Load32(digest + 4), Load32(digest + 8), Load32(digest + 12));
      return errGENERIC_FAILURE;
    }
  }
  return 0;
}

tERROR LoadBody(hOBJECT obj, const char* path, LoadState* state) {
  DatabaseData* d = Data(obj);
  platform::RequireNonNull(path);
  const size_t length = strnlen(path, sizeof d->FileName);
  if (length >= sizeof d->FileName) {
    Trace(obj, kLevelError, "velk\tLoad: filename is too long");
    return errGENERIC_FAILURE;
  }
  std::memmove(d->FileName, path, length + 1);  // the path may be FileName itself
  CloseMappedFile(obj);

  tERROR result = OpenMappedFile(obj);
  if (result >= 0) {
    Trace(obj, kLevelMilestone, "velk\tLoad: connected to existing MMF, clients: %d",
          d->pHeader->Clients);
    return result;
  }

  if (!platform::OpenForReading(d->FileName, &state->fd)) {
    Trace(obj, kLevelError, "velk\tLoad: CreateFile failed with error=0x%08X",
          platform::LastError());
    return errGENERIC_FAILURE;
  }
  DatabaseHeader header;
  uint32_t got = 0;
  if (!platform::ReadFile(state->fd, &header, sizeof header, &got) || got != sizeof header)
    return errGENERIC_FAILURE;
  if (std::memcmp(header.Signature, "VELK", 4) != 0) {
    Trace(obj, kLevelError, "velk\tLoad: File signature not recognized. Wrong file name?");
    return errBAD_SIGNATURE;
  }
  if (header.Version != kVersion) {
    Trace(obj, kLevelError, "velk\tLoad: Database version is not supported.");
    return errVERSION_NOT_SUPPORTED;
  }
  // Nothing of a header that disagrees with itself may shape the image.
  const std::string problem = VerifyHeaderGeometry(header);
  if (!problem.empty()) {
    Trace(obj, kLevelError, "velk\tLoad: Inconsistent DB file header: %s", problem.c_str());
    return errGENERIC_FAILURE;
  }

  result = CreateMappedFile(obj, &header);
  if (result < 0) {
    Trace(obj, kLevelError, "velk\tLoad: CreateMappedFile failed with error=0x%08X", result);
    return errGENERIC_FAILURE;
  }
  DatabaseHeader* h = d->pHeader;
  if (h->Clients != 1) {
    // The region existed after all: it is another client's live image, and
    // the file must not be poured into it.
    Trace(obj, kLevelMilestone, "velk\tLoad: connected to existing MMF, clients: %d", h->Clients);
    return result;
  }
  state->attached_new = true;
  d->ScrambleKey = Load32(h->CheckSum);

  uint64_t size = 0;
  if (!platform::FileSize(state->fd, &size)) {
    Trace(obj, kLevelError, "velk\tLoad: GetFileSize failed with error=0x%08X",
          platform::LastError());
    return errGENERIC_FAILURE;
  }
  if (size > h->DatabaseSize || size < sizeof(DatabaseHeader)) {
    Trace(obj, kLevelError,
          "velk\tLoad: Inconsistent file - disk size greater than full size, %lu > %lu",
          ulong{size}, ulong{h->DatabaseSize});
    return errGENERIC_FAILURE;
  }
  const auto remaining = static_cast<uint32_t>(size - sizeof(DatabaseHeader));
  uint8_t* image = reinterpret_cast<uint8_t*>(h);
  uint8_t* data = image + h->DatabaseSize - remaining;
  if (!platform::ReadFile(state->fd, data, remaining, &got) || got != remaining) {
    Trace(obj, kLevelError, "velk\tLoad: ReadFile failed with error=0x%08X, %lu != %lu",
          platform::LastError(), ulong{remaining}, ulong{got});
    return errGENERIC_FAILURE;
  }

  const bool scrambled = (h->FileFlags & DBF_SCRAMBLE) != 0;
  uint32_t stored_total = 0;
  result = Survey(obj, data, remaining, scrambled, &stored_total);
  if (result < 0) return result;
  // Bytes after the last cluster are ignored: let the clusters' data end at
  // DatabaseSize, and keep the rest of the header page zero, as it is hashed.
  uint8_t* source = image + h->DatabaseSize - stored_total;
  std::memmove(source, data, stored_total);
  std::memset(image + sizeof(DatabaseHeader), 0, h->ClustersOffset - sizeof(DatabaseHeader));
  Unpack(obj, source, scrambled);

  if ((h->FileFlags & DBF_CHECKSUM) != 0) {
    result = VerifyChecksum(obj);
    // A mismatch keeps the image with every record of the file; it is whole,
    // only its origin is in doubt.
    state->attached_new = false;
    if (result < 0) return result;
  }
  state->attached_new = false;
  return 0;
}

}  // namespace

tERROR Load(hOBJECT obj, const char* path) {
  const tERROR lock = host::SyncLock(obj, host::kLockTimeoutDatabaseMs);
  if (lock < 0) {
    Trace(obj, kLevelError, "velk\tSyncronisation failed with %terr", lock);
    return lock;
  }
  LoadState state;
  tERROR result = errGENERIC_FAILURE;
  const uint32_t fault = platform::Guarded([&] { result = LoadBody(obj, path, &state); });
  if (fault != platform::kNoFault) {
    Trace(obj, kLevelError, "velk\tLoad: exception handled 0x%08X", fault);
    result = errGENERIC_FAILURE;
  }
  // An image this Load made and could not fill holds part of a file: no
  // record call may see it, so the object leaves it (and, being its only
  // client, ends it).
  if (result < 0 && state.attached_new) CloseMappedFile(obj);
  if (state.fd >= 0) platform::CloseFile(state.fd);
  host::SyncRelease(obj);
  return result;
}

}  // namespace velk
