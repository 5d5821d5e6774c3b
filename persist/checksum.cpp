#include "persist/checksum.h"

#include "hash/md5.h"
#include "host/trace.h"
#include "store/database.h"

namespace velk {

ChecksumStep ComputeChecksum(hOBJECT obj, uint8_t* digest, bool trace_records) {
  DatabaseHeader* h = Data(obj)->pHeader;
  const uint32_t stored = h->RecordSize - 4;
  uint8_t context[kMd5ContextBuffer];
  if (hash_api_md5.Init(nullptr, context, kMd5ContextBuffer, kMd5DigestSize, 0) == 0)
    return ChecksumStep::kInit;
  // The header is hashed from a copy with Clients as 0: the shared image
  // never shows a count that is not true, even to a process that finds it
  // after this one died mid-way.
  DatabaseHeader copy = *h;
  copy.Clients = 0;
  const auto* page = reinterpret_cast<const uint8_t*>(h);
  if (hash_api_md5.Update(context, &copy, sizeof copy) == 0 ||
      hash_api_md5.Update(context, page + sizeof copy,
                          static_cast<int32_t>(h->ClustersOffset - sizeof copy)) == 0)
    return ChecksumStep::kUpdate;
  for (uint32_t i = 0; i < h->ClusterCount; ++i) {
    uint8_t* cluster = ClusterAt(h, i);
    const uint32_t count = RecordsInCluster(cluster);
    if (trace_records)
      host::Trace(obj, host::kLevelDetail, "velk\tLoad: checking Cluster %d %08I64X %d", i,
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cluster)), count);
    for (uint32_t j = 0; j < count; ++j) {
      uint8_t* record = RecordAt(h, cluster, j);
      if (trace_records)
        host::Trace(obj, host::kLevelDetail, "velk\tLoad: checking Record %d %08I64X", j,
                    static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record)));
      if (hash_api_md5.Update(context, record, static_cast<int32_t>(stored)) == 0)
        return ChecksumStep::kUpdate;
    }
  }
  uint32_t length = kMd5DigestSize;
  if (hash_api_md5.Finalize(context, &length, digest) == 0) return ChecksumStep::kFinalize;
  return ChecksumStep::kNone;
}

}  // namespace velk
