// How a failed call into the operating system is reported.
//
// Every platform call that can fail returns a tERROR: errOK, or
// errGENERIC_FAILURE, the module's one result for a failed system call (its
// callers return it as they get it). What failed goes to the caller's
// SystemError, which knows no object or path: the caller, which does, traces
// it. The platform itself traces nothing (the trace is a host service, a
// layer above it).
#ifndef VELK_PLATFORM_ERROR_H_
#define VELK_PLATFORM_ERROR_H_

#include "tavrin/errors.h"

namespace velk::platform {

struct SystemError {
  // The system call that failed ("open"), or the platform's own check that
  // refused what a call returned ("owner check"). A literal.
  const char* call = "";
  int error = 0;  // its errno
};

// Records the failure of `call` with `error` in *out (which may be null:
// the caller does not care why) and returns errGENERIC_FAILURE.
inline tERROR Fail(SystemError* out, const char* call, int error) {
  if (out != nullptr) *out = SystemError{call, error};
  return errGENERIC_FAILURE;
}

// The symbolic name of an error number ("EACCES"), "?" for one without.
const char* ErrorName(int error);

}  // namespace velk::platform

#endif  // VELK_PLATFORM_ERROR_H_
