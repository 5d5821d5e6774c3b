/*
 * Provokes real faults inside and outside guards and checks the code that Guarded returns. ReadAt
 * does the faulting by reading low addresses, which are not mapped, or a page beyond the end of a
 * file. The cases cover repeated, nested and concurrent guards, and a fault with no guard active.
 */
#include "platform/guard.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace velk::platform {
namespace {

volatile int g_sink;

// Through a volatile pointer, so that the compiler cannot see the address.
__attribute__((noinline)) void ReadAt(uintptr_t address) {
  volatile int* volatile p = reinterpret_cast<volatile int*>(address);
  g_sink = *p;
}

TEST(FaultGuard, ABodyThatCompletesReportsNoFault) {
  int ran = 0;
  EXPECT_EQ(Guarded([&] { ran = 1; }), kNoFault);
  EXPECT_EQ(ran, 1);
}

TEST(FaultGuard, CatchesAccessViolationsAgainAndAgain) {
  // Repeated because a first catch proves little: were the signal left blocked by the jump, the
  // second round would end the process.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Guarded([] { ReadAt(8); }), kAccessViolation);
}

TEST(FaultGuard, ReportsSigbusAsAnInPageError) {
  // A mapping of a file beyond its end raises SIGBUS when touched.
  char path[] = "/tmp/velk-guard-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  // The file is still empty, so even the first page of the mapping lies beyond its end. The
  // mapping itself succeeds; only touching it raises the signal.
  void* view = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(view, MAP_FAILED);
  EXPECT_EQ(Guarded([&] { ReadAt(reinterpret_cast<uintptr_t>(view)); }), kInPageError);
  munmap(view, 4096);
  close(fd);
}

TEST(FaultGuard, CatchesCppExceptions) {
  EXPECT_EQ(Guarded([] { throw std::runtime_error("x"); }), kCppException);
}

TEST(FaultGuard, NestedGuardsCatchInTheInnermost) {
  uint32_t inner = kNoFault;
  const uint32_t outer = Guarded([&] {
    inner = Guarded([] { ReadAt(16); });
    ReadAt(24);  // the outer guard is still active afterwards
  });
  EXPECT_EQ(inner, kAccessViolation);
  EXPECT_EQ(outer, kAccessViolation);
}

TEST(FaultGuard, EachThreadHasItsOwnGuard) {
  uint32_t codes[4] = {};
  std::thread threads[4];
  for (int i = 0; i < 4; ++i)
    threads[i] = std::thread([&codes, i] {
      // Another fault code would leave its bits in the sum: 0xC0000005 | 0xC0000006 gives
      // 0xC0000007, which fails the comparison below.
      for (int n = 0; n < 100; ++n) codes[i] |= Guarded([] { ReadAt(32); });
    });
  for (auto& t : threads) t.join();
  for (uint32_t c : codes) EXPECT_EQ(c, kAccessViolation);
}

TEST(FaultGuardDeathTest, AFaultOutsideAnyGuardStillEndsTheProcess) {
  // This style runs the test in a freshly started process instead of a bare fork, which suits a
  // program that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(Guarded([] {}), kNoFault);  // handlers installed
  // The completed guard above has set t_active_guard back to null, so OnFault passes the signal
  // on.
  EXPECT_DEATH(ReadAt(40), "");
}

}  // namespace
}  // namespace velk::platform
