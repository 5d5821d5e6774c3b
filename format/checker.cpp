#include "format/checker.h"

#include <cstdio>
#include <cstring>

#include "format/header.h"
#include "format/layout.h"
#include "format/problem.h"

namespace velk {
namespace {

ProblemText VerifyHeader(const DatabaseHeader& h, uint64_t size) {
  if (std::memcmp(h.Signature, "VELK", 4) != 0) return "bad signature";
  if (h.Version != kVersion) return Problem("version 0x%08X", h.Version);
  if (h.RecordIDSize != kRecordIDSize) return Problem("RecordIDSize %u", h.RecordIDSize);
  ProblemText problem = VerifyHeaderGeometry(h);
  if (!problem.empty()) return problem;
  if (h.DatabaseSize > size)
    return Problem("DatabaseSize %u beyond the %llu bytes at hand", h.DatabaseSize,
                   static_cast<unsigned long long>(size));
  return "";
}

}  // namespace

ProblemText VerifyImage(const void* image, uint64_t size) {
  if (size < sizeof(DatabaseHeader)) return "shorter than a header";
  DatabaseHeader h;
  std::memcpy(&h, image, sizeof h);
  ProblemText problem = VerifyHeader(h, size);
  if (!problem.empty()) return problem;

  auto* base = static_cast<uint8_t*>(const_cast<void*>(image));
  auto* header = reinterpret_cast<DatabaseHeader*>(base);
  for (uint32_t c = 0; c < h.ClusterCount; ++c) {
    uint8_t* cluster = ClusterAt(header, c);
    const uint32_t count = Load32(cluster);
    if (count > h.RecordsPerCluster)
      return Problem("cluster %u holds %u records, more than %u", c, count, h.RecordsPerCluster);
    for (uint32_t j = 0; j < count; ++j) {
      const uint64_t key = KeyOf(RecordAt(&h, cluster, j));
      if (ClusterIndexOf(&h, key) != c)
        return Problem("record %016llX lies in cluster %u, not %u",
                       static_cast<unsigned long long>(key), c, ClusterIndexOf(&h, key));
      if (j > 0 && KeyOf(RecordAt(&h, cluster, j - 1)) >= key)
        return Problem("cluster %u: record %u (%016llX) not above the one before", c, j,
                       static_cast<unsigned long long>(key));
    }
  }
  return "";
}

}  // namespace velk
