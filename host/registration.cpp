/*
 * Handles the module's load and unload, and describes its interface to the host through constant
 * tables of callbacks, methods and properties. On load, the module attaches to the host first and
 * then registers the interface; a negative result from either step makes the load fail. Unloading
 * only detaches.
 */
#include "host/registration.h"

#include "host/module.h"
#include "host/object.h"
#include "host/properties.h"
#include "host/trace.h"
#include "persist/load.h"
#include "persist/save.h"
#include "region/init_new.h"
#include "store/database.h"
#include "store/records.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

// Brings methods with different signatures to one table type. A pointer must be cast back to its
// real type before it is called.
template <class F>
tvMethod AsMethod(F* f) {
  return reinterpret_cast<tvMethod>(f);
}

const tvCallback kCallbacks[TV_CALLBACK_SLOTS] = {
    nullptr, nullptr, ObjectInit, ObjectInitDone, nullptr, ObjectClose,
    nullptr, nullptr, nullptr,    nullptr,        nullptr, nullptr,
};

// The table carries no names, so a method is identified by its position: InitNew is 0, EnumRecords
// is 8. Reordering changes what a given index reaches.
const tvMethod kMethods[] = {
    AsMethod(&InitNew),   AsMethod(&Load),          AsMethod(&Save),
    AsMethod(&GetRecord), AsMethod(&UpdateRecord),  AsMethod(&DeleteRecord),
    AsMethod(&GetDBInfo), AsMethod(&ClearDatabase), AsMethod(&EnumRecords),
};

// An array, not a pointer, so that sizeof counts the text and its terminator: 11 + 1 = 12.
constexpr char kDescription[] = "Velk Ledger";

// The first two entries carry a constant value and no accessors; the others go through a getter
// and setter.
const tvPropertyEntry kProperties[] = {
    {kPropInterfaceVersion, kInterfaceVersion, 4, 4, nullptr, nullptr},
    {kPropInterfaceDescription, reinterpret_cast<uintptr_t>(kDescription), sizeof kDescription, 12,
     nullptr, nullptr},
    {kPropFlags, 0, 0, 0, GetFlags, SetFlags},
    {kPropMaxAgeDays, 0, 0, 0, GetMaxAgeDays, SetMaxAgeDays},
    {kPropMaxDatabaseSize, 0, 0, 0, GetMaxDatabaseSize, SetMaxDatabaseSize},
    {kPropFileName, 0, 0, 0, GetFileName, SetFileName},
};

}  // namespace

tERROR RegisterVelkLedger(hOBJECT root) {
  if (root == nullptr || root->sys == nullptr || root->sys->RegisterInterface == nullptr)
    return errGENERIC_FAILURE;
  return root->sys->RegisterInterface(
      root, IID_VELKLEDGER, host::kPluginId, 0, kInterfaceVersion, 70, kCallbacks,
      TV_CALLBACK_SLOTS, kMethods, sizeof kMethods / sizeof kMethods[0], kProperties,
      sizeof kProperties / sizeof kProperties[0], sizeof(DatabaseData), 0);
}

tDWORD ModuleEntry(hOBJECT root, tDWORD reason, tERROR* result) {
  if (reason == TV_REASON_UNLOAD) {
    host::DetachFromHost();
    return 1;
  }
  if (reason != TV_REASON_LOAD) return 1;

  tERROR dummy = 0;
  tERROR* out = result != nullptr ? result : &dummy;
  *out = 0;
  *out = host::AttachToHost(root);
  if (*out < 0) return 0;
  *out = RegisterVelkLedger(root);
  // Only negative results are failures; a positive warning still loads the module.
  if (*out < 0) {
    host::Trace(root, host::kLevelRegistration, "velk\t(IID_VELKLEDGER) registered [error=0x%08x]",
                *out);
    host::Trace(root, host::kLevelError, "velk\tcannot register \"VelkLedger\" interface");
    return 0;
  }
  return 1;
}

}  // namespace velk
