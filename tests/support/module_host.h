// A host for calling the module's routines directly, as the unit tests and
// the fuzzer do: a tavrin host with a lock namespace of its own, the
// module's side of the host attached to it, and objects whose state record
// is a zeroed DatabaseData with the module's defaults and its database
// mutex, as the object callbacks would leave them.
#ifndef VELK_TESTS_SUPPORT_MODULE_HOST_H_
#define VELK_TESTS_SUPPORT_MODULE_HOST_H_

#include <memory>
#include <string>
#include <vector>

#include "tavrin/abi.h"
#include "tavrin/host.h"

namespace velk::testing {

class ModuleHost {
 public:
  // Traces up to `trace_level` go to `sink` (dropped when it is empty).
  ModuleHost(const std::string& lock_namespace, tDWORD trace_level, tavrin::TraceSink sink);
  // Closes every object (leaving its region first: objects of this host's
  // interface have no close callback), detaches the module and removes the
  // lock namespace.
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // False when the host or the module's attachment failed.
  bool ok() const { return ok_; }
  tavrin::Host& host() { return *host_; }

  // A new object with `file_name` as its FileName; null on failure.
  hOBJECT MakeObject(const std::string& file_name = "");
  // Closes the objects made so far, newest first.
  void CloseObjects();

  // Replaces the object's FileName (at most 519 characters are kept).
  static void SetFileName(hOBJECT obj, const std::string& name);

 private:
  std::string namespace_;
  std::unique_ptr<tavrin::Host> host_;
  std::vector<hOBJECT> objects_;
  bool ok_ = false;
};

}  // namespace velk::testing

#endif  // VELK_TESTS_SUPPORT_MODULE_HOST_H_
