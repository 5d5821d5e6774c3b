// The typed client API of the VelkLedger interface.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host_impl.h"
#include "tavrin/velkledger.h"

namespace tavrin {

void StoreRecordKey(void* id, uint64_t key) {
  auto* b = static_cast<unsigned char*>(id);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(key >> (8 * i));
}

uint64_t LoadRecordKey(const void* id) {
  const auto* b = static_cast<const unsigned char*>(id);
  uint64_t key = 0;
  for (int i = 7; i >= 0; --i) key = (key << 8) | b[i];
  return key;
}

VelkLedger::VelkLedger(Host& host) : host_(host) {
  status_ = host_.CreateObject(host_.root(), kIidVelkLedger, &obj_);
}

VelkLedger::~VelkLedger() {
  if (obj_ != nullptr) host_.CloseObject(obj_);
}

tERROR VelkLedger::Complete() {
  if (obj_ == nullptr) return status_;
  if (complete_) return errPARAMETER_INVALID;  // once only, as for the host
  status_ = host_.CompleteObject(obj_);
  complete_ = status_ >= 0;
  if (complete_) Refresh();
  return status_;
}

tERROR VelkLedger::Close() {
  if (obj_ == nullptr) return errOK;
  hOBJECT obj = obj_;
  obj_ = nullptr;
  complete_ = false;
  status_ = errPARAMETER_INVALID;
  return host_.CloseObject(obj);
}

tERROR VelkLedger::Refresh() {
  if (obj_ == nullptr) return status_ < 0 ? status_ : errPARAMETER_INVALID;
  if (!complete_) return errOBJECT_NOT_COMPLETE;
  // Read before the table: a close that races with the reading is seen by
  // the next call.
  const uint64_t closes = host_.CloseCount();
  for (tDWORD slot = 0; slot < kVelkLedgerMethodCount; ++slot) {
    methods_[slot] = host_.Method(obj_, slot);  // null once the object is gone
  }
  closes_seen_ = closes;
  return errOK;
}

// The methods are read once; a close anywhere in the host makes the next call
// read them again, so that a closed object's calls still fail as the host
// answers for it.
template <class Fn>
tERROR VelkLedger::Resolve(tDWORD slot, Fn* out) {
  if (!complete_ || closes_seen_ != host_.CloseCount()) [[unlikely]] {
    const tERROR r = Refresh();
    if (r < 0) return r;
  }
  tvMethod method = methods_[slot];
  if (method == nullptr) return errMETHOD_NOT_FOUND;
  *out = reinterpret_cast<Fn>(method);
  return errOK;
}

tERROR VelkLedger::InitNew(tDWORD type, tDWORD id_size, tDWORD data_size, tDWORD requested_size) {
  VelkInitNewFn fn;
  const tERROR r = Resolve(kSlotInitNew, &fn);
  return r < 0 ? r : fn(obj_, type, id_size, data_size, requested_size);
}

tERROR VelkLedger::Load(const char* path) {
  VelkLoadFn fn;
  const tERROR r = Resolve(kSlotLoad, &fn);
  return r < 0 ? r : fn(obj_, path);
}

tERROR VelkLedger::Save(const char* path) {
  VelkSaveFn fn;
  const tERROR r = Resolve(kSlotSave, &fn);
  return r < 0 ? r : fn(obj_, path);
}

tERROR VelkLedger::GetRecord(const void* id, void* data) {
  VelkGetRecordFn fn;
  const tERROR r = Resolve(kSlotGetRecord, &fn);
  return r < 0 ? r : fn(obj_, id, data);
}

tERROR VelkLedger::UpdateRecord(const void* id, const void* data) {
  VelkUpdateRecordFn fn;
  const tERROR r = Resolve(kSlotUpdateRecord, &fn);
  return r < 0 ? r : fn(obj_, id, data);
}

tERROR VelkLedger::DeleteRecord(const void* id) {
  VelkDeleteRecordFn fn;
  const tERROR r = Resolve(kSlotDeleteRecord, &fn);
  return r < 0 ? r : fn(obj_, id);
}

tERROR VelkLedger::GetDBInfo(tDWORD* type, tDWORD* id_size, tDWORD* data_size) {
  VelkGetDBInfoFn fn;
  const tERROR r = Resolve(kSlotGetDBInfo, &fn);
  return r < 0 ? r : fn(obj_, type, id_size, data_size);
}

tERROR VelkLedger::ClearDatabase() {
  VelkClearDatabaseFn fn;
  const tERROR r = Resolve(kSlotClearDatabase, &fn);
  return r < 0 ? r : fn(obj_);
}

tERROR VelkLedger::EnumRecords(tDWORD index, void* id, void* data) {
  VelkEnumRecordsFn fn;
  const tERROR r = Resolve(kSlotEnumRecords, &fn);
  return r < 0 ? r : fn(obj_, index, id, data);
}

tERROR VelkLedger::GetRecordByKey(uint64_t key, void* data) {
  unsigned char id[kRecordIdBytes];
  StoreRecordKey(id, key);
  return GetRecord(static_cast<const void*>(id), data);
}

tERROR VelkLedger::UpdateRecordByKey(uint64_t key, const void* data) {
  unsigned char id[kRecordIdBytes];
  StoreRecordKey(id, key);
  return UpdateRecord(static_cast<const void*>(id), data);
}

tERROR VelkLedger::DeleteRecordByKey(uint64_t key) {
  unsigned char id[kRecordIdBytes];
  StoreRecordKey(id, key);
  return DeleteRecord(static_cast<const void*>(id));
}

tERROR VelkLedger::EnumRecords(tDWORD index, uint64_t* key, void* data) {
  unsigned char id[kRecordIdBytes] = {};
  const tERROR r = EnumRecords(index, static_cast<void*>(id), data);
  if (r >= 0 && key != nullptr) *key = LoadRecordKey(id);
  return r;
}

namespace {

// Nothing at all is at `path`: lstat, so that a dangling symbolic link counts
// as something. Any other answer (no permission, not a directory on the way)
// is not "missing" either: Load then reports it.
bool NothingAt(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

tERROR VelkLedger::OpenOrCreate(const std::string& path, tDWORD type, tDWORD id_size,
                                tDWORD data_size, tDWORD requested_size, bool* created) {
  if (created != nullptr) *created = false;
  if (!NothingAt(path)) return LoadOrLeave(path);
  tERROR r = SetFileName(path);
  if (r < 0) return r;
  r = InitNew(type, id_size, data_size, requested_size);
  if (r < 0 || NothingAt(path)) {
    if (created != nullptr) *created = r >= 0;
    return r;
  }
  // Another process saved the file since the check. Load takes it: it
  // leaves the image made here (empty, unless others joined it, and then
  // Load joins it again).
  return LoadOrLeave(path);
}

tERROR VelkLedger::LoadOrLeave(const std::string& path) {
  const tERROR r = Load(path.c_str());
  if (r < 0) {
    // Loading "" fails before it reads anything and after it has left the
    // object's image, and empties FileName: nothing is left to save.
    Load("");
  }
  return r;
}

// ---- properties -------------------------------------------------------------------

tERROR VelkLedger::GetInterfaceVersion(tDWORD* out) { return GetU32(kPropInterfaceVersion, out); }

tERROR VelkLedger::GetInterfaceDescription(std::string* out) {
  return GetText(kPropInterfaceDescription, out);
}

tERROR VelkLedger::SetFileName(const std::string& path) {
  if (obj_ == nullptr) return status_;
  return host_.SetProperty(obj_, kPropFileName, path.c_str(), static_cast<tDWORD>(path.size() + 1),
                           nullptr);
}

tERROR VelkLedger::GetU32(tDWORD prop_id, tDWORD* out) {
  if (obj_ == nullptr) return status_;
  if (out == nullptr) return errPARAMETER_INVALID;
  return host_.GetProperty(obj_, prop_id, out, sizeof *out, nullptr);
}

tERROR VelkLedger::SetU32(tDWORD prop_id, tDWORD value) {
  if (obj_ == nullptr) return status_;
  return host_.SetProperty(obj_, prop_id, &value, sizeof value, nullptr);
}

// Asks for the size first, then reads the text with its NUL.
tERROR VelkLedger::GetText(tDWORD prop_id, std::string* out) {
  if (obj_ == nullptr) return status_;
  if (out == nullptr) return errPARAMETER_INVALID;
  tDWORD size = 0;
  tERROR r = host_.GetProperty(obj_, prop_id, nullptr, 0, &size);
  if (r < 0) return r;
  std::vector<char> buffer(size + 1, '\0');
  r = host_.GetProperty(obj_, prop_id, buffer.data(), size, &size);
  if (r < 0) return r;
  out->assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
  return r;
}

}  // namespace tavrin
