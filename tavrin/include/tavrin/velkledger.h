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
#include "tavrin/velkledger_interface.h"

namespace tavrin {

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
