#include "format/checksum.h"

#include <algorithm>
#include <cstring>

#include "hash/md5.h"

namespace velk {

ChecksumStep ComputeChecksum(const DatabaseHeader* image, uint8_t* digest) {
  auto* h = const_cast<DatabaseHeader*>(image);
  const uint32_t stored = StoredRecordSize(h->RecordSize);
  alignas(16) uint8_t context[kMd5ContextBuffer];
  if (hash_api_md5.Init(nullptr, context, kMd5ContextBuffer, kMd5DigestSize, 0) == 0)
    return ChecksumStep::kInit;
  // The header is hashed from a copy: the shared image never shows a count
  // or a digest that is not true, even to a process that finds it after this
  // one died mid-way.
  DatabaseHeader copy = *h;
  std::memset(copy.CheckSum, 0, sizeof copy.CheckSum);
  copy.Clients = 0;
  if (hash_api_md5.Update(context, &copy, sizeof copy) == 0) return ChecksumStep::kUpdate;
  static const uint8_t kZeros[4096] = {};
  for (uint64_t left = h->ClustersOffset - sizeof copy; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, sizeof kZeros);
    if (hash_api_md5.Update(context, kZeros, static_cast<int32_t>(n)) == 0)
      return ChecksumStep::kUpdate;
    left -= n;
  }
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    uint8_t* cluster = ClusterAt(h, i);
    const uint32_t count = std::min(RecordsInCluster(cluster), h->RecordsPerCluster);
    for (uint32_t j = 0; j < count; ++j) {
      if (hash_api_md5.Update(context, RecordAt(h, cluster, j), static_cast<int32_t>(stored)) == 0)
        return ChecksumStep::kUpdate;
    }
  }
  uint32_t length = kMd5DigestSize;
  if (hash_api_md5.Finalize(context, &length, digest) == 0) return ChecksumStep::kFinalize;
  return ChecksumStep::kNone;
}

}  // namespace velk
