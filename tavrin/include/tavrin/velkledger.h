// The typed client API of the VelkLedger interface.
//
// A VelkLedger owns one object of interface 58001, made on the host's root
// object. Its methods call the interface's method slots with their real
// signatures and its property accessors go through the host's property
// routing, so that a program never touches slot numbers or property ids.
//
// Usage: construct, check status(), set the properties (Flags, MaxAgeDays,
// MaxDatabaseSize, FileName), Complete(), then open a database (OpenOrCreate,
// or InitNew / Load) and call the methods. The Host must outlive the object.
//
// Properties are set before Complete(): the defaults are in place from
// construction, so what is set then is what the object starts with. A
// property may still be changed later; the module stores the value at once
// and it takes effect at its next use (Flags at the next Save, close or
// FileName write; FileName at the next InitNew or Load, or at once with
// DBF_LOAD_ON_NAME).
//
// A RecordID is given either as a pointer to its 8 bytes or as a number of
// any integral type (bool aside); a literal 0 is the key 0, nullptr a null
// RecordID pointer.
#ifndef TAVRIN_VELKLEDGER_H_
#define TAVRIN_VELKLEDGER_H_

#include <concepts>
#include <cstddef>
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

// What the numeric RecordID overloads take: any integral type but bool.
template <class K>
concept RecordKey = std::integral<K> && !std::same_as<K, bool>;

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
  // Closes the object now rather than at destruction, and returns what the
  // close reports (ObjectClose's failure: the save of the last client with
  // DBF_SAVE_ON_CLOSE), else errOK; errOK when it is closed already. Calls
  // after it fail as on an object that was never made.
  tERROR Close();

  // Opens the database file at `path`, creating a database only where no
  // file is: when nothing exists at `path` (not even a dangling symbolic
  // link), it sets FileName to `path` and calls InitNew with the geometry
  // given, which joins the image another object already holds for `path` or
  // makes a fresh one; the file itself is written by the first Save (or the
  // close, with DBF_SAVE_ON_CLOSE). When anything exists at `path` it calls
  // Load and returns its result; a file that appears while the database is
  // being created is loaded the same way. A failed Load leaves the object
  // without a database and with an empty FileName, so that neither closing
  // it nor a later InitNew saves anything over `path`: a file that does not
  // load is never overwritten. `created`, when given, tells whether a
  // database was made (or joined) rather than loaded.
  tERROR OpenOrCreate(const std::string& path, tDWORD type, tDWORD id_size, tDWORD data_size,
                      tDWORD requested_size, bool* created = nullptr);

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
  tERROR EnumRecords(tDWORD index, std::nullptr_t, void* data) {
    return EnumRecords(index, static_cast<void*>(nullptr), data);
  }
  // The same with the RecordID as a number. Templates, so that an integer
  // argument, the literal 0 included, is a key and never a null pointer.
  template <RecordKey K>
  tERROR GetRecord(K key, void* data) {
    return GetRecordByKey(static_cast<uint64_t>(key), data);
  }
  template <RecordKey K>
  tERROR UpdateRecord(K key, const void* data) {
    return UpdateRecordByKey(static_cast<uint64_t>(key), data);
  }
  template <RecordKey K>
  tERROR DeleteRecord(K key) {
    return DeleteRecordByKey(static_cast<uint64_t>(key));
  }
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
  tERROR GetRecordByKey(uint64_t key, void* data);
  tERROR UpdateRecordByKey(uint64_t key, const void* data);
  tERROR DeleteRecordByKey(uint64_t key);
  // Load; on failure leave any image and clear FileName, so that neither the
  // close nor a later InitNew writes over the file that did not load.
  tERROR LoadOrLeave(const std::string& path);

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
