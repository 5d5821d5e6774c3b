/*
 * Gives access to an object's settings in one fixed order: report the size, accept a null buffer
 * as success, check the buffer, then copy. The u32 properties share GetU32 and SetU32, which
 * differ only in the direction of the copy. FileName has its own pair because its size varies and
 * because setting it can start a Load.
 */
#include "module/properties.h"

#include <cstring>

#include "module/methods.h"
#include "store/database.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

// The largest buffer the FileName setter takes: the field and one more byte.
constexpr tDWORD kFileNameBufferLimit = kPathSize + 1;
// One byte of the field is kept for the NUL: 520 - 1 = 519 characters.
constexpr size_t kFileNameMaxLength = kPathSize - 1;

void SetOutSize(tDWORD* out_size, tDWORD value) {
  if (out_size != nullptr) *out_size = value;
}

// The caller has already read the property, so a size query and a copy use the same value. A
// larger buffer is fine; only its first four bytes are written.
tERROR GetU32(uint32_t value, tDWORD* out_size, void* buffer, tDWORD size) {
  SetOutSize(out_size, sizeof(uint32_t));
  if (buffer == nullptr) return 0;
  if (size < sizeof(uint32_t)) return errBUFFER_TOO_SMALL;
  std::memcpy(buffer, &value, sizeof value);
  return 0;
}

tERROR SetU32(uint32_t* field, tDWORD* out_size, const void* buffer, tDWORD size) {
  SetOutSize(out_size, sizeof(uint32_t));
  if (buffer == nullptr) return 0;
  if (size < sizeof(uint32_t)) return errBUFFER_TOO_SMALL;
  // The bytes go to a local first, so the field changes in one WriteProperty and the caller's
  // buffer needs no alignment.
  uint32_t value;
  std::memcpy(&value, buffer, sizeof value);
  WriteProperty(*field, value);
  return 0;
}

}  // namespace

tERROR GetFlags(hOBJECT obj, tDWORD* out_size, tDWORD, void* buffer, tDWORD size) {
  return GetU32(ReadProperty(Data(obj)->Flags), out_size, buffer, size);
}
tERROR SetFlags(hOBJECT obj, tDWORD* out_size, tDWORD, void* buffer, tDWORD size) {
  return SetU32(&Data(obj)->Flags, out_size, buffer, size);
}
tERROR GetMaxAgeDays(hOBJECT obj, tDWORD* out_size, tDWORD, void* buffer, tDWORD size) {
  return GetU32(ReadProperty(Data(obj)->MaxAgeDays), out_size, buffer, size);
}
tERROR SetMaxAgeDays(hOBJECT obj, tDWORD* out_size, tDWORD, void* buffer, tDWORD size) {
  return SetU32(&Data(obj)->MaxAgeDays, out_size, buffer, size);
}
tERROR GetMaxDatabaseSize(hOBJECT obj, tDWORD* out_size, tDWORD, void* buffer, tDWORD size) {
  return GetU32(ReadProperty(Data(obj)->MaxDatabaseSize), out_size, buffer, size);
}
tERROR SetMaxDatabaseSize(hOBJECT obj, tDWORD* out_size, tDWORD, void* buffer, tDWORD size) {
  return SetU32(&Data(obj)->MaxDatabaseSize, out_size, buffer, size);
}

tERROR GetFileName(hOBJECT obj, tDWORD* out_size, tDWORD, void* buffer, tDWORD size) {
  const DatabaseData* d = Data(obj);
  // The scan stops one byte before the field's end, so length + 1 is at most the field's size.
  const size_t length = strnlen(d->FileName, sizeof d->FileName - 1);
  SetOutSize(out_size, static_cast<tDWORD>(length + 1));
  if (buffer == nullptr) return 0;
  if (size < length + 1) return errBUFFER_TOO_SMALL;
  std::memcpy(buffer, d->FileName, length);
  static_cast<char*>(buffer)[length] = '\0';
  return 0;
}

tERROR SetFileName(hOBJECT obj, tDWORD* out_size, tDWORD, void* buffer, tDWORD size) {
  DatabaseData* d = Data(obj);
  // Reports the whole field for a null or refused buffer; an accepted name replaces it below with
  // its own length + 1.
  SetOutSize(out_size, static_cast<tDWORD>(kPathSize));
  if (buffer == nullptr) return 0;
  if (size > kFileNameBufferLimit) return errBUFFER_TOO_SMALL;
  // The text ends at its NUL or at the end of the buffer, whichever comes
  // first: nothing past the buffer is read.
  const size_t length = strnlen(static_cast<const char*>(buffer), size);
  // Tested before the copy, so a refused text leaves the old name whole. At the maximum of 519 the
  // NUL lands in the field's last byte.
  if (length > kFileNameMaxLength) return errBUFFER_TOO_SMALL;
  std::memcpy(d->FileName, buffer, length);
  d->FileName[length] = '\0';
  SetOutSize(out_size, static_cast<tDWORD>(length + 1));
  // Must follow the copy, since Load is handed the field itself. An empty name or an object
  // without a header stops at storing.
  if ((ReadProperty(d->Flags) & DBF_LOAD_ON_NAME) != 0 && length != 0 && d->pHeader != nullptr)
    Load(obj, d->FileName);
  return 0;
}

}  // namespace velk
