/*
 * Tests the day clock against a host whose time can be set and whose clock calls are counted and
 * can be made to fail. The cases follow one object's DayCounter through a full period of 256
 * calls, check that objects do not share it, and show what a failed refresh leaves behind.
 */
#include "store/day_clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/module_test.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

class DayClockTest : public testing::ModuleTest {};

TEST_F(DayClockTest, RefreshesOnTheFirstCallAndEvery256th) {
  hOBJECT obj = NewObject();
  host().SetClockDay(1000);
  uint32_t day = 0;
  ASSERT_EQ(GetCurrentDay(obj, &day), errOK);
  EXPECT_EQ(day, 1000u);
  EXPECT_EQ(host().stats().now_calls, 1u);
  EXPECT_EQ(host().stats().interval_calls, 1u);

  host().SetClockDay(1001);
  // Calls 2 to 256 find the counter at 1 to 255 and get the cached day, although the clock has
  // moved on. Call 257 finds it at 256, a multiple of 256, and refreshes.
  for (int call = 2; call <= 256; ++call) {
    ASSERT_EQ(GetCurrentDay(obj, &day), errOK);
    ASSERT_EQ(day, 1000u) << "call " << call;
  }
  EXPECT_EQ(host().stats().now_calls, 1u);
  ASSERT_EQ(GetCurrentDay(obj, &day), errOK);  // call 257
  EXPECT_EQ(day, 1001u);
  EXPECT_EQ(host().stats().now_calls, 2u);
}

// With a shared counter the second object would get a cached day and now_calls would stay at 1.
TEST_F(DayClockTest, TheCounterBelongsToTheObject) {
  hOBJECT a = NewObject();
  hOBJECT b = NewObject();
  host().SetClockDay(7);
  uint32_t day = 0;
  ASSERT_EQ(GetCurrentDay(a, &day), errOK);
  ASSERT_EQ(GetCurrentDay(b, &day), errOK);
  EXPECT_EQ(host().stats().now_calls, 2u);
}

struct FailureCase {
  const char* name;
  bool fail_now;
  const char* message;
};

class DayClockFailureTest : public DayClockTest,
                            public ::testing::WithParamInterface<FailureCase> {};

// The failed call has still advanced the counter, so the next 255 calls succeed with the
// zero-filled CachedDay. Only call 257 asks the clock again.
TEST_P(DayClockFailureTest, AFailedFirstRefreshWritesNoDayThenDayZeroIsCached) {
  hOBJECT obj = NewObject();
  host().SetClockDay(500);
  if (GetParam().fail_now)
    host().FailNow(errNOT_SUPPORTED, 1);
  else
    host().FailDTIntervalGet(errNOT_SUPPORTED, 1);
  uint32_t day = 12345;
  EXPECT_EQ(GetCurrentDay(obj, &day), errNOT_SUPPORTED);
  EXPECT_EQ(day, 12345u);
  EXPECT_EQ(CountLines(GetParam().message, 300), 1);
  for (int call = 2; call <= 256; ++call) {
    ASSERT_EQ(GetCurrentDay(obj, &day), errOK);
    ASSERT_EQ(day, 0u);
  }
  ASSERT_EQ(GetCurrentDay(obj, &day), errOK);
  EXPECT_EQ(day, 500u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DayClockFailureTest,
    ::testing::Values(FailureCase{"Now", true, "velk\tNow() failed with errNOT_SUPPORTED"},
                      FailureCase{"DTIntervalGet", false,
                                  "velk\tDTIntervalGet() failed with errNOT_SUPPORTED"}),
    [](const auto& info) { return std::string(info.param.name); });

// Midnight may pass between the two readings, hence the tolerance of one day.
TEST_F(DayClockTest, UsesTheRealClockByDefault) {
  hOBJECT obj = NewObject();
  uint32_t day = 0;
  ASSERT_EQ(GetCurrentDay(obj, &day), errOK);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto today = std::chrono::duration_cast<std::chrono::hours>(now).count() / 24;
  EXPECT_NEAR(static_cast<double>(day), static_cast<double>(today), 1.0);
}

}  // namespace
}  // namespace velk
