// The nine methods of the VelkLedger interface, as the host calls them.
//
// Each is one atomic step for every object of every process: it runs in the
// method frame (module/frame.h), which takes the database mutex (500 ms for
// the record methods, 30 s for InitNew, Load and Save), follows the image
// when another object has grown it, and releases the mutex on every way out.
// A fault inside is traced as "<method>: exception handled" and returned as
// errGENERIC_FAILURE; a failed lock is returned as it is. On success the
// result is the method's own, or the lock's (0, or the positive warning that
// its last holder died).
#ifndef VELK_MODULE_METHODS_H_
#define VELK_MODULE_METHODS_H_

#include "tavrin/abi.h"

namespace velk {

// Joins the image of FileName or creates a fresh one (region/init_new.h).
tERROR InitNew(hOBJECT obj, tDWORD database_type, tDWORD record_id_size, tDWORD record_data_size,
               tDWORD requested_size);
// Reads a database file into the shared image (persist/load.h).
tERROR Load(hOBJECT obj, const char* path);
// Writes the shared image to a database file (persist/save.h).
tERROR Save(hOBJECT obj, const char* path);
// The record methods (store/records.h).
tERROR GetRecord(hOBJECT obj, const void* record_id, void* data);
tERROR UpdateRecord(hOBJECT obj, const void* record_id, const void* data);
tERROR DeleteRecord(hOBJECT obj, const void* record_id);
tERROR GetDBInfo(hOBJECT obj, tDWORD* database_type, tDWORD* record_id_size,
                 tDWORD* record_data_size);
tERROR ClearDatabase(hOBJECT obj);
tERROR EnumRecords(hOBJECT obj, tDWORD index, void* record_id, void* data);

}  // namespace velk

#endif  // VELK_MODULE_METHODS_H_
