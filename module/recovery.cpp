#include "module/recovery.h"

#include "region/mapping.h"

namespace velk {

void RecoverAfterOwnerDied(hOBJECT obj) {
  // The dead holder no longer counts as a client.
  ReapDeadHolders(obj);
}

}  // namespace velk
