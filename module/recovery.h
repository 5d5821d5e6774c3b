// What a method does, under the database mutex and before its body, about
// an operation that a process killed inside it (or a fault) left unfinished
// in the image, and about holders that died.
#ifndef VELK_MODULE_RECOVERY_H_
#define VELK_MODULE_RECOVERY_H_

#include "tavrin/abi.h"

namespace velk {

// Finishes the operation whose mark the image's journal carries, unless the
// calling thread's own operation set it (a message receiver calling back
// from inside that operation: finishing it here would redo its work under
// it). Under the lock, a mark no operation of this thread set is one whose
// maker died or faulted: whoever locks next finishes it, whichever process
// was told that the lock's last holder died. Runs inside the guard.
void FinishAbandonedOperation(hOBJECT obj);

// Finishes the operation the image's journal names, if any, after a fault
// cut a method of this thread short.
void FinishInterruptedOperation(hOBJECT obj);

// The lock said its last holder died: the dead holders' share of the
// object's region is given up. Runs under the lock, inside the guard.
void RecoverAfterOwnerDied(hOBJECT obj);

}  // namespace velk

#endif  // VELK_MODULE_RECOVERY_H_
