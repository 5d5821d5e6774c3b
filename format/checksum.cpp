#include "format/checksum.h"

#include <algorithm>
#include <cstring>

#include "format/stored_clusters.h"

namespace velk {

void BeginChecksum(ChecksumStream* stream, const DatabaseHeader& header) {
  stream->failed = ChecksumStep::kNone;
  if (hash_api_md5.Init(nullptr, stream->context, kMd5ContextBuffer, kMd5DigestSize, 0) == 0) {
    stream->failed = ChecksumStep::kInit;
    return;
  }
  // The header is hashed from a copy: the shared image never shows a count
  // or a digest that is not true, even to a process that finds it after this
  // one died mid-way.
  DatabaseHeader copy = header;
  std::memset(copy.CheckSum, 0, sizeof copy.CheckSum);
  copy.Clients = 0;
  if (hash_api_md5.Update(stream->context, &copy, sizeof copy) == 0) {
    stream->failed = ChecksumStep::kUpdate;
    return;
  }
  static const uint8_t kZeros[4096] = {};
  for (uint64_t left = header.ClustersOffset - sizeof copy; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, sizeof kZeros);
    if (hash_api_md5.Update(stream->context, kZeros, static_cast<int32_t>(n)) == 0) {
      stream->failed = ChecksumStep::kUpdate;
      return;
    }
    left -= n;
  }
}

void AddStoredRecords(ChecksumStream* stream, const uint8_t* bytes, uint32_t size) {
  if (stream->failed != ChecksumStep::kNone) return;
  if (hash_api_md5.Update(stream->context, bytes, static_cast<int32_t>(size)) == 0)
    stream->failed = ChecksumStep::kUpdate;
}

ChecksumStep FinishChecksum(ChecksumStream* stream, uint8_t* digest) {
  if (stream->failed != ChecksumStep::kNone) return stream->failed;
  uint32_t length = kMd5DigestSize;
  if (hash_api_md5.Finalize(stream->context, &length, digest) == 0)
    stream->failed = ChecksumStep::kFinalize;
  return stream->failed;
}

ChecksumStep ComputeChecksum(const DatabaseHeader* image, uint8_t* digest) {
  auto* h = const_cast<DatabaseHeader*>(image);
  const uint32_t stored = StoredRecordSize(h->RecordSize);
  ChecksumStream stream;
  BeginChecksum(&stream, *h);
  // Each cluster is packed as the file stores it and its records hashed in
  // one update: an update per record costs more than its bytes. A cluster
  // too large for the buffer is hashed record by record.
  alignas(64) uint8_t packed[16384];
  StoredClusterWriter writer(*h, false, 0);
  for (uint32_t i = 0; i < h->ClusterCount && stream.failed == ChecksumStep::kNone; ++i) {
    uint8_t* cluster = ClusterAt(h, i);
    if (i + 1 < h->ClusterCount) PrefetchBytes(ClusterAt(h, i + 1), h->ClusterSize);
    const uint32_t count = std::min(RecordsInCluster(cluster), h->RecordsPerCluster);
    if (writer.SizeOf(count) <= sizeof packed) {
      writer.Pack(cluster, count, packed);
      AddStoredRecords(&stream, packed + kClusterHeaderSize, count * stored);
      continue;
    }
    for (uint32_t j = 0; j < count; ++j) AddStoredRecords(&stream, RecordAt(h, cluster, j), stored);
  }
  return FinishChecksum(&stream, digest);
}

}  // namespace velk
