// The one symbol the module exports: the host finds it by name.
#include "module/registration.h"

extern "C" __attribute__((visibility("default"))) tDWORD TavrinModuleEntry(hOBJECT root,
                                                                           tDWORD reason,
                                                                           tERROR* result) {
  return velk::ModuleEntry(root, reason, result);
}
