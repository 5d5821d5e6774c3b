// The date-time imports: the fixed clock, the real clock and their failures.
#include <gtest/gtest.h>
#include <time.h>

#include "tavrin/host.h"
#include "test_util.h"

namespace tavrin {
namespace {

using testing_util::HostTest;

// Checks the date-time functions through the pointers that the host's import resolution fills in,
// so each call takes a module's route. The host's setters choose the time or the failure, and the
// tests then compare results and call counts. Days are whole multiples of kDay in nanoseconds.
constexpr int64_t kDay = 86400000000000ll;

class Clock : public HostTest {
 protected:
  // The functions as a module gets them.
  void SetUp() override {
    const tvImportEntry table[] = {
        {reinterpret_cast<void**>(&now_), TV_MODULE_DATETIME, TV_FN_NOW},
        {reinterpret_cast<void**>(&interval_), TV_MODULE_KERNEL, TV_FN_DT_INTERVAL_GET},
        {nullptr, 0, 0}};
    ASSERT_EQ(host_.root()->sys->ResolveImportTable(host_.root(), nullptr, table, 58006), errOK);
  }
  tvNowFn now_ = nullptr;
  tvDTIntervalGetFn interval_ = nullptr;
};

TEST_F(Clock, FixedDayAndIntervals) {
  host_.SetClockDay(19000);
  tDATETIME now = 0;
  ASSERT_EQ(now_(&now), errOK);
  EXPECT_EQ(now, 19000ull * kDay);
  int64_t days = 0;
  ASSERT_EQ(interval_(&now, nullptr, &days, kDay), errOK);
  EXPECT_EQ(days, 19000);
  // One nanosecond into day 18990, so the span to day 19000 is just short of ten days and
  // truncates to 9.
  const tDATETIME base = 18990ull * kDay + 1;
  ASSERT_EQ(interval_(&now, &base, &days, kDay), errOK);
  EXPECT_EQ(days, 9) << "truncated";
  EXPECT_EQ(interval_(&now, nullptr, &days, 0), errPARAMETER_INVALID);
  EXPECT_EQ(interval_(&now, nullptr, &days, -kDay), errPARAMETER_INVALID);
  EXPECT_EQ(now_(nullptr), errPARAMETER_INVALID);
  host_.SetClock(12345);
  ASSERT_EQ(now_(&now), errOK);
  EXPECT_EQ(now, 12345u);
}

TEST_F(Clock, SystemClockIsRealTimeInNanoseconds) {
  timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  tDATETIME now = 0;
  ASSERT_EQ(now_(&now), errOK);
  clock_gettime(CLOCK_REALTIME, &after);
  // The two readings around the call bracket its result, which holds as long as the system time is
  // not set back in between.
  EXPECT_GE(now, before.tv_sec * 1000000000ull + before.tv_nsec);
  EXPECT_LE(now, after.tv_sec * 1000000000ull + after.tv_nsec);
}

TEST_F(Clock, InjectedFailuresCountDownAndCallsAreCounted) {
  host_.SetClockDay(1);
  tDATETIME now = 7;
  host_.FailNow(errGENERIC_FAILURE, 2);
  EXPECT_EQ(now_(&now), errGENERIC_FAILURE);
  EXPECT_EQ(now_(&now), errGENERIC_FAILURE);
  EXPECT_EQ(now, 7u) << "a failed call writes nothing";
  EXPECT_EQ(now_(&now), errOK);

  int64_t days = 0;
  // No count is given, and the failure lasts over all three calls until errOK clears it.
  host_.FailDTIntervalGet(errNOT_SUPPORTED);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(interval_(&now, nullptr, &days, kDay), errNOT_SUPPORTED);
  host_.FailDTIntervalGet(errOK);
  EXPECT_EQ(interval_(&now, nullptr, &days, kDay), errOK);
  // The successful Now call above stored the start of day 1, and a null base counts from zero.
  EXPECT_EQ(days, 1);
  // Failed calls count too: two failures and one success for Now, three and one for the interval.
  EXPECT_EQ(host_.stats().now_calls, 3u);
  EXPECT_EQ(host_.stats().interval_calls, 4u);
}

}  // namespace
}  // namespace tavrin
