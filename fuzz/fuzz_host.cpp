#include "fuzz_host.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/module.h"
#include "host/services.h"
#include "region/mapping.h"
#include "store/database.h"
#include "tavrin/errors.h"

namespace velk::fuzz {
namespace {

// An interface of our own that gives objects a DatabaseData; the module's
// routines are called directly.
constexpr tDWORD kIid = 0xF022;

}  // namespace

FuzzHost::FuzzHost(tDWORD trace_level) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velk-fuzz-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return;
  dir_ = tmpl + "/";
  setenv("TMPDIR", dir_.c_str(), 1);

  namespace_ = "fuzz." + std::to_string(getpid());
  tavrin::HostOptions options;
  options.lock_namespace = namespace_;
  options.trace_level = trace_level;
  host_ = std::make_unique<tavrin::Host>(options);
  host_->TraceToCallback([](hOBJECT, tDWORD, const std::string&) {});
  hOBJECT root = host_->root();
  ok_ = host::AttachToHost(root) == errOK &&
        root->sys->RegisterInterface(root, kIid, host::kPluginId, 0, 1, 70, nullptr, 0, nullptr, 0,
                                     nullptr, 0, sizeof(DatabaseData), 0) == errOK;
}

FuzzHost::~FuzzHost() {
  if (host_ != nullptr) {
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
      // Objects of this interface have no close callback: leave their
      // regions here, so that no name outlives the host.
      if (Data(*it)->hSection != 0) CloseMappedFile(*it);
      host_->CloseObject(*it);
    }
    host::DetachFromHost();
    host_.reset();
    tavrin::Host::RemoveLockNamespace(namespace_);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

hOBJECT FuzzHost::NewObject(const std::string& file_name) {
  if (!ok_) return nullptr;
  hOBJECT obj = nullptr;
  if (host_->CreateObject(host_->root(), kIid, &obj) != errOK || obj == nullptr) return nullptr;
  objects_.push_back(obj);
  if (host_->CompleteObject(obj) != errOK) return nullptr;
  hOBJECT mutex = nullptr;
  if (host::CreateChildObject(obj, &mutex, TV_IID_MUTEX, 0, 0) != errOK ||
      host::SetStringProperty(mutex, nullptr, TV_PROP_OBJECT_NAME, "VELKv2", 7, -12) != errOK ||
      host::CompleteChildObject(mutex) != errOK)
    return nullptr;
  DatabaseData* d = Data(obj);
  d->hMutex = mutex;
  d->MaxDatabaseSize = 0x100000;
  d->MaxAgeDays = 180;
  std::memcpy(d->FileName, file_name.data(), std::min(file_name.size(), sizeof d->FileName - 1));
  return obj;
}

}  // namespace velk::fuzz
