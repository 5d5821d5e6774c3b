// Import resolution from the host's export table.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "tavrin/host.h"
#include "test_util.h"

namespace tavrin {
namespace {

using testing_util::HostTest;

// Drives the two import services through the root object's sys table: one fills a whole table of
// slots, the other a single slot. Both helpers hand in the root unless a test passes another
// object. The tests then cast a filled slot to its function type and call it, which shows that the
// pointer reaches this host's clock or trace callback. FailImportTable and FailImportFunction
// force an error that lasts until they are called again with errOK.
class Import : public HostTest {
 protected:
  tERROR Table(const tvImportEntry* table, tDWORD* count, hOBJECT on = nullptr) {
    return host_.root()->sys->ResolveImportTable(on ? on : host_.root(), count, table, 58006);
  }
  tERROR Function(void** slot, tDWORD module, tDWORD id, hOBJECT on = nullptr) {
    return host_.root()->sys->ResolveImportFunction(on ? on : host_.root(), slot, module, id, 2);
  }
};

TEST_F(Import, TableIsResolvedWholeOrNotAtAll) {
  void* now = nullptr;
  void* interval = nullptr;
  tvImportEntry table[] = {{&now, TV_MODULE_DATETIME, TV_FN_NOW},
                           {&interval, TV_MODULE_KERNEL, TV_FN_DT_INTERVAL_GET},
                           {nullptr, 0, 0}};
  // Starts at a value this table cannot produce, so the 2 below must have been written by the
  // call; the terminating entry is not counted.
  tDWORD count = 99;
  ASSERT_EQ(Table(table, &count), errOK);
  EXPECT_EQ(count, 2u);
  // Set after the import was resolved: the function reads the clock when it is called, not when it
  // is looked up.
  host_.SetClock(77);
  tDATETIME t = 0;
  EXPECT_EQ(reinterpret_cast<tvNowFn>(now)(&t), errOK);
  EXPECT_EQ(t, 77u);
  EXPECT_NE(interval, nullptr);

  void* a = nullptr;
  void* b = nullptr;
  // The first entry alone would resolve. Its slot stays null because the second entry fails, and
  // the count falls from 2 back to 0.
  const tvImportEntry bad[] = {{&a, TV_MODULE_DATETIME, TV_FN_NOW},
                               {&b, TV_MODULE_KERNEL, TV_FN_NOW},  // wrong module
                               {nullptr, 0, 0}};
  EXPECT_EQ(Table(bad, &count), errIMPORT_NOT_FOUND);
  EXPECT_EQ(a, nullptr) << "nothing filled";
  EXPECT_EQ(count, 0u);

  host_.FailImportTable(errACCESS_DENIED);
  EXPECT_EQ(Table(table, &count), errACCESS_DENIED);
  host_.FailImportTable(errOK);
  EXPECT_EQ(Table(table, nullptr), errOK);
  EXPECT_EQ(Table(nullptr, nullptr), errPARAMETER_INVALID);
}

// tvTraceFn takes a va_list, which has to be built inside a variadic function.
tERROR CallTrace(tvTraceFn fn, hOBJECT obj, tDWORD level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const tERROR r = fn(obj, level, format, args);
  va_end(args);
  return r;
}

TEST_F(Import, TraceFunctionGoesToTheActiveHost) {
  std::vector<std::string> lines;
  host_.TraceToCallback([&](hOBJECT, tDWORD, const std::string& l) { lines.push_back(l); });
  host_.SetTraceLevel(kTraceDetail);
  void* slot = nullptr;
  ASSERT_EQ(Function(&slot, TV_MODULE_KERNEL, TV_FN_TRACE), errOK);
  // %d takes the 5, and %terr takes errNOT_FOUND and prints its name followed by its code in hex.
  EXPECT_EQ(CallTrace(reinterpret_cast<tvTraceFn>(slot), host_.root(), kTraceError,
                      "velk\tx=%d %terr", 5, errNOT_FOUND),
            errOK);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "velk\tx=5 errNOT_FOUND (0x80000047)");

  void* other = nullptr;
  EXPECT_EQ(Function(&other, TV_MODULE_DATETIME, TV_FN_TRACE), errIMPORT_NOT_FOUND);
  EXPECT_EQ(Function(nullptr, TV_MODULE_KERNEL, TV_FN_TRACE), errPARAMETER_INVALID);
  host_.FailImportFunction(errNOT_SUPPORTED);
  EXPECT_EQ(Function(&other, TV_MODULE_KERNEL, TV_FN_TRACE), errNOT_SUPPORTED);
  EXPECT_EQ(other, nullptr);
  host_.FailImportFunction(errOK);
  EXPECT_EQ(Function(&other, TV_MODULE_KERNEL, TV_FN_TRACE), errOK);
}

TEST_F(Import, OnlyTheRootResolves) {
  hOBJECT m = nullptr;
  ASSERT_EQ(host_.CreateObject(host_.root(), TV_IID_MUTEX, &m), errOK);
  void* slot = nullptr;
  const tvImportEntry table[] = {{&slot, TV_MODULE_DATETIME, TV_FN_NOW}, {nullptr, 0, 0}};
  EXPECT_EQ(Table(table, nullptr, m), errOBJECT_NOT_ROOT);
  EXPECT_EQ(Function(&slot, TV_MODULE_KERNEL, TV_FN_TRACE, m), errOBJECT_NOT_ROOT);
  // The copy has the root's contents at another address, so it is refused as an unknown object and
  // not as a known one that is no root.
  tvObject forged = *host_.root();
  EXPECT_EQ(Table(table, nullptr, &forged), errPARAMETER_INVALID);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(host_.CloseObject(m), errOK);
}

hOBJECT NamedMutex(Host& host, const char* name) {
  hOBJECT m = nullptr;
  if (host.CreateObject(host.root(), TV_IID_MUTEX, &m) != errOK ||
      m->sys->SetStringProperty(m, nullptr, TV_PROP_OBJECT_NAME, name,
                                static_cast<tDWORD>(std::strlen(name) + 1), -12) != errOK ||
      host.CompleteObject(m) != errOK)
    return nullptr;
  return m;
}

// Two mutex objects name one lock exactly when their names and lock
// namespaces are the same; the identity tells it.
TEST_F(Import, AMutexIdentityTellsWhichLockItIs) {
  void* slot = nullptr;
  ASSERT_EQ(Function(&slot, TV_MODULE_KERNEL, TV_FN_MUTEX_IDENTITY), errOK);
  const auto identity = reinterpret_cast<tvMutexIdentityFn>(slot);
  const auto text = [&](hOBJECT m) {
    char out[256] = "";
    const tERROR r = identity(m, out, sizeof out);
    return r == errOK ? std::string(out) : "error " + std::to_string(r);
  };
  hOBJECT a = NamedMutex(host_, "VELKv2");
  hOBJECT b = NamedMutex(host_, "VELKv2");
  hOBJECT other = NamedMutex(host_, "other");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(text(a), Host::LockSegmentName(ns_, "VELKv2"));
  EXPECT_EQ(text(a), text(b));
  EXPECT_NE(text(a), text(other));
  char small[4];
  EXPECT_EQ(identity(a, small, sizeof small), errBUFFER_TOO_SMALL);
  EXPECT_EQ(identity(host_.root(), small, sizeof small), errPARAMETER_INVALID);
  hOBJECT incomplete = nullptr;
  ASSERT_EQ(host_.CreateObject(host_.root(), TV_IID_MUTEX, &incomplete), errOK);
  EXPECT_EQ(text(incomplete), "error " + std::to_string(errOBJECT_NOT_COMPLETE));
  const std::string here = text(a);
  {
    Host elsewhere(HostOptions{ns_ + ".elsewhere", 0});
    hOBJECT there = NamedMutex(elsewhere, "VELKv2");
    ASSERT_NE(there, nullptr);
    EXPECT_NE(text(there), here) << "another namespace, another lock";
    EXPECT_EQ(elsewhere.CloseObject(there), errOK);
  }
  Host::RemoveLockNamespace(ns_ + ".elsewhere");
  for (hOBJECT m : {incomplete, other, b, a}) EXPECT_EQ(host_.CloseObject(m), errOK);
}

}  // namespace
}  // namespace tavrin
