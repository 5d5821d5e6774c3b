/*
 * Checks a database image without changing it and returns the first inconsistency as text, or an
 * empty string when none is found. VerifyImage copies the header out and checks its signature,
 * version and ID size, then hands it to VerifyHeaderGeometry, where each field is recomputed from
 * the others. Only when the header has passed does it walk the clusters, because record addresses
 * are derived from those fields.
 */
#include "store/checker.h"

#include <cstdio>
#include <cstring>

#include "store/database.h"
#include "store/layout.h"

namespace velk {
namespace {

template <class... Args>
std::string Problem(const char* format, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

}  // namespace

std::string VerifyHeaderGeometry(const DatabaseHeader& h) {
  // Clusters begin with a u32 count that is read in place: they must stay
  // word-aligned, as pages are.
  if (h.ClusterSize < kClusterHeaderSize || h.ClusterSize % 4 != 0)
    return Problem("ClusterSize %u", h.ClusterSize);
  // Summed in 64 bits, so that large sizes cannot wrap around to match RecordSize.
  const uint64_t record_size =
      static_cast<uint64_t>(h.RecordIDSize) + h.RecordDataSize + kRecordTrailerSize;
  if (record_size != h.RecordSize)
    return Problem("RecordSize %u, expected %llu", h.RecordSize,
                   static_cast<unsigned long long>(record_size));
  // Must come before the division below.
  if (h.RecordSize == 0) return "RecordSize 0";
  // Rounds down: 32-byte records give 127 in a cluster of 4096 bytes.
  const uint32_t per_cluster = (h.ClusterSize - kClusterHeaderSize) / h.RecordSize;
  if (h.RecordsPerCluster != per_cluster)
    return Problem("RecordsPerCluster %u, expected %u", h.RecordsPerCluster, per_cluster);
  // Keeps both shifts below inside the width of a u32.
  if (h.ClusterBits > 31) return Problem("ClusterBits %u", h.ClusterBits);
  if (h.ClusterCount != (1u << h.ClusterBits))
    return Problem("ClusterCount %u with ClusterBits %u", h.ClusterCount, h.ClusterBits);
  // The top ClusterBits bits: 8 gives 0xFF000000. Zero bits is a case of its own, since a shift by
  // 32 is undefined.
  const uint32_t mask = h.ClusterBits == 0 ? 0 : 0xFFFFFFFFu << (32 - h.ClusterBits);
  if (h.ClusterMask != mask)
    return Problem("ClusterMask 0x%08X with ClusterBits %u", h.ClusterMask, h.ClusterBits);
  // The header's size rounded up to whole clusters.
  const uint64_t offset = static_cast<uint64_t>(h.ClusterSize) *
                          ((sizeof(DatabaseHeader) + h.ClusterSize - 1) / h.ClusterSize);
  if (h.ClustersOffset != offset) return Problem("ClustersOffset %u", h.ClustersOffset);
  // After ClearDatabase the image keeps its size with fewer clusters in use.
  const uint64_t used = offset + static_cast<uint64_t>(h.ClusterCount) * h.ClusterSize;
  // The first test also ensures that DatabaseSize is at least offset, so the subtraction cannot
  // wrap.
  if (h.DatabaseSize < used || (h.DatabaseSize - offset) % h.ClusterSize != 0)
    return Problem("DatabaseSize %u for %u clusters", h.DatabaseSize, h.ClusterCount);
  return "";
}

namespace {

std::string VerifyHeader(const DatabaseHeader& h, uint64_t size) {
  if (std::memcmp(h.Signature, "VELK", 4) != 0) return "bad signature";
  if (h.Version != kVersion) return Problem("version 0x%08X", h.Version);
  if (h.RecordIDSize != kRecordIDSize) return Problem("RecordIDSize %u", h.RecordIDSize);
  std::string problem = VerifyHeaderGeometry(h);
  if (!problem.empty()) return problem;
  // An image smaller than the bytes at hand is accepted.
  if (h.DatabaseSize > size)
    return Problem("DatabaseSize %u beyond the %llu bytes at hand", h.DatabaseSize,
                   static_cast<unsigned long long>(size));
  return "";
}

}  // namespace

std::string VerifyImage(const void* image, uint64_t size) {
  if (size < sizeof(DatabaseHeader)) return "shorter than a header";
  DatabaseHeader h;
  std::memcpy(&h, image, sizeof h);
  std::string problem = VerifyHeader(h, size);
  if (!problem.empty()) return problem;

  auto* base = static_cast<uint8_t*>(const_cast<void*>(image));
  auto* header = reinterpret_cast<DatabaseHeader*>(base);
  for (uint32_t c = 0; c < h.ClusterCount; ++c) {
    uint8_t* cluster = ClusterAt(header, c);
    const uint32_t count = Load32(cluster);
    // Tested before any record is read: a larger count would lead RecordAt out of the cluster.
    if (count > h.RecordsPerCluster)
      return Problem("cluster %u holds %u records, more than %u", c, count, h.RecordsPerCluster);
    for (uint32_t j = 0; j < count; ++j) {
      const uint64_t key = KeyOf(RecordAt(&h, cluster, j));
      if (ClusterIndexOf(&h, key) != c)
        return Problem("record %016llX lies in cluster %u, not %u",
                       static_cast<unsigned long long>(key), c, ClusterIndexOf(&h, key));
      // Keys must rise strictly, so a duplicate is reported too.
      if (j > 0 && KeyOf(RecordAt(&h, cluster, j - 1)) >= key)
        return Problem("cluster %u: record %u (%016llX) not above the one before", c, j,
                       static_cast<unsigned long long>(key));
    }
  }
  return "";
}

}  // namespace velk
