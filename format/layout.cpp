/*
 * Derives the layout of an image from a page size and record sizes, and checks that the fields of
 * an existing header agree with that layout. MakeFreshHeader and VerifyHeaderGeometry hold the
 * same formulas separately, so a change to one needs the same change in the other, or fresh
 * headers would be refused. CheckFileHeader puts the identity checks in front of the geometry. No
 * state is kept between calls.
 */
#include "format/layout.h"

#include <cstring>

#include "format/problem.h"

namespace velk {
namespace {

// Halves v until 1 is left, counting the steps: 5, 2, 1 gives 2. Both 0 and 1 give 0, so a request
// smaller than a page still yields one cluster.
uint32_t FloorLog2(uint32_t v) {
  uint32_t bits = 0;
  while (v > 1) {
    v >>= 1;
    ++bits;
  }
  return bits;
}

}  // namespace

bool MakeFreshHeader(DatabaseHeader* out, uint32_t page_size, uint32_t database_type,
                     uint32_t record_id_size, uint32_t record_data_size, uint32_t requested_size) {
  // Sizes whose sum passes 32 bits would leave RecordSize small and
  // RecordDataSize huge: every copy of a record's data would run off its
  // cluster. No geometry is computed from them.
  const uint64_t wide_size =
      static_cast<uint64_t>(record_id_size) + record_data_size + kRecordTrailerSize;
  if (wide_size > UINT32_MAX || page_size == 0) return false;
  const auto record_size = static_cast<uint32_t>(wide_size);

  DatabaseHeader h;
  // CheckSum and FileFlags are not set below and stay zero.
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.Signature, "VELK", 4);
  h.Version = kVersion;
  h.ClusterSize = page_size;
  h.ClusterHeaderSize = kClusterHeaderSize;
  h.ClusterBits = FloorLog2(requested_size / page_size);
  // A 32-bit shift by 32 is undefined, so zero bits get their own case. With 4096-byte pages and
  // 1000000 bytes requested, 244 pages give 7 bits, 128 clusters and mask 0xFE000000.
  h.ClusterMask = h.ClusterBits == 0 ? 0 : 0xFFFFFFFFu << (32 - h.ClusterBits);
  h.ClusterCount = 1u << h.ClusterBits;
  // Rounds the header up to whole pages: 80 bytes take one page of 4096, or two of 64.
  h.ClustersOffset = page_size * ((sizeof(DatabaseHeader) + page_size - 1) / page_size);
  h.DatabaseSize = h.ClustersOffset + h.ClusterCount * page_size;
  h.DatabaseType = database_type;
  h.RecordIDSize = record_id_size;
  h.RecordDataSize = record_data_size;
  h.RecordSize = record_size;
  h.RecordsPerCluster = (page_size - kClusterHeaderSize) / record_size;
  // For a page below 4 bytes the subtraction above wraps, so its quotient is replaced.
  if (page_size < kClusterHeaderSize) h.RecordsPerCluster = 0;
  h.Clients = 1;
  *out = h;
  return true;
}

// Compares instead of subtracting, since a 64-bit difference does not fit the int result.
int CompareRecordID8(const void* a, const void* b) {
  const uint64_t ka = KeyOf(a);
  const uint64_t kb = KeyOf(b);
  if (ka == kb) return 0;
  return ka > kb ? 1 : -1;
}

// The order matters: ClusterSize is checked before it is reduced and divided by, and ClusterBits
// before it is used as a shift count.
tERROR VerifyHeaderGeometry(const DatabaseHeader& h, ProblemText* problem) {
  // Clusters begin with a u32 count that is read in place: they must stay
  // word-aligned, as pages are.
  if (h.ClusterSize < kClusterHeaderSize || h.ClusterSize % 4 != 0)
    return Refuse(problem, Problem("ClusterSize %u", h.ClusterSize));
  // Summed in 64 bits so that a wrapped size shows: 8 + 0xFFFFFFF8 + 8 is 0x100000008 and does not
  // match a RecordSize of 8.
  const uint64_t record_size =
      static_cast<uint64_t>(h.RecordIDSize) + h.RecordDataSize + kRecordTrailerSize;
  if (record_size != h.RecordSize)
    return Refuse(problem, Problem("RecordSize %u, expected %llu", h.RecordSize,
                                   static_cast<unsigned long long>(record_size)));
  if (h.RecordSize == 0) return Refuse(problem, "RecordSize 0");
  const uint32_t per_cluster = (h.ClusterSize - kClusterHeaderSize) / h.RecordSize;
  if (h.RecordsPerCluster != per_cluster)
    return Refuse(problem,
                  Problem("RecordsPerCluster %u, expected %u", h.RecordsPerCluster, per_cluster));
  if (h.ClusterBits > 31) return Refuse(problem, Problem("ClusterBits %u", h.ClusterBits));
  if (h.ClusterCount != (1u << h.ClusterBits))
    return Refuse(problem,
                  Problem("ClusterCount %u with ClusterBits %u", h.ClusterCount, h.ClusterBits));
  const uint32_t mask = h.ClusterBits == 0 ? 0 : 0xFFFFFFFFu << (32 - h.ClusterBits);
  if (h.ClusterMask != mask)
    return Refuse(problem,
                  Problem("ClusterMask 0x%08X with ClusterBits %u", h.ClusterMask, h.ClusterBits));
  const uint64_t offset = static_cast<uint64_t>(h.ClusterSize) *
                          ((sizeof(DatabaseHeader) + h.ClusterSize - 1) / h.ClusterSize);
  if (h.ClustersOffset != offset)
    return Refuse(problem, Problem("ClustersOffset %u", h.ClustersOffset));
  // After ClearDatabase the image keeps its size with fewer clusters in use.
  const uint64_t used = offset + static_cast<uint64_t>(h.ClusterCount) * h.ClusterSize;
  // The first test keeps the subtraction from wrapping. With 4096-byte pages and 4 clusters, 20480
  // and 36864 pass, while 22528 leaves half a page over and is refused.
  if (h.DatabaseSize < used || (h.DatabaseSize - offset) % h.ClusterSize != 0)
    return Refuse(problem,
                  Problem("DatabaseSize %u for %u clusters", h.DatabaseSize, h.ClusterCount));
  return errOK;
}

tERROR CheckFileHeader(const DatabaseHeader& h, ProblemText* problem) {
  if (std::memcmp(h.Signature, "VELK", 4) != 0) {
    return Refuse(problem, "bad signature", errBAD_SIGNATURE);
  }
  if (h.Version != kVersion) {
    return Refuse(problem, Problem("version 0x%08X", h.Version), errVERSION_NOT_SUPPORTED);
  }
  return VerifyHeaderGeometry(h, problem);
}

}  // namespace velk
