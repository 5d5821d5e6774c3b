// The host: its life, the active host of the process, modules and the
// service table every object carries.
#include "tavrin/host.h"

#include <unistd.h>

#include <cerrno>

#include "host_impl.h"

namespace tavrin {
namespace {

// The host the services act on. Hosts stack up through previous_active: a new one takes this place
// and its destructor puts the former one back. The acquire loads pair with the exchange, so a
// thread that sees a host also sees its impl_.
std::atomic<Host*> g_active{nullptr};

}  // namespace

// Codes not listed, 0 included, come back as errSYSTEM_FAILURE, so call it only after a failure.
tERROR ErrorFromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return errACCESS_DENIED;
    case ENOENT:
      return errNOT_FOUND;
    case ENOMEM:
    case ENOSPC:
      return errOUT_OF_MEMORY;
    case EINVAL:
    case ENAMETOOLONG:
      return errPARAMETER_INVALID;
    default:
      return errSYSTEM_FAILURE;
  }
}

uint64_t NextHostSerial() {
  static std::atomic<uint64_t> serials{0};
  // fetch_add returns the old value, so the first serial is 0 + 1 = 1. Relaxed order is enough, as
  // only uniqueness counts.
  return serials.fetch_add(1, std::memory_order_relaxed) + 1;
}

Host::Impl::Impl(HostOptions opts)
    : options(std::move(opts)),
      trace_level(options.trace_level),
      sink(std::make_shared<TraceOutput>()) {
  // Reads options, not opts, which has been moved from by now.
  lock_namespace =
      options.lock_namespace.empty() ? Host::DefaultLockNamespace() : options.lock_namespace;
  auto root = std::make_unique<ObjectRecord>();
  root->obj.sys = &kServices;
  root->complete = true;
  // The record stays at its heap address when its owner moves into the map, so this pointer and
  // the handle &root->obj remain valid.
  root_record = root.get();
  objects.emplace(&root->obj, std::move(root));
}

Host::Impl* Host::Impl::ActiveImpl() {
  Host* host = g_active.load(std::memory_order_acquire);
  return host ? host->impl_.get() : nullptr;
}

// Uses the handle only as a key and never dereferences it, so a closed or forged handle can be
// looked up and is not read through.
ObjectRecord* Host::Impl::Find(hOBJECT obj) {
  auto it = objects.find(obj);
  return it == objects.end() ? nullptr : it->second.get();
}

// ---- modules ------------------------------------------------------------------

tERROR Host::Impl::Attach(const Module& module) {
  if (module.entry == nullptr) return errPARAMETER_INVALID;
  size_t index;
  {
    std::lock_guard lock(mu);
    modules.push_back(module);
    index = modules.size() - 1;
    attaching_module = static_cast<int>(index);
  }
  tERROR result = errOK;
  const tDWORD ok = module.entry(&root_record->obj, TV_REASON_LOAD, &result);
  {
    std::lock_guard lock(mu);
    attaching_module = -1;
  }
  const tERROR code = ok ? result : (result < 0 ? result : errMODULE_NOT_VALID);
  if (code < 0) {
    // A module that failed to load is not kept: it gets its unload at once,
    // as it would before its library is closed.
    Detach(index);
    std::lock_guard lock(mu);
    modules.pop_back();
  }
  return code;
}

// Leaves the entry in modules, so that the indexes of the others stay valid; the caller removes
// it.
void Host::Impl::Detach(size_t index) {
  Module module;
  {
    std::lock_guard lock(mu);
    // A copy, because another attach may reallocate the vector once mu is released.
    module = modules[index];
  }
  tERROR result = errOK;
  module.entry(&root_record->obj, TV_REASON_UNLOAD, &result);
  {
    std::lock_guard lock(mu);
    // Its interfaces go with it: their tables point into the module.
    std::erase_if(interfaces, [&](const auto& entry) {
      return entry.second->module == static_cast<int>(index);
    });
  }
  // Comes last, since the unload code and the interface tables lie in the library.
  CloseModuleLibrary(module.library);
}

// ---- the host ---------------------------------------------------------------------

Host::Host(HostOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))), closes_(&impl_->closes) {
  impl_->previous_active = g_active.exchange(this, std::memory_order_acq_rel);
  PublishTraceThreshold(this);
  InvalidateMutexRefs();
}

Host::~Host() {
  // Objects first, newest first (their callbacks are module code), then the
  // modules in reverse order of attachment.
  std::vector<hOBJECT> top;
  {
    std::lock_guard lock(impl_->mu);
    // A copy, so that mu is free while the callbacks run and the loop does not walk a list that
    // closing may change.
    top = impl_->root_record->children;
  }
  for (auto it = top.rbegin(); it != top.rend(); ++it) impl_->Close(*it);
  // Detach does not shorten modules, so each index still fits; with three modules i is 2, 1, 0,
  // and with none the loop does not run.
  for (size_t i = impl_->modules.size(); i-- > 0;) impl_->Detach(i);
  impl_->modules.clear();

  Host* self = this;
  // Until here the host was not taken off g_active, so that closing and unloading code could still
  // call its services. Swaps only if this host is the active one; a newer host keeps its place. A
  // failed exchange overwrites self, hence the local.
  if (g_active.compare_exchange_strong(self, impl_->previous_active, std::memory_order_acq_rel)) {
    PublishTraceThreshold(impl_->previous_active);
    InvalidateMutexRefs();
  }
  // Comes after the unloads, in which a module may still free its own blocks.
  for (void* block : impl_->blocks) std::free(block);
  impl_->blocks.clear();
}

Host* Host::Active() { return g_active.load(std::memory_order_acquire); }

hOBJECT Host::root() { return &impl_->root_record->obj; }

tERROR Host::AttachModule(tvModuleEntryFn entry) {
  return Guarded([&] { return impl_->Attach(Module{entry, nullptr, {}}); });
}

HostStats Host::stats() const {
  std::lock_guard lock(impl_->mu);
  HostStats s = impl_->counters;
  // Kept as an atomic outside mu, so it is filled in apart from the copied counters.
  s.lines_formatted = impl_->lines_formatted.load(std::memory_order_relaxed);
  return s;
}

const std::string& Host::lock_namespace() const { return impl_->lock_namespace; }

// Appended rather than "u" + std::string: for the latter g++ 12 at -O3 warns
// of an overlapping copy that cannot happen (-Wrestrict).
std::string Host::DefaultLockNamespace() {
  // Built from the effective user id, so processes of one user agree on the name: id 1000 gives
  // u1000.
  std::string name = "u";
  name += std::to_string(geteuid());
  return name;
}

void Host::FailImportTable(tERROR code) {
  std::lock_guard lock(impl_->mu);
  impl_->import_table_fail = code;
}

void Host::FailImportFunction(tERROR code) {
  std::lock_guard lock(impl_->mu);
  impl_->import_function_fail = code;
}

void Host::FailRegistration(tERROR code) {
  std::lock_guard lock(impl_->mu);
  impl_->registration_fail = code;
}

// ---- the service table ----------------------------------------------------------
// Every service finds the active host and lets it validate the handle; with no
// host no handle is known.

namespace {

Host::Impl* Active() { return Host::Impl::ActiveImpl(); }

tERROR SvcAllocateMemory(hOBJECT obj, void** out_block, tDWORD size) {
  Host::Impl* h = Active();
  return h ? Guarded([&] { return h->Allocate(obj, out_block, size); }) : errPARAMETER_INVALID;
}

tERROR SvcFreeMemory(hOBJECT obj, void* block) {
  Host::Impl* h = Active();
  return h ? Guarded([&] { return h->Free(obj, block); }) : errPARAMETER_INVALID;
}

tERROR SvcSendHostMessage(hOBJECT obj, tDWORD msg_class, tDWORD msg_id, void* context, void* buffer,
                          tDWORD* size) {
  Host::Impl* h = Active();
  return h ? Guarded([&] { return h->Send(obj, msg_class, msg_id, context, buffer, size); })
           : errPARAMETER_INVALID;
}

// Only iid picks the interface; pid and subtype are ignored.
tERROR SvcCreateChildObject(hOBJECT obj, hOBJECT* out_child, tDWORD iid, tDWORD /*pid*/,
                            tDWORD /*subtype*/) {
  Host::Impl* h = Active();
  return h ? Guarded([&] { return h->Create(obj, iid, out_child); }) : errPARAMETER_INVALID;
}

// The text goes on as plain bytes, with size as given; the codepage is ignored.
tERROR SvcSetStringProperty(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, const char* text,
                            tDWORD size, int32_t /*codepage*/) {
  Host::Impl* h = Active();
  return h ? Guarded([&] { return h->SetProperty(obj, prop_id, text, size, out_size); })
           : errPARAMETER_INVALID;
}

tERROR SvcCompleteChildObject(hOBJECT obj) {
  Host::Impl* h = Active();
  return h ? Guarded([&] { return h->Complete(obj); }) : errPARAMETER_INVALID;
}

tERROR SvcRegisterInterface(hOBJECT root, tDWORD iid, tDWORD pid, tDWORD subtype, tDWORD version,
                            tDWORD vendor, const tvCallback* callbacks, tDWORD callback_count,
                            const tvMethod* methods, tDWORD method_count,
                            const tvPropertyEntry* properties, tDWORD property_count,
                            tDWORD state_size, tDWORD flags) {
  Host::Impl* h = Active();
  return h ? Guarded([&] {
    return h->Register(root, iid, pid, subtype, version, vendor, callbacks, callback_count, methods,
                       method_count, properties, property_count, state_size, flags);
  })
           : errPARAMETER_INVALID;
}

tERROR SvcResolveImportTable(hOBJECT root, tDWORD* out_resolved, const tvImportEntry* table,
                             tDWORD /*pid*/) {
  Host::Impl* h = Active();
  return h ? Guarded([&] { return h->ResolveTable(root, out_resolved, table); })
           : errPARAMETER_INVALID;
}

tERROR SvcResolveImportFunction(hOBJECT root, void** slot, tDWORD module, tDWORD function_id,
                                tDWORD /*pid*/) {
  Host::Impl* h = Active();
  return h ? Guarded([&] { return h->ResolveFunction(root, slot, module, function_id); })
           : errPARAMETER_INVALID;
}

}  // namespace

// Filled by position: the order must match the fields of tvSystemServices, or a module would call
// the wrong service through obj->sys.
const tvSystemServices Host::Impl::kServices = {
    SvcAllocateMemory,    SvcFreeMemory,         SvcSendHostMessage,
    SvcCreateChildObject, SvcSetStringProperty,  SvcCompleteChildObject,
    SvcRegisterInterface, SvcResolveImportTable, SvcResolveImportFunction,
};

}  // namespace tavrin
