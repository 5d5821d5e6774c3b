// What the next holder of the database mutex does when it learns that the
// holder before it died inside its critical section (the lock's positive
// warning), before any method body runs.
#ifndef VELK_MODULE_RECOVERY_H_
#define VELK_MODULE_RECOVERY_H_

#include "tavrin/abi.h"

namespace velk {

// Makes the object's image whole again after its last locker died: the
// interrupted operation is rolled back or completed, and the dead holder's
// share of the region is given up. Runs under the lock, inside the guard.
void RecoverAfterOwnerDied(hOBJECT obj);

// Finishes the operation the image's journal names, if any: the first half
// of RecoverAfterOwnerDied, also run after a fault cut a method short.
void FinishInterruptedOperation(hOBJECT obj);

}  // namespace velk

#endif  // VELK_MODULE_RECOVERY_H_
