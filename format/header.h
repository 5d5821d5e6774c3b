// The database image as it lies in memory and, in its stored form, in a
// file: the 80-byte DatabaseHeader, zeros up to ClustersOffset, then
// ClusterCount clusters of ClusterSize bytes. A cluster is a u32
// RecordsInCluster followed by its records, sorted by RecordID. A record is
// RecordID (8), Data (RecordDataSize), LastAccessDay (u32), HitCount (u32).
// Everything is little-endian. The file stores the header, then each
// cluster's count and its records without HitCount.
#ifndef VELK_FORMAT_HEADER_H_
#define VELK_FORMAT_HEADER_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk {

static_assert(std::endian::native == std::endian::little,
              "the image and the file are little-endian and are read in place");

inline constexpr uint32_t kSignature = 0x4B4C4556;  // "VELK" read as a u32
inline constexpr uint32_t kVersion = 0x00010000;
inline constexpr uint32_t kClusterHeaderSize = 4;
inline constexpr uint32_t kRecordTrailerSize = 8;  // LastAccessDay, HitCount
inline constexpr uint32_t kRecordIDSize = 8;
// The bytes a record takes in a file: all but its HitCount.
inline constexpr uint32_t StoredRecordSize(uint32_t record_size) { return record_size - 4; }

struct DatabaseHeader {
  char Signature[4];
  uint32_t Version;
  uint8_t CheckSum[16];
  uint32_t ClusterBits;
  uint32_t ClusterMask;
  uint32_t ClusterCount;
  uint32_t ClustersOffset;
  uint32_t DatabaseSize;
  uint32_t ClusterSize;
  uint32_t ClusterHeaderSize;
  uint32_t DatabaseType;
  uint32_t RecordIDSize;
  uint32_t RecordDataSize;
  uint32_t RecordSize;
  uint32_t RecordsPerCluster;
  uint32_t Clients;
  uint32_t FileFlags;
};

static_assert(sizeof(DatabaseHeader) == 80);
static_assert(offsetof(DatabaseHeader, Signature) == 0);
static_assert(offsetof(DatabaseHeader, Version) == 4);
static_assert(offsetof(DatabaseHeader, CheckSum) == 8);
static_assert(offsetof(DatabaseHeader, ClusterBits) == 24);
static_assert(offsetof(DatabaseHeader, ClusterMask) == 28);
static_assert(offsetof(DatabaseHeader, ClusterCount) == 32);
static_assert(offsetof(DatabaseHeader, ClustersOffset) == 36);
static_assert(offsetof(DatabaseHeader, DatabaseSize) == 40);
static_assert(offsetof(DatabaseHeader, ClusterSize) == 44);
static_assert(offsetof(DatabaseHeader, ClusterHeaderSize) == 48);
static_assert(offsetof(DatabaseHeader, DatabaseType) == 52);
static_assert(offsetof(DatabaseHeader, RecordIDSize) == 56);
static_assert(offsetof(DatabaseHeader, RecordDataSize) == 60);
static_assert(offsetof(DatabaseHeader, RecordSize) == 64);
static_assert(offsetof(DatabaseHeader, RecordsPerCluster) == 68);
static_assert(offsetof(DatabaseHeader, Clients) == 72);
static_assert(offsetof(DatabaseHeader, FileFlags) == 76);

// ---- addressing -------------------------------------------------------------
// Records are RecordSize bytes back to back, so their fields need not be
// aligned: every field inside a record is read and written bytewise.

inline uint32_t Load32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store32(void* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Copies `size` bytes of a record, eight at a time and then the rest: a
// record is a few words, and a call per record costs more than its bytes.
inline void CopyRecordBytes(uint8_t* to, const uint8_t* from, uint32_t size) {
  uint32_t k = 0;
  for (; k + 8 <= size; k += 8) {
    uint64_t word;
    std::memcpy(&word, from + k, sizeof word);
    std::memcpy(to + k, &word, sizeof word);
  }
  if (k + 4 <= size) {
    Store32(to + k, Load32(from + k));
    k += 4;
  }
  for (; k < size; ++k) to[k] = from[k];
}

// Asks for the `size` bytes at `p` to come into the cache, for a pass over
// the image that reads them next and is busy meanwhile with those before:
// the image is larger than the cache, and a cluster waited for costs more
// than hashing one.
inline void PrefetchBytes(const void* p, size_t size) {
  const auto* bytes = static_cast<const char*>(p);
  for (size_t k = 0; k < size; k += 64) __builtin_prefetch(bytes + k);
}

inline uint8_t* ClusterAt(DatabaseHeader* h, uint32_t index) {
  return reinterpret_cast<uint8_t*>(h) + h->ClustersOffset +
         static_cast<size_t>(index) * h->ClusterSize;
}
// The cluster's RecordsInCluster word (clusters start on a page boundary).
inline uint32_t& RecordsInCluster(uint8_t* cluster) {
  return *reinterpret_cast<uint32_t*>(cluster);
}
inline uint8_t* FirstRecord(uint8_t* cluster) { return cluster + kClusterHeaderSize; }
inline uint8_t* RecordAt(const DatabaseHeader* h, uint8_t* cluster, uint32_t j) {
  return FirstRecord(cluster) + static_cast<size_t>(j) * h->RecordSize;
}
inline uint8_t* RecordData(const DatabaseHeader* h, uint8_t* record) {
  return record + h->RecordIDSize;
}
inline uint32_t GetLastAccessDay(const DatabaseHeader* h, const uint8_t* record) {
  return Load32(record + h->RecordSize - 8);
}
inline void SetLastAccessDay(const DatabaseHeader* h, uint8_t* record, uint32_t day) {
  Store32(record + h->RecordSize - 8, day);
}
inline uint32_t GetHitCount(const DatabaseHeader* h, const uint8_t* record) {
  return Load32(record + h->RecordSize - 4);
}
inline void SetHitCount(const DatabaseHeader* h, uint8_t* record, uint32_t hits) {
  Store32(record + h->RecordSize - 4, hits);
}
// The RecordID as the u64 it is ordered by: high word (bytes 4..7) first.
inline uint64_t KeyOf(const void* record_id) {
  const auto* b = static_cast<const uint8_t*>(record_id);
  return (static_cast<uint64_t>(Load32(b + 4)) << 32) | Load32(b);
}
inline void StoreKey(void* record_id, uint64_t key) {
  auto* b = static_cast<uint8_t*>(record_id);
  Store32(b, static_cast<uint32_t>(key));
  Store32(b + 4, static_cast<uint32_t>(key >> 32));
}

}  // namespace velk

#endif  // VELK_FORMAT_HEADER_H_
