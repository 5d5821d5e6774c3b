// The record methods of the VelkLedger interface.
//
// Each call is one atomic step for every object of every process: it takes
// the database mutex (500 ms), follows the image if another object has grown
// it, works on the shared image, and releases the mutex on every way out. A
// fault inside the work is caught, traced and returned as
// errGENERIC_FAILURE. RecordIDs are 8 bytes; data buffers RecordDataSize.
#ifndef VELK_STORE_RECORDS_H_
#define VELK_STORE_RECORDS_H_

#include "tavrin/abi.h"

namespace velk {

// Copies the record's data into `data` (when given), counts the hit and
// stamps the day. errRECORD_NOT_FOUND when there is no such record.
tERROR GetRecord(hOBJECT obj, const void* record_id, void* data);

// Stores `data` under the RecordID: warnRECORD_UPDATED when it replaced a
// record, else the frame's result (0, or 0 after a growth or an eviction).
tERROR UpdateRecord(hOBJECT obj, const void* record_id, const void* data);

// Removes the record; errRECORD_NOT_FOUND when there is none.
tERROR DeleteRecord(hOBJECT obj, const void* record_id);

// Reports the image's record parameters to the pointers that are not null.
tERROR GetDBInfo(hOBJECT obj, tDWORD* database_type, tDWORD* record_id_size,
                 tDWORD* record_data_size);

// Empties the database for every client: one empty cluster, the image's
// size and view kept.
tERROR ClearDatabase(hOBJECT obj);

// The record at `index` in ascending RecordID order; errRECORD_NOT_FOUND
// past the last one. Neither the hit count nor the day change.
tERROR EnumRecords(hOBJECT obj, tDWORD index, void* record_id, void* data);

}  // namespace velk

#endif  // VELK_STORE_RECORDS_H_
