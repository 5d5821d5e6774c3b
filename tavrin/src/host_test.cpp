// Registration, the object lifecycle, property routing and modules.
#include "tavrin/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using testing_util::HostTest;

constexpr tDWORD kIid = 4242;
constexpr tDWORD kStateSize = 37;  // odd on purpose: the record is exactly this big
constexpr tDWORD kPropVersion = 0x21A00082;
constexpr tDWORD kPropText = 0x20900083;
constexpr tDWORD kPropValue = 0x30402000;
constexpr tDWORD kPropReadOnly = 0x30402009;
const char kText[] = "Velk Ledger";

// What the fake interface's callbacks saw.
std::vector<std::string> g_log;
// Set by a test to make ObjectInit fail; g_done_result does the same for ObjectInitDone. SetUp
// puts both back to errOK.
tERROR g_init_result = errOK;
tERROR g_done_result = errOK;
// Kept because CreateObject hands back null when ObjectInit fails: this is how a test can still
// ask about that handle.
hOBJECT g_last_init = nullptr;
hOBJECT g_child = nullptr;

struct State {
  unsigned char bytes[kStateSize];
};

// Logs whether all 37 bytes came zero-filled, then dirties them, so that a later object given an
// uncleared record would log init-dirty.
tERROR ObjectInit(hOBJECT obj) {
  g_last_init = obj;
  auto* s = static_cast<State*>(obj->data);
  bool zero = true;
  for (unsigned char b : s->bytes) zero = zero && b == 0;
  g_log.push_back(zero ? "init" : "init-dirty");
  std::memset(s->bytes, 0xA5, sizeof s->bytes);
  return g_init_result;
}

// Like the database object: makes a named mutex child.
tERROR ObjectInitDone(hOBJECT obj) {
  g_log.push_back("done");
  // Fails before the child is made, so there is no mutex to close later.
  if (g_done_result < 0) return g_done_result;
  tERROR r = obj->sys->CreateChildObject(obj, &g_child, TV_IID_MUTEX, 0, 0);
  // Each step runs only if the one before did not fail; warnings are not negative and go on. Size
  // 2 is the letter and its terminator.
  if (r >= 0) r = obj->sys->SetStringProperty(g_child, nullptr, TV_PROP_OBJECT_NAME, "m", 2, -12);
  if (r >= 0) r = obj->sys->CompleteChildObject(g_child);
  return r;
}

// InterfaceOf gives 0 for a handle the host does not know, so a null or closed g_child logs plain
// close.
tERROR ObjectClose(hOBJECT) {
  // The child must still be there while its parent closes.
  g_log.push_back(Host::Active()->InterfaceOf(g_child) == TV_IID_MUTEX ? "close+child" : "close");
  return errOK;
}

// An accessor pair over the first u32 of the state, recording its arguments.
tDWORD g_seen_id = 0;
tDWORD g_seen_size = 0;
// Sets the size before the checks, so a query without a buffer and a buffer that is too short both
// learn that 4 bytes are needed.
tERROR GetValue(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, void* buffer, tDWORD size) {
  g_seen_id = prop_id;
  g_seen_size = size;
  *out_size = 4;
  if (buffer == nullptr) return errOK;
  if (size < 4) return errBUFFER_TOO_SMALL;
  std::memcpy(buffer, obj->data, 4);
  return errOK;
}
tERROR SetValue(hOBJECT obj, tDWORD* out_size, tDWORD prop_id, void* buffer, tDWORD size) {
  g_seen_id = prop_id;
  g_seen_size = size;
  *out_size = 4;
  if (size < 4) return errBUFFER_TOO_SMALL;
  std::memcpy(obj->data, buffer, 4);
  return warnRECORD_UPDATED;  // any code of the accessor comes back unchanged
}

void MethodA() {}
void MethodB() {}

const tvCallback kCallbacks[TV_CALLBACK_SLOTS] = {nullptr,        nullptr, ObjectInit,
                                                  ObjectInitDone, nullptr, ObjectClose};
const tvMethod kMethods[] = {MethodA, MethodB};
// A constant holds its value in the entry itself, 1 in 4 bytes, or its address, here a text of 11
// characters and a terminator, 12 bytes. The other two use accessors, and a null setter makes a
// property read-only.
const tvPropertyEntry kProperties[] = {
    {kPropVersion, 1, 4, TV_PROP_CONSTANT, nullptr, nullptr},
    {kPropText, reinterpret_cast<uintptr_t>(kText), sizeof kText,
     TV_PROP_CONSTANT | TV_PROP_BY_ADDRESS, nullptr, nullptr},
    {kPropValue, 0, 0, 0, GetValue, SetValue},
    {kPropReadOnly, 0, 0, 0, GetValue, nullptr},
};

// The table comes from the host's own root, while root is only the handle passed on, so a test can
// pass a wrong one. The counts 2 and 4 must match kMethods and kProperties.
tERROR Register(Host& host, tDWORD iid = kIid, tDWORD callback_count = TV_CALLBACK_SLOTS,
                hOBJECT root = nullptr) {
  if (root == nullptr) root = host.root();
  return host.root()->sys->RegisterInterface(root, iid, 1, 0, 1, 70, kCallbacks, callback_count,
                                             kMethods, 2, kProperties, 4, kStateSize, 0);
}

class HostObjects : public HostTest {
 protected:
  // The callbacks are plain functions that share globals, so what an earlier test left must be
  // cleared.
  void SetUp() override {
    g_log.clear();
    g_init_result = errOK;
    g_done_result = errOK;
    g_child = nullptr;
    ASSERT_EQ(Register(host_), errOK);
  }
  // Creates only: ObjectInit has run, but ObjectInitDone and its mutex child wait for
  // CompleteObject.
  hOBJECT Make() {
    hOBJECT obj = nullptr;
    EXPECT_EQ(host_.CreateObject(host_.root(), kIid, &obj), errOK);
    return obj;
  }
};

TEST_F(HostObjects, RegistrationIsRefusedTwiceWhenInjectedAndOffTheRoot) {
  EXPECT_EQ(Register(host_), errINTERFACE_ALREADY_REGISTERED);
  // The mutex interface is the host's own, so its number is taken although no test registered it.
  EXPECT_EQ(Register(host_, TV_IID_MUTEX), errINTERFACE_ALREADY_REGISTERED);
  EXPECT_EQ(Register(host_, 7, TV_CALLBACK_SLOTS + 1), errPARAMETER_INVALID);
  host_.FailRegistration(errACCESS_DENIED);
  // Number 7 is refused here and above, yet registers further down: a refused call leaves nothing
  // behind.
  EXPECT_EQ(Register(host_, 7), errACCESS_DENIED);
  host_.FailRegistration(errOK);
  hOBJECT obj = Make();
  EXPECT_EQ(Register(host_, 8, TV_CALLBACK_SLOTS, obj), errOBJECT_NOT_ROOT);
  // A copy of the root has its contents but another address, and handles are known by address:
  // errPARAMETER_INVALID, not the errOBJECT_NOT_ROOT of a live object.
  tvObject stranger = *host_.root();
  EXPECT_EQ(Register(host_, 8, TV_CALLBACK_SLOTS, &stranger), errPARAMETER_INVALID);
  EXPECT_EQ(Register(host_, 7), errOK);
  hOBJECT none = nullptr;
  EXPECT_EQ(host_.CreateObject(host_.root(), 9, &none), errINTERFACE_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
}

TEST_F(HostObjects, LifecycleRunsCallbacksInOrderOnZeroFilledState) {
  hOBJECT obj = Make();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(host_.InterfaceOf(obj), kIid);
  EXPECT_EQ(static_cast<const tvMethod*>(obj->vtbl)[1], &MethodB);
  EXPECT_EQ(host_.Method(obj, 0), &MethodA);
  EXPECT_EQ(host_.Method(obj, 2), nullptr);
  ASSERT_EQ(host_.CompleteObject(obj), errOK);
  EXPECT_EQ(host_.CompleteObject(obj), errPARAMETER_INVALID);  // once only
  hOBJECT child = g_child;
  EXPECT_EQ(host_.InterfaceOf(child), TV_IID_MUTEX);
  const uint64_t closes = host_.CloseCount();
  EXPECT_EQ(host_.CloseObject(obj), errOK);
  EXPECT_GT(host_.CloseCount(), closes) << "a client's cached methods of obj are stale now";
  EXPECT_EQ(host_.InterfaceOf(child), 0u) << "the child goes with its parent";
  const uint64_t after = host_.CloseCount();
  EXPECT_EQ(host_.CloseObject(obj), errPARAMETER_INVALID);
  EXPECT_EQ(host_.CloseCount(), after) << "a refused close closes nothing";

  // The next object's record is zero again although the last one was dirtied.
  hOBJECT again = Make();
  EXPECT_EQ(host_.CloseObject(again), errOK);
  // The second object was never completed, so it has no done, and its close finds the old child
  // gone.
  EXPECT_THAT(g_log, ElementsAre("init", "done", "close+child", "init", "close"));
}

TEST_F(HostObjects, FailingInitFreesTheObjectFailingInitDoneKeepsIt) {
  g_init_result = errOBJECT_INIT_FAILED;
  // Starts non-null, so that the null check below shows the host cleared it.
  hOBJECT obj = reinterpret_cast<hOBJECT>(1);
  EXPECT_EQ(host_.CreateObject(host_.root(), kIid, &obj), errOBJECT_INIT_FAILED);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(host_.InterfaceOf(g_last_init), 0u);

  g_init_result = errOK;
  g_done_result = errOBJECT_INIT_FAILED;
  obj = Make();
  EXPECT_EQ(host_.CompleteObject(obj), errOBJECT_INIT_FAILED);
  EXPECT_EQ(host_.InterfaceOf(obj), kIid) << "closed by its creator, not by the host";
  EXPECT_EQ(host_.CloseObject(obj), errOK);
  // The first init has no close after it: an object whose ObjectInit failed gets no ObjectClose.
  // The second does, and logs plain close as its child was never made.
  EXPECT_THAT(g_log, ElementsAre("init", "init", "done", "close"));
}

TEST_F(HostObjects, UnknownHandlesAreRefused) {
  Mutex mutex(host_, "m");
  ASSERT_EQ(mutex.status(), errOK);
  const auto* sync = static_cast<const tvMutexMethods*>(mutex.handle()->vtbl);
  hOBJECT closed = Make();
  ASSERT_EQ(host_.CloseObject(closed), errOK);
  tvObject forged = *host_.root();  // looks like an object, is not one
  const tvSystemServices* sys = host_.root()->sys;
  // The casts give all three elements one type, which the braced list needs to deduce its own.
  for (hOBJECT bad : {closed, static_cast<hOBJECT>(&forged), static_cast<hOBJECT>(nullptr)}) {
    SCOPED_TRACE(bad == nullptr ? "null" : bad == closed ? "closed" : "forged");
    tDWORD value = 0;
    void* block = nullptr;
    hOBJECT child = nullptr;
    EXPECT_EQ(host_.CompleteObject(bad), errPARAMETER_INVALID);
    EXPECT_EQ(host_.CloseObject(bad), errPARAMETER_INVALID);
    EXPECT_EQ(host_.GetProperty(bad, kPropValue, &value, 4, nullptr), errPARAMETER_INVALID);
    EXPECT_EQ(host_.SetProperty(bad, kPropValue, &value, 4, nullptr), errPARAMETER_INVALID);
    EXPECT_EQ(host_.CreateObject(bad, kIid, &child), errPARAMETER_INVALID);
    EXPECT_EQ(host_.Method(bad, 0), nullptr);
    EXPECT_EQ(host_.InterfaceOf(bad), 0u);
    EXPECT_EQ(sys->AllocateMemory(bad, &block, 8), errPARAMETER_INVALID);
    // A null block with a good handle is errOK; the handle is checked first, so here it is
    // refused.
    EXPECT_EQ(sys->FreeMemory(bad, nullptr), errPARAMETER_INVALID);
    EXPECT_EQ(sys->SendHostMessage(bad, 1, 2, nullptr, nullptr, nullptr), errPARAMETER_INVALID);
    EXPECT_EQ(sys->CreateChildObject(bad, &child, TV_IID_MUTEX, 0, 0), errPARAMETER_INVALID);
    EXPECT_EQ(sys->SetStringProperty(bad, nullptr, TV_PROP_OBJECT_NAME, "x", 2, -12),
              errPARAMETER_INVALID);
    EXPECT_EQ(sys->CompleteChildObject(bad), errPARAMETER_INVALID);
    EXPECT_EQ(sync->SyncLock(bad, 0), errPARAMETER_INVALID);
    EXPECT_EQ(sync->SyncRelease(bad), errPARAMETER_INVALID);
  }
  // The root ends only with the host, and it is marked complete from its creation.
  EXPECT_EQ(host_.CloseObject(host_.root()), errPARAMETER_INVALID);
  EXPECT_EQ(host_.CompleteObject(host_.root()), errPARAMETER_INVALID);
}

struct PropertyCase {
  const char* what;
  bool set;
  tDWORD id;
  tDWORD size;  // of the buffer; 0 with no buffer
  tERROR result;
  tDWORD out_size;
  std::string bytes;  // expected start of the buffer after a get
};

TEST_F(HostObjects, PropertiesRouteToConstantsAndAccessors) {
  // The length is given because the bytes hold zeros, at which a plain literal would stop.
  const std::string one("\x01\0\0\0", 4);
  // The rows share one object and run in order: accessor set must precede accessor get, or the get
  // would find the 0xA5 fill of ObjectInit.
  const PropertyCase cases[] = {
      {"constant u32", false, kPropVersion, 4, errOK, 4, one},
      {"constant u32 size query", false, kPropVersion, 0, errOK, 4, ""},
      {"constant u32 short buffer", false, kPropVersion, 3, errBUFFER_TOO_SMALL, 4, ""},
      {"constant text", false, kPropText, 64, errOK, 12, std::string(kText, 12)},
      {"constant text short buffer", false, kPropText, 11, errBUFFER_TOO_SMALL, 12, ""},
      {"write a constant", true, kPropVersion, 4, errPROPERTY_READ_ONLY, 0, ""},
      {"write constant text", true, kPropText, 12, errPROPERTY_READ_ONLY, 0, ""},
      {"write without setter", true, kPropReadOnly, 4, errPROPERTY_READ_ONLY, 0, ""},
      {"unknown get", false, 0x1234, 4, errPROPERTY_NOT_FOUND, 0, ""},
      {"unknown set", true, 0x1234, 4, errPROPERTY_NOT_FOUND, 0, ""},
      {"accessor set", true, kPropValue, 4, warnRECORD_UPDATED, 4, ""},
      {"accessor get", false, kPropValue, 8, errOK, 4, "\x07\x06\x05\x04"},
      {"accessor get short", false, kPropValue, 2, errBUFFER_TOO_SMALL, 4, ""},
  };
  hOBJECT obj = Make();
  for (const PropertyCase& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char buffer[64] = {0x07, 0x06, 0x05, 0x04};
    // Size 0 passes no buffer, which makes a get a size query.
    void* buf = c.size ? buffer : nullptr;
    // An arbitrary start value, so that a call that leaves out_size alone is noticed; read-only
    // and unknown properties must set it to 0.
    tDWORD out_size = 99;
    g_seen_size = 0;
    const tERROR r = c.set ? host_.SetProperty(obj, c.id, buf, c.size, &out_size)
                           : host_.GetProperty(obj, c.id, buf, c.size, &out_size);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(out_size, c.out_size);
    if (!c.bytes.empty()) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), c.bytes.size()), c.bytes);
    }
    if (c.id == kPropValue) {
      EXPECT_EQ(g_seen_id, kPropValue);
      EXPECT_EQ(g_seen_size, c.size) << "the accessor sees the caller's size";
    }
  }
  EXPECT_EQ(host_.CloseObject(obj), errOK);
}

// ---- modules --------------------------------------------------------------------

std::vector<std::string> g_modules;

// The log holds a letter and the reason, so A100 is the load of A and A101 its unload.
tDWORD EntryA(hOBJECT root, tDWORD reason, tERROR* result) {
  g_modules.push_back(std::string("A").append(std::to_string(reason)));
  if (reason == TV_REASON_LOAD) *result = Register(*Host::Active(), 100, TV_CALLBACK_SLOTS, root);
  return 1;
}
tDWORD EntryB(hOBJECT, tDWORD reason, tERROR* result) {
  g_modules.push_back(std::string("B").append(std::to_string(reason)));
  if (reason == TV_REASON_LOAD) *result = warnMUTEX_OWNER_DIED;  // a warning is a success
  return 1;
}
// Registers, then fails: its interface must not outlive it.
tDWORD EntryFailing(hOBJECT root, tDWORD reason, tERROR* result) {
  g_modules.push_back(std::string("F").append(std::to_string(reason)));
  if (reason != TV_REASON_LOAD) return 1;
  Register(*Host::Active(), 200, TV_CALLBACK_SLOTS, root);
  *result = errIMPORT_NOT_FOUND;
  // Zero with a negative result: Attach reports that code as it stands.
  return 0;
}
// Returns 0 on load without touching result, so Attach turns the errOK into errMODULE_NOT_VALID.
tDWORD EntrySilent(hOBJECT, tDWORD reason, tERROR*) {
  g_modules.push_back(std::string("S").append(std::to_string(reason)));
  return reason == TV_REASON_LOAD ? 0 : 1;
}

TEST(HostModules, LoadResultsAndUnloadInReverseOrder) {
  g_modules.clear();
  g_log.clear();
  g_child = nullptr;
  {
    // The block ends the host before the logs are checked, as its destructor adds to them.
    Host host(HostOptions{testing_util::TestNamespace(), 0});
    EXPECT_EQ(Host::Active(), &host);
    EXPECT_EQ(host.AttachModule(EntryA), errOK);
    EXPECT_EQ(host.AttachModule(EntryFailing), errIMPORT_NOT_FOUND);
    EXPECT_EQ(host.AttachModule(EntrySilent), errMODULE_NOT_VALID);
    EXPECT_EQ(host.AttachModule(EntryB), warnMUTEX_OWNER_DIED);
    EXPECT_EQ(host.AttachModule(nullptr), errPARAMETER_INVALID);
    hOBJECT obj = nullptr;
    // EntryFailing registered 200 before it failed; its immediate unload removed it.
    EXPECT_EQ(host.CreateObject(host.root(), 200, &obj), errINTERFACE_NOT_FOUND);
    ASSERT_EQ(host.CreateObject(host.root(), 100, &obj), errOK);  // left open on purpose
    g_modules.push_back("end");
  }
  EXPECT_EQ(Host::Active(), nullptr);
  // F and S get their unload inside AttachModule, before B loads. At the end only B and A are
  // left, newest first.
  EXPECT_THAT(g_modules,
              ElementsAre("A100", "F100", "F101", "S100", "S101", "B100", "end", "B101", "A101"));
  EXPECT_THAT(g_log, ElementsAre("init", "close")) << "objects close before modules unload";
}

TEST(HostModules, NewestHostIsActiveUntilDestroyed) {
  Host outer(HostOptions{testing_util::TestNamespace() + ".outer", 0});
  {
    Host inner(HostOptions{testing_util::TestNamespace() + ".inner", 0});
    EXPECT_EQ(Host::Active(), &inner);
    EXPECT_EQ(inner.lock_namespace(), testing_util::TestNamespace() + ".inner");
  }
  EXPECT_EQ(Host::Active(), &outer);
  // The temporary host has no lock namespace set, so it falls back to the default, a u followed by
  // the effective user id. It is active only until the expression ends.
  EXPECT_EQ(Host().lock_namespace(), std::string("u").append(std::to_string(geteuid())));
}

}  // namespace
}  // namespace tavrin
