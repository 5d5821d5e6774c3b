// The life of a VelkLedger object: the host's callbacks.
#ifndef VELK_MODULE_OBJECT_H_
#define VELK_MODULE_OBJECT_H_

#include "tavrin/abi.h"
#include "tavrin/velkledger_interface.h"

namespace velk {

using tavrin::kDefaultMaxAgeDays;
using tavrin::kDefaultMaxDatabaseSize;
using tavrin::kVelkLedgerMutexName;

// Defaults (MaxDatabaseSize 1 MiB, MaxAgeDays 180) and the security of the
// sections the object will create. errOBJECT_INIT_FAILED when the system
// cannot tell its version.
tERROR ObjectInit(hOBJECT obj);

// Makes the database mutex: a child mutex object named "VELKv2", one lock
// for every object of every process. errOBJECT_INIT_FAILED when it cannot.
tERROR ObjectInitDone(hOBJECT obj);

// How long a close waits for the database mutex at a time; after each wait
// it traces that it still waits and waits again. Tests shorten it.
inline tDWORD close_lock_wait_ms = 30000;

// Under the database mutex: saves the database to FileName when
// DBF_SAVE_ON_CLOSE is set and this object is its last live client, then
// leaves the region. A close never changes the image or the region's name
// without the lock: it waits for it as long as the wait times out (a live
// holder is busy), so that the count, the name's removal and the last
// client's save stay right. Only when the lock fails otherwise does it
// leave the region without counting itself out: its share stays in the
// holder table until its process ends, and then the next holder reaps it.
// Frees the section security. 0, or the failure of the save it made: the
// object is closed either way, and its caller learns that the records since
// the last good save are not in the file.
tERROR ObjectClose(hOBJECT obj);

}  // namespace velk

#endif  // VELK_MODULE_OBJECT_H_
