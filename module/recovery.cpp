#include "module/recovery.h"

#include "module/frame.h"
#include "store/database.h"
#include "store/journal.h"

namespace velk {
namespace {

// The view covers the image's DatabaseSize, which a dead holder's split may
// have grown, then the operation the journal names is finished.
void FinishInterruptedOperation(hOBJECT obj) {
  if (obj == nullptr || obj->data == nullptr || Data(obj)->pHeader == nullptr) return;
  if (FollowImage(obj, 0) < 0) return;
  // Records moved: cursors taken before are void.
  if (RecoverJournal(obj, kFrameView) == 1) CountChanges(obj);
}

}  // namespace

void RecoverAfterOwnerDied(hOBJECT obj) { FinishInterruptedOperation(obj); }

}  // namespace velk
