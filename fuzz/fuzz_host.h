// A host for driving the module's routines outside the unit tests, set up as
// their fixture sets it up: a private temporary directory (TMPDIR), a lock
// namespace of its own, traces formatted up to a level and then dropped, the
// module's host side attached, and objects whose state record is a
// DatabaseData with its "VELKv2" mutex.
#ifndef VELK_FUZZ_FUZZ_HOST_H_
#define VELK_FUZZ_FUZZ_HOST_H_

#include <memory>
#include <string>
#include <vector>

#include "tavrin/abi.h"
#include "tavrin/host.h"

namespace velk::fuzz {

class FuzzHost {
 public:
  explicit FuzzHost(tDWORD trace_level);
  ~FuzzHost();  // closes the objects, the host and its lock namespace, removes dir()
  FuzzHost(const FuzzHost&) = delete;
  FuzzHost& operator=(const FuzzHost&) = delete;

  // False when the host or the module could not be set up.
  bool ok() const { return ok_; }
  tavrin::Host& host() { return *host_; }
  // The private temporary directory, ending with '/'.
  const std::string& dir() const { return dir_; }

  // A new object with `file_name` as its FileName; null on failure.
  hOBJECT NewObject(const std::string& file_name = "");

 private:
  bool ok_ = false;
  std::string dir_;
  std::string namespace_;
  std::unique_ptr<tavrin::Host> host_;
  std::vector<hOBJECT> objects_;
};

}  // namespace velk::fuzz

#endif  // VELK_FUZZ_FUZZ_HOST_H_
