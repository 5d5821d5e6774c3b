// The fuzzer's host: the tests' ModuleHost (tests/support/module_host.h)
// with a private temporary directory (TMPDIR) and traces formatted up to a
// level and then dropped.
#ifndef VELK_FUZZ_FUZZ_HOST_H_
#define VELK_FUZZ_FUZZ_HOST_H_

#include <memory>
#include <string>
#include <vector>

#include "support/module_host.h"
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
  bool ok() const { return module_host_ != nullptr && module_host_->ok(); }
  tavrin::Host& host() { return module_host_->host(); }
  // The private temporary directory, ending with '/'.
  const std::string& dir() const { return dir_; }

  // A new object with `file_name` as its FileName; null on failure.
  hOBJECT NewObject(const std::string& file_name = "");

 private:
  std::string dir_;
  std::unique_ptr<testing::ModuleHost> module_host_;
};

}  // namespace velk::fuzz

#endif  // VELK_FUZZ_FUZZ_HOST_H_
