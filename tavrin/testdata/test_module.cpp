// A tiny module for the host's module-loading tests.
//
// On TV_REASON_LOAD it registers interface kTestIid, whose method 0 writes
// 42; every reason it is called with is traced at level 500 as
// "test module: reason N", so that a test sees the calls in its trace sink.
// Variants (compile definitions): TEST_MODULE_NO_ENTRY exports no entry
// point, TEST_MODULE_FAIL_LOAD refuses the load with errIMPORT_NOT_FOUND.
#include "tavrin/abi.h"
#include "tavrin/errors.h"

namespace {

constexpr tDWORD kTestPid = 4711;

tvTraceFn g_trace = nullptr;

void TraceLine(hOBJECT root, const char* format, ...) {
  if (g_trace == nullptr) return;
  va_list args;
  va_start(args, format);
  g_trace(root, 500, format, args);
  va_end(args);
}

#ifndef TEST_MODULE_FAIL_LOAD
// What the variant that refuses its load never registers.
constexpr tDWORD kTestIid = 4711;

tERROR Answer(hOBJECT, tDWORD* out) {
  *out = 42;
  return errOK;
}

const tvMethod kMethods[] = {reinterpret_cast<tvMethod>(&Answer)};
#endif

tDWORD Entry(hOBJECT root, tDWORD reason, tERROR* result) {
  if (reason != TV_REASON_LOAD && reason != TV_REASON_UNLOAD) return 1;
  if (g_trace == nullptr) {
    root->sys->ResolveImportFunction(root, reinterpret_cast<void**>(&g_trace), TV_MODULE_KERNEL,
                                     TV_FN_TRACE, kTestPid);
  }
  TraceLine(root, "test module: reason %u", reason);
  if (reason == TV_REASON_UNLOAD) return 1;
#ifdef TEST_MODULE_FAIL_LOAD
  *result = errIMPORT_NOT_FOUND;
  return 0;
#else
  *result = root->sys->RegisterInterface(root, kTestIid, kTestPid, 0, 1, 0, nullptr, 0, kMethods, 1,
                                         nullptr, 0, 4, 0);
  return *result >= 0;
#endif
}

}  // namespace

#ifndef TEST_MODULE_NO_ENTRY
extern "C" __attribute__((visibility("default"))) tDWORD TavrinModuleEntry(hOBJECT root,
                                                                           tDWORD reason,
                                                                           tERROR* result) {
  return Entry(root, reason, result);
}
#else
extern "C" __attribute__((visibility("default"))) tDWORD SomeOtherEntry(hOBJECT root, tDWORD reason,
                                                                        tERROR* result) {
  return Entry(root, reason, result);
}
#endif
