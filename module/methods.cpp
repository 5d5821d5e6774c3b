/*
 * Turns each interface call into a closure that RunMethod runs under a MethodFrame, while the work
 * itself is done by a body function declared elsewhere. Most closures hand the frame's start value
 * on to their body; InitNew and Load ignore it. Load and Save also pass a second closure, which
 * finishes what the body began and returns the result unchanged.
 */
#include "module/methods.h"

#include "module/frame.h"
#include "persist/load.h"
#include "persist/save.h"
#include "platform/guard.h"
#include "region/init_new.h"
#include "region/mapping.h"
#include "services/trace.h"
#include "store/records.h"

namespace velk {
namespace {

using services::Trace;

// The frames of the record calls, made once rather than on every call.
constexpr MethodFrame kGetRecordFrame = kRecordMethod("GetRecord");
constexpr MethodFrame kUpdateRecordFrame = kRecordMethod("UpdateRecord", true, true);
constexpr MethodFrame kDeleteRecordFrame = kRecordMethod("DeleteRecord", true, true);
constexpr MethodFrame kEnumRecordsFrame = kRecordMethod("EnumRecords");

}  // namespace

tERROR InitNew(hOBJECT obj, tDWORD database_type, tDWORD record_id_size, tDWORD record_data_size,
               tDWORD requested_size) {
  // Traced before RunMethod, so the request is reported even when the lock then fails.
  Trace(obj, services::kTraceMilestone, "velk\tInitNew: size=%d", requested_size);
  return RunMethod(obj, kDatabaseMethod("InitNew", false), [&](tERROR) {
    return InitNewBody(obj, database_type, record_id_size, record_data_size, requested_size);
  });
}

tERROR Load(hOBJECT obj, const char* path) {
  // Declared outside RunMethod because both closures need it: LoadBody works on it, then
  // FinishLoad gets the same state together with the result.
  LoadState state;
  return RunMethod(
      obj, kDatabaseMethod("Load", false), [&](tERROR) { return LoadBody(obj, path, &state); },
      [&](tERROR result) {
        FinishLoad(obj, result, &state);
        return result;
      });
}

tERROR Save(hOBJECT obj, const char* path) {
  // Shared by the body and the finishing closure. FinishSave is not given the result, so what it
  // must know about the save has to be in here.
  SaveState state;
  return RunMethod(
      obj, kDatabaseMethod("Save", true),
      [&](tERROR start) { return SaveBody(obj, path, start, &state); },
      [&](tERROR result) {
        FinishSave(obj, &state);
        return result;
      });
}

tERROR GetRecord(hOBJECT obj, const void* record_id, void* data) {
  return RunMethod(obj, kGetRecordFrame,
                   [&](tERROR start) { return GetRecordBody(obj, record_id, data, start); });
}

tERROR UpdateRecord(hOBJECT obj, const void* record_id, const void* data) {
  // The key is traced before the lock is taken; a key that cannot be read
  // is reported by the body. Nothing is read for a trace that is off.
  if (!services::trace_internal::Dropped(services::kTraceMilestone)) {
    // The 0 is never traced: the line is written only if the key was read without a fault.
    uint64_t key = 0;
    // The caller's pointer is read outside the method frame here, so it needs a guard of its own.
    // A null or unreadable key only skips the trace, and the call goes on to the body.
    if (platform::Guarded([&] {
          platform::RequireNonNull(record_id);
          key = KeyOf(record_id);
        }) == platform::kNoFault)
      Trace(obj, services::kTraceMilestone, "velk\tUpdateRecord %016I64X", key);
  }
  return RunMethod(obj, kUpdateRecordFrame, [&](tERROR start) {
    return UpdateRecordBody(obj, record_id, data, start, kFrameView);
  });
}

tERROR DeleteRecord(hOBJECT obj, const void* record_id) {
  return RunMethod(obj, kDeleteRecordFrame,
                   [&](tERROR start) { return DeleteRecordBody(obj, record_id, start); });
}

tERROR GetDBInfo(hOBJECT obj, tDWORD* database_type, tDWORD* record_id_size,
                 tDWORD* record_data_size) {
  return RunMethod(obj, kRecordMethod("GetDBInfo", false), [&](tERROR start) {
    return GetDBInfoBody(obj, database_type, record_id_size, record_data_size, start);
  });
}

tERROR ClearDatabase(hOBJECT obj) {
  return RunMethod(obj, kRecordMethod("ClearDatabase", false, true),
                   [&](tERROR start) { return ClearDatabaseBody(obj, start); });
}

tERROR EnumRecords(hOBJECT obj, tDWORD index, void* record_id, void* data) {
  // The frame is constant and shared by concurrent calls. What belongs to one call travels in the
  // closure, which captures by reference and so must not be kept after this method returns.
  return RunMethod(obj, kEnumRecordsFrame, [&](tERROR start) {
    return EnumRecordsBody(obj, index, record_id, data, start);
  });
}

}  // namespace velk
