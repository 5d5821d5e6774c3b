// The life of a VelkLedger object: the host's callbacks.
#ifndef VELK_MODULE_OBJECT_H_
#define VELK_MODULE_OBJECT_H_

#include "tavrin/abi.h"
#include "tavrin/velkledger_interface.h"

namespace velk {

using tavrin::kDefaultMaxAgeDays;
using tavrin::kDefaultMaxDatabaseSize;
inline constexpr char kMutexName[] = "VELKv2";

// Defaults (MaxDatabaseSize 1 MiB, MaxAgeDays 180) and the security of the
// sections the object will create. errOBJECT_INIT_FAILED when the system
// cannot tell its version.
tERROR ObjectInit(hOBJECT obj);

// Makes the database mutex: a child mutex object named "VELKv2", one lock
// for every object of every process. errOBJECT_INIT_FAILED when it cannot.
tERROR ObjectInitDone(hOBJECT obj);

// Under the database mutex: saves the database to FileName when
// DBF_SAVE_ON_CLOSE is set and this object is its last client, then leaves
// the region. Frees the section security. Always 0.
tERROR ObjectClose(hOBJECT obj);

}  // namespace velk

#endif  // VELK_MODULE_OBJECT_H_
