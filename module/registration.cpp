/*
 * Describes the ledger interface to the host in static tables of callbacks, methods and
 * properties, and hands them over when the module is loaded. ModuleEntry is the way in: on load it
 * attaches the services to the host first, then calls RegisterVelkLedger, which passes the tables
 * with their counts and the size of DatabaseData. A negative code from either step ends the load
 * with 0; on unload it just detaches.
 */
#include "module/registration.h"

#include <type_traits>

#include "module/methods.h"
#include "module/object.h"
#include "module/properties.h"
#include "services/imports.h"
#include "services/trace.h"
#include "store/database.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger_interface.h"

namespace velk {
namespace {

// Gives the table one common pointer type. The cast drops the signature, so a function of the
// wrong type would still compile here; the static_asserts below do that checking, and a caller has
// to cast back to the slot's own type.
template <class F>
tvMethod AsMethod(F* f) {
  return reinterpret_cast<tvMethod>(f);
}

// Position decides which event a handler gets: ObjectInit sits in slot 2, ObjectInitDone in 3,
// ObjectClose in 5. Inserting an entry would shift those after it.
const tvCallback kCallbacks[TV_CALLBACK_SLOTS] = {
    nullptr, nullptr, ObjectInit, ObjectInitDone, nullptr, ObjectClose,
    nullptr, nullptr, nullptr,    nullptr,        nullptr, nullptr,
};

// Each method has its slot's type: the table cannot drift from the
// interface that clients call.
static_assert(std::is_same_v<decltype(&InitNew), tavrin::VelkInitNewFn>);
static_assert(std::is_same_v<decltype(&Load), tavrin::VelkLoadFn>);
static_assert(std::is_same_v<decltype(&Save), tavrin::VelkSaveFn>);
static_assert(std::is_same_v<decltype(&GetRecord), tavrin::VelkGetRecordFn>);
static_assert(std::is_same_v<decltype(&UpdateRecord), tavrin::VelkUpdateRecordFn>);
static_assert(std::is_same_v<decltype(&DeleteRecord), tavrin::VelkDeleteRecordFn>);
static_assert(std::is_same_v<decltype(&GetDBInfo), tavrin::VelkGetDBInfoFn>);
static_assert(std::is_same_v<decltype(&ClearDatabase), tavrin::VelkClearDatabaseFn>);
static_assert(std::is_same_v<decltype(&EnumRecords), tavrin::VelkEnumRecordsFn>);

// The methods by slot.
struct MethodTable {
  tvMethod slot[tavrin::kVelkLedgerMethodCount];
};
// Filled by slot constant, so the order of these lines is free. t{} starts the slots as null: one
// added to the count but not assigned here would reach the host as null.
const MethodTable kMethods = [] {
  MethodTable t{};
  t.slot[tavrin::kSlotInitNew] = AsMethod(&InitNew);
  t.slot[tavrin::kSlotLoad] = AsMethod(&Load);
  t.slot[tavrin::kSlotSave] = AsMethod(&Save);
  t.slot[tavrin::kSlotGetRecord] = AsMethod(&GetRecord);
  t.slot[tavrin::kSlotUpdateRecord] = AsMethod(&UpdateRecord);
  t.slot[tavrin::kSlotDeleteRecord] = AsMethod(&DeleteRecord);
  t.slot[tavrin::kSlotGetDBInfo] = AsMethod(&GetDBInfo);
  t.slot[tavrin::kSlotClearDatabase] = AsMethod(&ClearDatabase);
  t.slot[tavrin::kSlotEnumRecords] = AsMethod(&EnumRecords);
  return t;
}();

// An array, not a pointer, so that sizeof counts the text with its terminator: 11 characters give
// 12.
constexpr char kDescription[] = "Velk Ledger";

// The first two rows carry a constant and no accessors; the other four carry 0 and a getter and
// setter pair.
const tvPropertyEntry kProperties[] = {
    {tavrin::kPropInterfaceVersion, tavrin::kVelkLedgerInterfaceVersion, 4, 4, nullptr, nullptr},
    {tavrin::kPropInterfaceDescription, reinterpret_cast<uintptr_t>(kDescription),
     sizeof kDescription, 12, nullptr, nullptr},
    {tavrin::kPropFlags, 0, 0, 0, GetFlags, SetFlags},
    {tavrin::kPropMaxAgeDays, 0, 0, 0, GetMaxAgeDays, SetMaxAgeDays},
    {tavrin::kPropMaxDatabaseSize, 0, 0, 0, GetMaxDatabaseSize, SetMaxDatabaseSize},
    {tavrin::kPropFileName, 0, 0, 0, GetFileName, SetFileName},
};

}  // namespace

tERROR RegisterVelkLedger(hOBJECT root) {
  if (root == nullptr || root->sys == nullptr || root->sys->RegisterInterface == nullptr)
    return errGENERIC_FAILURE;
  return root->sys->RegisterInterface(
      root, tavrin::kIidVelkLedger, tavrin::kPidVelkLedger, 0, tavrin::kVelkLedgerInterfaceVersion,
      70, kCallbacks, TV_CALLBACK_SLOTS, kMethods.slot, tavrin::kVelkLedgerMethodCount, kProperties,
      sizeof kProperties / sizeof kProperties[0], sizeof(DatabaseData), 0);
}

tDWORD ModuleEntry(hOBJECT root, tDWORD reason, tERROR* result) {
  if (reason == TV_REASON_UNLOAD) {
    services::DetachFromHost();
    return 1;
  }
  if (reason != TV_REASON_LOAD) return 1;

  tERROR dummy = 0;
  // A caller may pass no result; the code then goes to a local and the return value alone tells
  // the outcome.
  tERROR* out = result != nullptr ? result : &dummy;
  *out = 0;
  *out = services::AttachToHost(root);
  if (*out < 0) return 0;
  *out = RegisterVelkLedger(root);
  if (*out < 0) {
    services::Trace(root, services::kTraceRegistration,
                    "velk\t(IID_VELKLEDGER) registered [error=0x%08x]", *out);
    services::Trace(root, services::kTraceError, "velk\tcannot register \"VelkLedger\" interface");
    return 0;
  }
  return 1;
}

}  // namespace velk
