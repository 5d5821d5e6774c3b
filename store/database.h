// The state of one VelkLedger object: the record the host keeps for it, and
// through which every routine of the module reaches the object's image.
#ifndef VELK_STORE_DATABASE_H_
#define VELK_STORE_DATABASE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "format/header.h"
#include "store/search.h"
#include "tavrin/abi.h"
#include "tavrin/velkledger_interface.h"

namespace velk {

// FileName and the paths derived from it: text of at most 519 characters.
inline constexpr size_t kPathSize = tavrin::kFileNameSize;
inline constexpr size_t kSectionNameSize = 64;

// Orders two RecordIDs: -1, 0 or 1 (the bsearch contract).
using RecordCompareFunc = int (*)(const void* a, const void* b);
// Index of the cluster that holds, or would hold, a RecordID.
using ClusterIndexFunc = uint32_t (*)(hOBJECT obj, const void* record_id);

struct SectionSecurity;

using tavrin::DBF_CHECKSUM;
using tavrin::DBF_COMPACT_ON_SAVE;
using tavrin::DBF_LOAD_ON_NAME;
using tavrin::DBF_SAVE_ON_CLOSE;
using tavrin::DBF_SCRAMBLE;

// Handle values of the platform layer kept in DatabaseData. 0 and
// kInvalidHandle both mean "none" (the host hands the record out zeroed).
using PlatformHandle = intptr_t;
inline constexpr PlatformHandle kInvalidHandle = -1;

// Where an object's last EnumRecords found its record, so that the next
// index is found from there rather than from the first cluster. It holds
// while the image is the one it was taken on and its change counter has not
// moved (store/bookkeeping.h).
struct EnumCursor {
  const DatabaseHeader* image;  // null: no cursor
  uint64_t changes;             // the image's change counter then
  uint32_t cluster;             // the cluster of the record found
  uint32_t first;               // the index of that cluster's first record
};

// The record geometry of the image an object attached to, as it was then.
// It cannot change while the object stays attached: a method that finds the
// image's header saying otherwise refuses to work on it (another client
// damaged it) rather than copy by sizes its caller's buffers do not have.
struct AttachedGeometry {
  uint32_t valid;  // 0: not taken yet
  uint32_t RecordIDSize;
  uint32_t RecordDataSize;
  uint32_t RecordSize;
  uint32_t RecordsPerCluster;
  uint32_t ClusterSize;
  uint32_t ClustersOffset;
};

// The state record the host keeps for every VelkLedger object, zero-filled
// at creation. Field order is fixed; the size registered with the host is
// sizeof(DatabaseData).
//
// Who may touch what:
// - The image (all that pHeader points to) and the fields that describe the
//   object's attachment to it (hFile, hSection, pMappingView, pHeader,
//   pfnCompare, pfnGetIndex, ScrambleKey, DayCounter, CachedDay,
//   SectionName, szTempFile, MappedSize, Cursor, Search, Geometry) are
//   read and written only under the database mutex (hMutex), by the
//   methods and ObjectClose.
// - Flags, MaxAgeDays and MaxDatabaseSize are relaxed atomic words
//   (ReadProperty, WriteProperty): any thread, at any time.
// - FileName is written by its setter without the mutex: a caller sets it
//   while no method of the same object runs; the methods read it under the
//   mutex.
// - hMutex, MutexRef, pSecurity and ZeroFill are set by ObjectInit and
//   ObjectInitDone and cleared by ObjectClose, which the host runs while no
//   method of the object is in flight.
struct DatabaseData {
  hOBJECT hMutex;                      // the "VELKv2" mutex object
  char szTempFile[kPathSize];          // temporary path derived from FileName
  PlatformHandle hFile;                // file of the file fallback
  PlatformHandle hSection;             // the region; 0 when none
  uint8_t* pMappingView;               // base of the current view
  DatabaseHeader* pHeader;             // the image; null: not initialised
  RecordCompareFunc pfnCompare;        // chosen by AssignRecordCompareFunc
  ClusterIndexFunc pfnGetIndex;        // chosen by AssignRecordCompareFunc
  uint32_t Flags;                      // DBF_* bits
  uint32_t ScrambleKey;                // running key of the file scrambler
  uint32_t ZeroFill;                   // clear newly committed bytes ourselves
  uint32_t DayCounter;                 // GetCurrentDay calls so far
  uint32_t CachedDay;                  // day of the last clock refresh
  uint32_t MaxAgeDays;                 // compaction age limit
  uint32_t MaxDatabaseSize;            // limit of the cluster area in bytes
  char FileName[kPathSize];            // database file path
  char SectionName[kSectionNameSize];  // "VELK%08X" or empty
  uint32_t MappedSize;                 // bytes covered by the view
  SectionSecurity* pSecurity;          // attributes of the sections we create
  EnumCursor Cursor;                   // where the last EnumRecords found its record
  SearchHint Search;                   // what its searches learned of the clusters
  AttachedGeometry Geometry;           // of the image at attach
  tvMutexRef MutexRef;                 // the host's way to hMutex's lock; Lock null: none
};

inline DatabaseData* Data(hOBJECT obj) { return static_cast<DatabaseData*>(obj->data); }

// How many of the image's clusters, from the first, lie wholly inside the
// object's view: a loop over clusters goes no further.
inline uint32_t ClustersInView(const DatabaseData* d, const DatabaseHeader* h) {
  const uint64_t offset = h->ClustersOffset;
  const uint64_t size = h->ClusterSize;
  if (d->MappedSize < offset) return 0;
  if (size == 0) return h->ClusterCount;
  const uint64_t fit = (d->MappedSize - offset) / size;
  return fit < h->ClusterCount ? static_cast<uint32_t>(fit) : h->ClusterCount;
}

// The u32 properties (Flags, MaxAgeDays, MaxDatabaseSize) may be set on one
// thread while a method of the same object runs on another: they are
// written and read as relaxed atomic words, so that a method sees the old
// value or the new one, whole. A method reads each once.
inline uint32_t ReadProperty(const uint32_t& field) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_relaxed);
}
inline void WriteProperty(uint32_t& field, uint32_t value) {
  std::atomic_ref<uint32_t>(field).store(value, std::memory_order_relaxed);
}

}  // namespace velk

#endif  // VELK_STORE_DATABASE_H_
