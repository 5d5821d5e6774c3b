/*
 * Sets up a host whose objects carry a DatabaseData and attaches the module's services to it, so
 * that its routines can be called without a client. MakeObject creates such objects and fills in
 * the defaults, but only when ok_ was set by the constructor. objects_ records what was created,
 * so CloseObjects can unmap and close it while the host still exists.
 */
#include "support/module_host.h"

#include <algorithm>
#include <cstring>

#include "module/object.h"
#include "region/mapping.h"
#include "services/imports.h"
#include "store/database.h"
#include "tavrin/errors.h"

namespace velk::testing {
namespace {

// An interface of the host's own that gives objects a DatabaseData; the
// module's routines are called directly.
constexpr tDWORD kModuleHostIid = 0x7E57;

}  // namespace

ModuleHost::ModuleHost(const std::string& lock_namespace, tDWORD trace_level,
                       tavrin::TraceSink sink)
    : namespace_(lock_namespace) {
  tavrin::HostOptions options;
  options.lock_namespace = namespace_;
  options.trace_level = trace_level;
  host_ = std::make_unique<tavrin::Host>(options);
  if (!sink) sink = [](hOBJECT, tDWORD, const std::string&) {};
  host_->TraceToCallback(std::move(sink));
  hOBJECT root = host_->root();
  ok_ =
      services::AttachToHost(root) == errOK &&
      root->sys->RegisterInterface(root, kModuleHostIid, tavrin::kPidVelkLedger, 0, 1, 70, nullptr,
                                   0, nullptr, 0, nullptr, 0, sizeof(DatabaseData), 0) == errOK;
}

ModuleHost::~ModuleHost() {
  // The objects are closed while host_ is still there to close them, and the namespace is removed
  // last, once the host that was given it is gone.
  CloseObjects();
  services::DetachFromHost();
  host_.reset();
  tavrin::Host::RemoveLockNamespace(namespace_);
}

void ModuleHost::CloseObjects() {
  for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
    if (Data(*it)->hSection != 0) CloseMappedFile(*it);
    host_->CloseObject(*it);
  }
  objects_.clear();
}

hOBJECT ModuleHost::MakeObject(const std::string& file_name) {
  if (!ok_) return nullptr;
  hOBJECT obj = nullptr;
  if (host_->CreateObject(host_->root(), kModuleHostIid, &obj) != errOK || obj == nullptr)
    return nullptr;
  // Recorded before the steps that can still fail, so an object MakeObject gives up on is closed
  // by CloseObjects all the same.
  objects_.push_back(obj);
  // The object callbacks' own making of the database mutex.
  if (host_->CompleteObject(obj) != errOK || ObjectInitDone(obj) != errOK) return nullptr;
  DatabaseData* d = Data(obj);
  d->MaxDatabaseSize = kDefaultMaxDatabaseSize;
  d->MaxAgeDays = kDefaultMaxAgeDays;
  SetFileName(obj, file_name);
  return obj;
}

void ModuleHost::SetFileName(hOBJECT obj, const std::string& name) {
  DatabaseData* d = Data(obj);
  std::memset(d->FileName, 0, sizeof d->FileName);
  // At most one byte less than the array is copied, so the zero fill leaves a terminator even when
  // the name is cut off.
  std::memcpy(d->FileName, name.data(), std::min(name.size(), sizeof d->FileName - 1));
}

}  // namespace velk::testing
