// The VelkLedger interface as host and module agree on it: its ids, its
// property ids, the Flags bits, the method slots with their signatures and
// the eviction message. The module registers exactly this; the typed client
// (tavrin/velkledger.h) calls exactly this.
#ifndef TAVRIN_VELKLEDGER_INTERFACE_H_
#define TAVRIN_VELKLEDGER_INTERFACE_H_

#include <cstddef>
#include <cstdint>

#include "tavrin/abi.h"

namespace tavrin {

inline constexpr tDWORD kIidVelkLedger = 58001;
inline constexpr tDWORD kPidVelkLedger = 58006;  // the module's plug-in id
inline constexpr tDWORD kVelkLedgerInterfaceVersion = 1;

// Property ids.
inline constexpr tDWORD kPropInterfaceVersion = 0x21A00082;      // u32, constant
inline constexpr tDWORD kPropInterfaceDescription = 0x20900083;  // text, constant
inline constexpr tDWORD kPropFlags = 0x30402000;                 // u32
inline constexpr tDWORD kPropMaxAgeDays = 0x30402001;            // u32
inline constexpr tDWORD kPropMaxDatabaseSize = 0x30402004;       // u32
inline constexpr tDWORD kPropFileName = 0x30902003;              // text

// The bytes of FileName with its terminating zero: a path of at most
// kFileNameSize - 1 characters.
inline constexpr tDWORD kFileNameSize = 520;

// The name of the machine-wide mutex (interface 14) that every object of the
// interface locks around each method.
inline constexpr char kVelkLedgerMutexName[] = "VELKv2";

// What a new object starts with: MaxDatabaseSize (bytes of the cluster
// area) and MaxAgeDays.
inline constexpr tDWORD kDefaultMaxDatabaseSize = 0x100000;
inline constexpr tDWORD kDefaultMaxAgeDays = 180;

// Bits of the Flags property. CHECKSUM: Save stores an MD5 checksum and Load
// checks it; SCRAMBLE: Save scrambles the cluster data; COMPACT_ON_SAVE: Save
// first drops records older than MaxAgeDays; LOAD_ON_NAME: setting FileName
// loads the file; SAVE_ON_CLOSE: the last object to close saves.
inline constexpr tDWORD DBF_CHECKSUM = 0x01;
inline constexpr tDWORD DBF_SCRAMBLE = 0x02;
inline constexpr tDWORD DBF_COMPACT_ON_SAVE = 0x04;
inline constexpr tDWORD DBF_LOAD_ON_NAME = 0x08;
inline constexpr tDWORD DBF_SAVE_ON_CLOSE = 0x10;

// Method slots and their signatures.
enum VelkLedgerSlot : tDWORD {
  kSlotInitNew = 0,
  kSlotLoad = 1,
  kSlotSave = 2,
  kSlotGetRecord = 3,
  kSlotUpdateRecord = 4,
  kSlotDeleteRecord = 5,
  kSlotGetDBInfo = 6,
  kSlotClearDatabase = 7,
  kSlotEnumRecords = 8,
  kVelkLedgerMethodCount = 9,
};

using VelkInitNewFn = tERROR (*)(hOBJECT obj, tDWORD type, tDWORD id_size, tDWORD data_size,
                                 tDWORD requested_size);
using VelkLoadFn = tERROR (*)(hOBJECT obj, const char* path);
using VelkSaveFn = tERROR (*)(hOBJECT obj, const char* path);
using VelkGetRecordFn = tERROR (*)(hOBJECT obj, const void* id, void* data);
using VelkUpdateRecordFn = tERROR (*)(hOBJECT obj, const void* id, const void* data);
using VelkDeleteRecordFn = tERROR (*)(hOBJECT obj, const void* id);
using VelkGetDBInfoFn = tERROR (*)(hOBJECT obj, tDWORD* type, tDWORD* id_size, tDWORD* data_size);
using VelkClearDatabaseFn = tERROR (*)(hOBJECT obj);
using VelkEnumRecordsFn = tERROR (*)(hOBJECT obj, tDWORD index, void* id, void* data);

// Before records of a full cluster are discarded to make room, the module
// sends this message to the host's receivers. Its buffer is a copy of the
// cluster's records, each RecordSize bytes (RecordID, data, LastAccessDay,
// HitCount, little-endian), back to back; its size is their bytes. The
// receivers run on the calling thread, with the database lock held, and may
// call back into the database.
inline constexpr tDWORD kEvictionMessageClass = 0xBA94E5CF;
inline constexpr tDWORD kEvictionMessageId = 0x5FDB5FDC;

}  // namespace tavrin

#endif  // TAVRIN_VELKLEDGER_INTERFACE_H_
