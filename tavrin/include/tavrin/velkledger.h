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
  //
  // Each method is one atomic step for every object of every process: it
  // takes the machine-wide "VELKv2" lock (InitNew, Load and Save wait up to
  // 30 s for it, the record methods 500 ms; a time-out is a negative code and
  // changes nothing), works on the shared image and releases the lock. A
  // success is 0 or a positive warning: the lock's warning that its last
  // holder died inside its critical section (the interrupted operation has
  // been finished by then). On any failure the image is as it was, except
  // where said. errNOT_INITIALIZED: the object has no database yet.

  // Makes a fresh empty database of records of `id_size` (8) + `data_size`
  // bytes sized for `requested_size` bytes of clusters, or joins the image
  // another object already holds for FileName. The file is written only by
  // Save. errGENERIC_FAILURE for a geometry the module cannot make.
  tERROR InitNew(tDWORD type, tDWORD id_size, tDWORD data_size, tDWORD requested_size);
  // Loads the database file at `path` (required), or joins the image
  // another object holds for it. Every header field, count and (with
  // DBF_CHECKSUM in the file) the digest is checked: a file that fails is
  // refused with errGENERIC_FAILURE (errBAD_SIGNATURE, errVERSION_NOT_SUPPORTED
  // for those) and the reason traced. A missing file fails the same way: use
  // OpenOrCreate to tell the two apart. The object's previous image is left
  // first, so a failed Load leaves it without a database, but for a wrong
  // digest, after which it holds the file's records.
  tERROR Load(const char* path);
  // Writes the image to `path` (required; FileName stays as it is) as a
  // new file beside it, synced and renamed over the old one, so that a
  // failed Save leaves the previous file whole. The file takes the object's Flags (checksum,
  // scrambling); with DBF_COMPACT_ON_SAVE records older than MaxAgeDays go
  // first. Every record's HitCount is reset.
  tERROR Save(const char* path);
  // Copies the record's data into `data` (RecordDataSize bytes; may be null)
  // and stamps its LastAccessDay. errRECORD_NOT_FOUND when absent.
  tERROR GetRecord(const void* id, void* data);
  // Replaces the record's data (warnRECORD_UPDATED) or inserts the record
  // (0 or the lock's warning). A full cluster first splits while the image
  // may grow within MaxDatabaseSize; at the limit it evicts its oldest
  // records, offering them to the host's receivers first (the eviction
  // message), and the insertion succeeds. errDATABASE_FULL or a remap's
  // failure when growth fails.
  tERROR UpdateRecord(const void* id, const void* data);
  // Removes the record. errRECORD_NOT_FOUND when absent.
  tERROR DeleteRecord(const void* id);
  // The database's type, RecordID size and data size; each pointer may be
  // null.
  tERROR GetDBInfo(tDWORD* type, tDWORD* id_size, tDWORD* data_size);
  // Removes every record; the image keeps its size.
  tERROR ClearDatabase();
  // The record at `index` in key order over the whole database (RecordID
  // into `id`, data into `data`; either may be null). errRECORD_NOT_FOUND
  // past the last record. Walking 0, 1, 2 ... costs one pass while no record
  // moves; a record inserted or removed in between shifts the indexes.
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
