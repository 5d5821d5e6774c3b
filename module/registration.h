// The VelkLedger interface as the module registers it with the host.
#ifndef VELK_MODULE_REGISTRATION_H_
#define VELK_MODULE_REGISTRATION_H_

#include "tavrin/abi.h"

namespace velk {

// Registers the interface on the root object with its callback table (12
// slots), method table (9 methods) and property table (6 entries) and the
// size of DatabaseData. The host's result.
tERROR RegisterVelkLedger(hOBJECT root);

// The module's entry: reason 100 attaches it to the host (root kept, imports
// resolved, interface registered; *result holds the code), 101 detaches it.
// 1 for success, 0 for failure; every other reason does nothing and gives 1.
tDWORD ModuleEntry(hOBJECT root, tDWORD reason, tERROR* result);

}  // namespace velk

#endif  // VELK_MODULE_REGISTRATION_H_
