/*
 * Gives an object an image with the wanted record layout, by attaching to an existing one or, when
 * that fails for whatever reason, by building a fresh header and creating the region from it. Both
 * ways meet in one layout check, after which the object is either attached or detached again.
 */
#include "region/init_new.h"

#include "format/layout.h"
#include "platform/system.h"
#include "region/mapping.h"
#include "services/trace.h"
#include "store/database.h"
#include "tavrin/errors.h"

namespace velk {

using services::kTraceError;
using services::Trace;

tERROR InitNewBody(hOBJECT obj, tDWORD database_type, tDWORD record_id_size,
                   tDWORD record_data_size, tDWORD requested_size) {
  tERROR result = OpenMappedFile(obj);
  if (result < 0) {
    Trace(obj, kTraceError, "velk\tOpen mapped (existing) file failed %terr", result);
    DatabaseHeader header;
    if (!MakeFreshHeader(&header, platform::PageSize(), database_type, record_id_size,
                         record_data_size, requested_size)) {
      // The sizes add up to more than 32 bits can hold.
      Trace(obj, kTraceError, "velk\tInitNew: no cluster geometry for a record of %I64u bytes",
            static_cast<uint64_t>(record_id_size) + record_data_size + kRecordTrailerSize);
      return errGENERIC_FAILURE;
    }
    result = CreateMappedFile(obj, &header);
    if (result < 0) {
      Trace(obj, kTraceError, "velk\tCreate mapped file failed %terr", result);
      return result;
    }
  }
  const DatabaseHeader* h = Data(obj)->pHeader;
  // The requested size is not compared, so a joiner takes the image at the size it has. On a
  // mismatch CloseMappedFile also takes back the attachment that was just counted.
  if (h->DatabaseType != database_type || h->RecordIDSize != record_id_size ||
      h->RecordDataSize != record_data_size) {
    CloseMappedFile(obj);
    Trace(obj, kTraceError, "velk\tCreate mapped errOBJECT_ALREADY_EXISTS");
    return errOBJECT_ALREADY_EXISTS;
  }
  return result;
}

}  // namespace velk
