/*
 * Sets up a module host inside a temporary directory of its own and takes both down again in
 * reverse order.
 */
#include "fuzz_host.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace velk::fuzz {

FuzzHost::FuzzHost(tDWORD trace_level) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velk-fuzz-XXXXXX").string();
  // Returning here leaves module_host_ null, which makes ok() false and NewObject return null.
  if (mkdtemp(tmpl.data()) == nullptr) return;
  dir_ = tmpl + "/";
  // Set before the module host is built, so that it already sees the private directory.
  setenv("TMPDIR", dir_.c_str(), 1);
  module_host_ = std::make_unique<testing::ModuleHost>("fuzz." + std::to_string(getpid()),
                                                       trace_level, nullptr);
}

FuzzHost::~FuzzHost() {
  module_host_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    // With an error code passed in, a failed removal is reported there instead of thrown out of
    // the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

hOBJECT FuzzHost::NewObject(const std::string& file_name) {
  return ok() ? module_host_->MakeObject(file_name) : nullptr;
}

}  // namespace velk::fuzz
