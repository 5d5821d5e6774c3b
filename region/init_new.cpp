#include "region/init_new.h"

#include "host/services.h"
#include "host/trace.h"
#include "platform/guard.h"
#include "platform/system.h"
#include "region/mapping.h"
#include "store/database.h"
#include "store/layout.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using host::kLevelError;
using host::Trace;

tERROR InitNewBody(hOBJECT obj, tDWORD database_type, tDWORD record_id_size,
                   tDWORD record_data_size, tDWORD requested_size) {
  tERROR result = OpenMappedFile(obj);
  if (result < 0) {
    Trace(obj, kLevelError, "velk\tOpen mapped (existing) file failed %terr", result);
    DatabaseHeader header;
    if (!MakeFreshHeader(&header, platform::PageSize(), database_type, record_id_size,
                         record_data_size, requested_size)) {
      // The sizes add up to more than 32 bits can hold.
      Trace(obj, kLevelError, "velk\tInitNew: no cluster geometry for a record of %I64u bytes",
            static_cast<uint64_t>(record_id_size) + record_data_size + kRecordTrailerSize);
      return errGENERIC_FAILURE;
    }
    result = CreateMappedFile(obj, &header);
    if (result < 0) {
      Trace(obj, kLevelError, "velk\tCreate mapped file failed %terr", result);
      return result;
    }
  }
  const DatabaseHeader* h = Data(obj)->pHeader;
  if (h->DatabaseType != database_type || h->RecordIDSize != record_id_size ||
      h->RecordDataSize != record_data_size) {
    CloseMappedFile(obj);
    Trace(obj, kLevelError, "velk\tCreate mapped errOBJECT_ALREADY_EXISTS");
    return errOBJECT_ALREADY_EXISTS;
  }
  return result;
}

}  // namespace

tERROR InitNew(hOBJECT obj, tDWORD database_type, tDWORD record_id_size, tDWORD record_data_size,
               tDWORD requested_size) {
  Trace(obj, host::kLevelMilestone, "velk\tInitNew: size=%d", requested_size);
  const tERROR lock = host::SyncLock(obj, host::kLockTimeoutDatabaseMs);
  if (lock < 0) {
    Trace(obj, kLevelError, "velk\tSyncronisation failed with %terr", lock);
    return lock;
  }
  tERROR result = errGENERIC_FAILURE;
  const uint32_t fault = platform::Guarded([&] {
    result = InitNewBody(obj, database_type, record_id_size, record_data_size, requested_size);
  });
  if (fault != platform::kNoFault) {
    Trace(obj, kLevelError, "velk\tInitNew: exception handled 0x%08X", fault);
    result = errGENERIC_FAILURE;
  }
  host::SyncRelease(obj);
  return result;
}

}  // namespace velk
