// The date-time imports: Now and DTIntervalGet, with a clock that tests can
// fix and make fail.
#include <time.h>

#include "host_impl.h"

namespace tavrin {
namespace {

// Answers the date-time imports: the import functions look up the active host and forward to its
// Impl, or return errNOT_FOUND when none is active. Each Impl method counts the call, then spends
// an injected failure, and only then checks its arguments and works out a result. The setters that
// tests use change the same state under the same mutex, so a call sees a clock setting or failure
// whole.
constexpr tDATETIME kNsPerDay = 86400ull * 1000000000ull;

// Counts a call against an injected failure; true when this call fails.
bool TakeFailure(int& count) {
  // Zero means no failure is pending. A positive count is used up one call at a time; a negative
  // one is never decremented, so calls fail until it is set again.
  if (count == 0) return false;
  if (count > 0) --count;
  return true;
}

}  // namespace

tERROR Host::Impl::Now(tDATETIME* out) {
  std::lock_guard lock(mu);
  ++counters.now_calls;
  if (TakeFailure(now_fail_count)) return now_fail_code;
  if (out == nullptr) return errPARAMETER_INVALID;
  if (fixed_clock) {
    *out = clock_ns;
    return errOK;
  }
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return errSYSTEM_FAILURE;
  *out = static_cast<tDATETIME>(ts.tv_sec) * 1000000000ull + static_cast<tDATETIME>(ts.tv_nsec);
  return errOK;
}

tERROR Host::Impl::IntervalGet(const tDATETIME* dt, const tDATETIME* base, int64_t* out_count,
                               int64_t unit) {
  std::lock_guard lock(mu);
  ++counters.interval_calls;
  if (TakeFailure(interval_fail_count)) return interval_fail_code;
  if (dt == nullptr || out_count == nullptr || unit <= 0) return errPARAMETER_INVALID;
  // The unsigned difference is read as signed, so a base later than dt gives a negative span. The
  // division drops the fraction towards zero: 36 hours in units of a day give 1, and -36 hours
  // give -1.
  const int64_t span = static_cast<int64_t>(*dt - (base ? *base : 0));
  *out_count = span / unit;
  return errOK;
}

void Host::SetClock(tDATETIME ns) {
  std::lock_guard lock(impl_->mu);
  impl_->fixed_clock = true;
  impl_->clock_ns = ns;
}

void Host::SetClockDay(uint32_t day) { SetClock(static_cast<tDATETIME>(day) * kNsPerDay); }

void Host::UseSystemClock() {
  std::lock_guard lock(impl_->mu);
  impl_->fixed_clock = false;
}

void Host::FailNow(tERROR code, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->now_fail_code = code;
  // errOK cancels a pending failure, whatever count is passed.
  impl_->now_fail_count = code == errOK ? 0 : count;
}

void Host::FailDTIntervalGet(tERROR code, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->interval_fail_code = code;
  impl_->interval_fail_count = code == errOK ? 0 : count;
}

tERROR ImportNow(tDATETIME* out) {
  Host::Impl* host = Host::Impl::ActiveImpl();
  return host ? host->Now(out) : errNOT_FOUND;
}

tERROR ImportDTIntervalGet(const tDATETIME* dt, const tDATETIME* base, int64_t* out_count,
                           int64_t unit) {
  Host::Impl* host = Host::Impl::ActiveImpl();
  return host ? host->IntervalGet(dt, base, out_count, unit) : errNOT_FOUND;
}

}  // namespace tavrin
