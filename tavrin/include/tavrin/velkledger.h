// The typed client API of the VelkLedger interface.
//
// A VelkLedger owns one object of interface 58001, made on the host's root
// object. Its methods call the interface's method slots with their real
// signatures and its property accessors go through the host's property
// routing, so that a program never touches slot numbers or property ids.
//
// Usage: construct, check status(), set properties (Flags, FileName...),
// Complete(), then call the methods. The Host must outlive the object.
#ifndef TAVRIN_VELKLEDGER_H_
#define TAVRIN_VELKLEDGER_H_

#include <cstdint>
#include <string>

#include "tavrin/abi.h"
#include "tavrin/host.h"

namespace tavrin {

inline constexpr tDWORD kIidVelkLedger = 58001;

// Property ids.
inline constexpr tDWORD kPropInterfaceVersion = 0x21A00082;      // u32, constant
inline constexpr tDWORD kPropInterfaceDescription = 0x20900083;  // text, constant
inline constexpr tDWORD kPropFlags = 0x30402000;                 // u32
inline constexpr tDWORD kPropMaxAgeDays = 0x30402001;            // u32
inline constexpr tDWORD kPropMaxDatabaseSize = 0x30402004;       // u32
inline constexpr tDWORD kPropFileName = 0x30902003;              // text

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

extern "C" {
typedef tERROR (*VelkInitNewFn)(hOBJECT obj, tDWORD type, tDWORD id_size, tDWORD data_size,
                                tDWORD requested_size);
typedef tERROR (*VelkLoadFn)(hOBJECT obj, const char* path);
typedef tERROR (*VelkSaveFn)(hOBJECT obj, const char* path);
typedef tERROR (*VelkGetRecordFn)(hOBJECT obj, const void* id, void* data);
typedef tERROR (*VelkUpdateRecordFn)(hOBJECT obj, const void* id, const void* data);
typedef tERROR (*VelkDeleteRecordFn)(hOBJECT obj, const void* id);
typedef tERROR (*VelkGetDBInfoFn)(hOBJECT obj, tDWORD* type, tDWORD* id_size, tDWORD* data_size);
typedef tERROR (*VelkClearDatabaseFn)(hOBJECT obj);
typedef tERROR (*VelkEnumRecordsFn)(hOBJECT obj, tDWORD index, void* id, void* data);
}

// A RecordID is 8 bytes: the key's low u32 word in bytes 0-3 and its high
// word in bytes 4-7, each little-endian.
inline constexpr size_t kRecordIdBytes = 8;
void StoreRecordKey(void* id, uint64_t key);
uint64_t LoadRecordKey(const void* id);

class VelkLedger {
 public:
  explicit VelkLedger(Host& host);
  ~VelkLedger();
  VelkLedger(const VelkLedger&) = delete;
  VelkLedger& operator=(const VelkLedger&) = delete;

  // The result of creating the object (ObjectInit), then of Complete().
  tERROR status() const { return status_; }
  hOBJECT handle() const { return obj_; }
  // ObjectInitDone. Methods before it give errOBJECT_NOT_COMPLETE.
  tERROR Complete();

  // ---- methods; each returns the method's result ----
  tERROR InitNew(tDWORD type, tDWORD id_size, tDWORD data_size, tDWORD requested_size);
  tERROR Load(const char* path);
  tERROR Save(const char* path);
  tERROR GetRecord(const void* id, void* data);
  tERROR UpdateRecord(const void* id, const void* data);
  tERROR DeleteRecord(const void* id);
  tERROR GetDBInfo(tDWORD* type, tDWORD* id_size, tDWORD* data_size);
  tERROR ClearDatabase();
  tERROR EnumRecords(tDWORD index, void* id, void* data);
  // The same with the RecordID as a number.
  tERROR GetRecord(uint64_t key, void* data);
  tERROR UpdateRecord(uint64_t key, const void* data);
  tERROR DeleteRecord(uint64_t key);
  tERROR EnumRecords(tDWORD index, uint64_t* key, void* data);

  // ---- properties ----
  tERROR GetInterfaceVersion(tDWORD* out);
  tERROR GetInterfaceDescription(std::string* out);
  tERROR GetFlags(tDWORD* out) { return GetU32(kPropFlags, out); }
  tERROR SetFlags(tDWORD value) { return SetU32(kPropFlags, value); }
  tERROR GetMaxAgeDays(tDWORD* out) { return GetU32(kPropMaxAgeDays, out); }
  tERROR SetMaxAgeDays(tDWORD value) { return SetU32(kPropMaxAgeDays, value); }
  tERROR GetMaxDatabaseSize(tDWORD* out) { return GetU32(kPropMaxDatabaseSize, out); }
  tERROR SetMaxDatabaseSize(tDWORD value) { return SetU32(kPropMaxDatabaseSize, value); }
  tERROR GetFileName(std::string* out) { return GetText(kPropFileName, out); }
  tERROR SetFileName(const std::string& path);

 private:
  // The method in `slot` cast to its signature; a negative code when the
  // object cannot be called (not made, not complete, no such method).
  template <class Fn>
  tERROR Resolve(tDWORD slot, Fn* out);
  // Reads the method table again (at Complete, and after any object of the
  // host was closed, since that may have been this one).
  tERROR Refresh();
  tERROR GetU32(tDWORD prop_id, tDWORD* out);
  tERROR SetU32(tDWORD prop_id, tDWORD value);
  tERROR GetText(tDWORD prop_id, std::string* out);

  Host& host_;
  hOBJECT obj_ = nullptr;
  tERROR status_ = errOK;
  bool complete_ = false;
  tvMethod methods_[kVelkLedgerMethodCount] = {};
  uint64_t closes_seen_ = 0;  // the host's close count when methods_ was read
};

}  // namespace tavrin

#endif  // TAVRIN_VELKLEDGER_H_
