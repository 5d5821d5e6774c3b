// The VelkLedger properties and their accessors.
//
// Every accessor takes the object, an out size (set before any check, so a
// refused call still reports the size needed), the property id (not read),
// a buffer that may be null (a size query) and the buffer's size.
#ifndef VELK_MODULE_PROPERTIES_H_
#define VELK_MODULE_PROPERTIES_H_

#include "tavrin/abi.h"

namespace velk {

// u32 properties: out size 4; errBUFFER_TOO_SMALL for a buffer below 4
// bytes. The setters store the value without a range check.
tERROR GetFlags(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, void* buffer, tDWORD size);
tERROR SetFlags(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, void* buffer, tDWORD size);
tERROR GetMaxAgeDays(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, void* buffer, tDWORD size);
tERROR SetMaxAgeDays(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, void* buffer, tDWORD size);
tERROR GetMaxDatabaseSize(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, void* buffer, tDWORD size);
tERROR SetMaxDatabaseSize(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, void* buffer, tDWORD size);

// FileName: the getter reports length + 1; the setter refuses a buffer of
// more than 521 bytes or a text of more than 519 characters (out size 520,
// the name unchanged). With DBF_LOAD_ON_NAME and a database initialised, a
// new non-empty name is loaded at once; the setter returns 0 whatever Load
// did.
tERROR GetFileName(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, void* buffer, tDWORD size);
tERROR SetFileName(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, void* buffer, tDWORD size);

}  // namespace velk

#endif  // VELK_MODULE_PROPERTIES_H_
