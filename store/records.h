// The record operations of the VelkLedger interface on an object's image.
//
// Each runs inside the method frame: the database mutex is held, the view
// covers the whole image, and a fault ends the method. `start` is the
// frame's result so far (the lock's result, or 0 after a remap); a body
// returns it on success unless it has a result of its own. RecordIDs are 8
// bytes; data buffers RecordDataSize.
#ifndef VELK_STORE_RECORDS_H_
#define VELK_STORE_RECORDS_H_

#include "store/view_control.h"
#include "tavrin/abi.h"

namespace velk {

// Copies the record's data into `data` (when given), counts the hit and
// stamps the day. errRECORD_NOT_FOUND when there is no such record.
tERROR GetRecordBody(hOBJECT obj, const void* record_id, void* data, tERROR start);

// Stores `data` under the RecordID: warnRECORD_UPDATED when it replaced a
// record, else `start` (0 after a growth or an eviction). A full cluster is
// split through `view`, or, at the size limit, evicted from.
tERROR UpdateRecordBody(hOBJECT obj, const void* record_id, const void* data, tERROR start,
                        const ViewControl& view);

// Removes the record; errRECORD_NOT_FOUND when there is none.
tERROR DeleteRecordBody(hOBJECT obj, const void* record_id, tERROR start);

// Reports the image's record parameters to the pointers that are not null.
tERROR GetDBInfoBody(hOBJECT obj, tDWORD* database_type, tDWORD* record_id_size,
                     tDWORD* record_data_size, tERROR start);

// Empties the database for every client: one empty cluster, the image's
// size and view kept.
tERROR ClearDatabaseBody(hOBJECT obj, tERROR start);

// The record at `index` in ascending RecordID order; errRECORD_NOT_FOUND
// past the last one. Neither the hit count nor the day change.
tERROR EnumRecordsBody(hOBJECT obj, tDWORD index, void* record_id, void* data, tERROR start);

}  // namespace velk

#endif  // VELK_STORE_RECORDS_H_
