// Module-wide state: the host's root object and the imported functions.
//
// This is the only state the module keeps outside the objects' state
// records. It is written on the thread that loads or unloads the module.
#ifndef VELK_SERVICES_IMPORTS_H_
#define VELK_SERVICES_IMPORTS_H_

#include "tavrin/abi.h"

namespace velk::services {

// Keeps `root` for every later root service and trace, and resolves the
// import table (Now, DTIntervalGet). Returns the host's result; on a failure
// the failure is traced and the root stays stored.
tERROR AttachToHost(hOBJECT root);

// Forgets the root object: from then on traces are dropped.
void DetachFromHost();

// The stored root object, or null.
hOBJECT Root();

// Fills `out` with the host's direct way to the mutex object's lock;
// errIMPORT_NOT_FOUND when the host offers none.
tERROR MutexRef(hOBJECT mutex, tvMutexRef* out);

// Writes into `out` (size bytes) the text that names the mutex object's lock
// machine-wide, as the host tells it: two objects of any processes give the
// same text exactly when they lock one lock. errIMPORT_NOT_FOUND when the
// host tells none; the host's error otherwise.
tERROR MutexIdentity(hOBJECT mutex, char* out, tDWORD size);

// The imports; they fail with errGENERIC_FAILURE while unresolved.
tERROR Now(tDATETIME* out);
tERROR DTIntervalGet(const tDATETIME* dt, const tDATETIME* base, int64_t* out_count, int64_t unit);

}  // namespace velk::services

#endif  // VELK_SERVICES_IMPORTS_H_
