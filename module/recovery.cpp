#include "module/recovery.h"

#include "module/frame.h"
#include "region/mapping.h"
#include "store/database.h"
#include "store/journal.h"

namespace velk {
namespace {

void FinishJournal(hOBJECT obj) {
  if (obj == nullptr || obj->data == nullptr || Data(obj)->pHeader == nullptr) return;
  // The view covers the image's DatabaseSize first: a dead holder's split
  // may have grown it.
  if (FollowImage(obj, 0) < 0) return;
  // Records moved: cursors taken before are void.
  bool finished = false;
  if (RecoverJournal(obj, kFrameView, &finished) >= 0 && finished) CountChanges(obj);
}

}  // namespace

void FinishAbandonedOperation(hOBJECT obj) {
  // Without a journal the word of the mark is the image's own data.
  if (JournalOpenOnThisThread() || JournalOf(Data(obj)->pHeader) == nullptr) return;
  FinishJournal(obj);
}

void FinishInterruptedOperation(hOBJECT obj) {
  ForgetOpenJournal();
  FinishJournal(obj);
}

void RecoverAfterOwnerDied(hOBJECT obj) {
  if (obj == nullptr || obj->data == nullptr || Data(obj)->pHeader == nullptr) return;
  // The dead holder no longer counts as a client.
  ReapDeadHolders(obj);
}

}  // namespace velk
