/*
 * Judges the header on a copy first, because its geometry decides which addresses the cluster walk
 * then reads. The walk goes through the clusters in order, bounding a cluster's count before it
 * touches the records, and stops at the first fault with its text in the caller's problem.
 */
#include "format/checker.h"

#include <cstdio>
#include <cstring>

#include "format/header.h"
#include "format/layout.h"
#include "format/problem.h"

namespace velk {
namespace {

tERROR VerifyHeader(const DatabaseHeader& h, uint64_t size, ProblemText* problem) {
  const tERROR checked = CheckFileHeader(h, problem);
  // These two codes go back as they are. Other failures wait for the next check, so a header with
  // RecordIDSize 16 and RecordSize 40 is refused for its RecordIDSize.
  if (checked == errBAD_SIGNATURE || checked == errVERSION_NOT_SUPPORTED) return checked;
  // A wrong RecordIDSize is named before the record size that follows from it.
  if (h.RecordIDSize != kRecordIDSize)
    return Refuse(problem, Problem("RecordIDSize %u", h.RecordIDSize));
  if (checked < 0) return checked;
  if (h.DatabaseSize > size)
    return Refuse(problem, Problem("DatabaseSize %u beyond the %llu bytes at hand", h.DatabaseSize,
                                   static_cast<unsigned long long>(size)));
  return errOK;
}

}  // namespace

tERROR VerifyImage(const void* image, uint64_t size, ProblemText* problem) {
  if (size < sizeof(DatabaseHeader)) return Refuse(problem, "shorter than a header");
  DatabaseHeader h;
  std::memcpy(&h, image, sizeof h);
  if (const tERROR checked = VerifyHeader(h, size, problem); checked < 0) return checked;

  auto* base = static_cast<uint8_t*>(const_cast<void*>(image));
  auto* header = reinterpret_cast<DatabaseHeader*>(base);
  for (uint32_t c = 0; c < h.ClusterCount; ++c) {
    uint8_t* cluster = ClusterAt(header, c);
    const uint32_t count = Load32(cluster);
    // Comes before the record loop, which would otherwise follow a damaged count past the
    // cluster's end.
    if (count > h.RecordsPerCluster)
      return Refuse(problem, Problem("cluster %u holds %u records, more than %u", c, count,
                                     h.RecordsPerCluster));
    for (uint32_t j = 0; j < count; ++j) {
      const uint64_t key = KeyOf(RecordAt(&h, cluster, j));
      if (ClusterIndexOf(&h, key) != c)
        return Refuse(problem,
                      Problem("record %016llX lies in cluster %u, not %u",
                              static_cast<unsigned long long>(key), c, ClusterIndexOf(&h, key)));
      // Comparing neighbours is enough to prove the whole cluster ascending, and >= refuses
      // duplicates too.
      if (j > 0 && KeyOf(RecordAt(&h, cluster, j - 1)) >= key)
        return Refuse(problem, Problem("cluster %u: record %u (%016llX) not above the one before",
                                       c, j, static_cast<unsigned long long>(key)));
    }
  }
  return errOK;
}

}  // namespace velk
