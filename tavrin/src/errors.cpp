// Names of the result codes.
#include "tavrin/errors.h"

#include <cstdio>
#include <string>

#include "tavrin/host.h"

namespace tavrin {

// Turns result codes into text for messages: ErrorName maps a code to the spelling of its
// constant, or null if it has none here, and ErrorText adds the hex value or falls back to it
// alone.
const char* ErrorName(tERROR code) {
// The # operator takes the argument as written, so the name cannot differ from the constant. Two
// constants with equal values would be duplicate cases and not compile.
#define NAME(c) \
  case c:       \
    return #c
  switch (code) {
    NAME(errOK);
    NAME(warnRECORD_UPDATED);
    NAME(errGENERIC_FAILURE);
    NAME(errOUT_OF_MEMORY);
    NAME(errVERSION_NOT_SUPPORTED);
    NAME(errBUFFER_TOO_SMALL);
    NAME(errBAD_SIGNATURE);
    NAME(errNOTHING_TO_DO);
    NAME(errRECORD_NOT_FOUND);
    NAME(errDATABASE_FULL);
    NAME(errNOT_INITIALIZED);
    NAME(errOBJECT_INIT_FAILED);
    NAME(errOBJECT_ALREADY_EXISTS);
    NAME(errNOT_SUPPORTED);
    NAME(errPARAMETER_INVALID);
    NAME(errACCESS_DENIED);
    NAME(errNOT_FOUND);
    NAME(errTIMEOUT);
    NAME(errINTERFACE_NOT_FOUND);
    NAME(errOBJECT_NOT_ROOT);
    NAME(errPROPERTY_NOT_FOUND);
    NAME(errPROPERTY_READ_ONLY);
    NAME(errMETHOD_NOT_FOUND);
    NAME(errOBJECT_NOT_COMPLETE);
    NAME(errINTERFACE_ALREADY_REGISTERED);
    NAME(errMODULE_NOT_VALID);
    NAME(errIMPORT_NOT_FOUND);
    NAME(errSYSTEM_FAILURE);
    NAME(warnMUTEX_OWNER_DIED);
  }
#undef NAME
  return nullptr;
}

std::string ErrorText(tERROR code) {
  // "0x", eight digits and the NUL take 11 bytes.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  const char* name = ErrorName(code);
  return name ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

}  // namespace tavrin
