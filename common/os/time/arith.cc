// Arithmetic on times. Seconds are 32 bits wide, so every sum is formed in 64 and stops at the end of the range.
#include "timekeeping.h"

namespace {

// Normalises, adds, subtracts and checks timevals and timespecs, and converts them to nanoseconds
// and clock ticks. Sums and differences go through store, which settles a single carry or borrow,
// so the inputs need fractions that are already in range. The tick conversions end in
// timespectohz, which rounds up and gives at least 1.
constexpr time_t MAX_TIMER_SECONDS = 100'000'000;
constexpr int EARLY_SHIFT = 4;

// Stores a time whose fraction is at most one carry or borrow out of range.
template <int32_t PER_SECOND>
void store(time_t& seconds, int32_t& fraction, int64_t new_seconds, int64_t new_fraction) {
  // A borrow keeps the fraction from going negative even when the whole time is: 1.2 s less 1.4 s
  // gives a fraction of -200,000 usec, stored as -1 s and 800,000 usec.
  const int carry = new_fraction < 0 ? -1 : new_fraction >= PER_SECOND ? 1 : 0;
  seconds = saturate(new_seconds + carry);
  fraction = static_cast<int32_t>(new_fraction - carry * PER_SECOND);
}

void store(timeval* tv, int64_t seconds, int64_t usec) { store<MICROSEC>(tv->tv_sec, tv->tv_usec, seconds, usec); }
void store(timespec* ts, int64_t seconds, int64_t nsec) { store<NANOSEC>(ts->tv_sec, ts->tv_nsec, seconds, nsec); }

}  // namespace

void timevalfix(timeval* tv) { store(tv, tv->tv_sec, tv->tv_usec); }
void timespecfix(timespec* ts) { store(ts, ts->tv_sec, ts->tv_nsec); }

void timevaladd(timeval* a, const timeval* b) {
  store(a, int64_t{a->tv_sec} + b->tv_sec, int64_t{a->tv_usec} + b->tv_usec);
}

void timevalsub(timeval* a, const timeval* b) {
  store(a, int64_t{a->tv_sec} - b->tv_sec, int64_t{a->tv_usec} - b->tv_usec);
}

void timespecadd(timespec* a, const timespec* b) {
  store(a, int64_t{a->tv_sec} + b->tv_sec, int64_t{a->tv_nsec} + b->tv_nsec);
}

void timespecsub(timespec* a, const timespec* b) {
  store(a, int64_t{a->tv_sec} - b->tv_sec, int64_t{a->tv_nsec} - b->tv_nsec);
}

int itimerfix(timeval* tv, int minimum_usec) {
  if (tv->tv_sec < 0 || tv->tv_sec > MAX_TIMER_SECONDS || tv->tv_usec < 0 || tv->tv_usec >= MICROSEC) return EINVAL;
  // Zero means a stopped timer and stays zero, but a shorter wait than the minimum is raised to
  // it: 300 usec with a minimum of 500 becomes 500.
  if (tv->tv_sec == 0 && tv->tv_usec != 0) tv->tv_usec = max(tv->tv_usec, minimum_usec);
  return 0;
}

int itimerspecfix(const timespec* ts) {
  return ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= NANOSEC ? EINVAL : 0;
}

bool itimerdecr(itimerval* timer, int usec) {
  timeval& value = timer->it_value;
  store(&value, value.tv_sec, value.tv_usec - usec);
  if (value.tv_sec >= 0 && !is_zero(value)) return true;

  // What is left is zero or the overshoot, negated.
  if (is_zero(timer->it_interval)) {
    value = {};
  } else {
    // Carries the overshoot into the next period: 4,000 usec left, less a tick of 10,000, is
    // -6,000, and an interval of 50,000 then leaves 44,000.
    timevaladd(&value, &timer->it_interval);
  }
  return false;
}

void timeval_advance(timeval* expiry, const timeval* interval) {
  *expiry = to_timeval(next_period(to_nsec(*expiry), to_nsec(*interval), to_nsec(time_of_day())));
}

clock_t timespectohz(const timespec* target, timespec now) {
  timespec left;
  store(&left, int64_t{target->tv_sec} - now.tv_sec, int64_t{target->tv_nsec} - now.tv_nsec);
  return max(saturate(int64_t{left.tv_sec} * hz + div_round_up(left.tv_nsec, nsec_per_tick)), 1);
}

clock_t timespectohz_adj(const timespec* target, timespec now) {
  timespec left = *target;
  timespecsub(&left, &now);
  left.tv_sec -= left.tv_sec >> EARLY_SHIFT;
  left.tv_nsec -= left.tv_nsec >> EARLY_SHIFT;
  return timespectohz(&left, {});
}

clock_t hzto(const timeval* target) {
  const timespec exact{target->tv_sec, target->tv_usec * NSEC_PER_USEC};
  timespec last_tick;
  // Ticks are counted from the last one, not from the present moment. With 10 ms ticks, a target
  // 15 ms after the last tick needs 2; measured 8 ms into the tick, the 7 ms left would give 1 and
  // end too early.
  gethrestime_lasttick(&last_tick);
  return timespectohz(&exact, last_tick);
}

hrtime_t ts2hrt(const timespec* ts) { return int64_t{ts->tv_sec} * NANOSEC + ts->tv_nsec; }
hrtime_t tv2hrt(const timeval* tv) { return int64_t{tv->tv_sec} * NANOSEC + int64_t{tv->tv_usec} * NSEC_PER_USEC; }

void hrt2ts(hrtime_t ns, timespec* ts) {
  // Division truncates towards zero, so -1.5 s becomes -1 s and -500,000,000 ns, unlike the form
  // that store leaves.
  const int64_t seconds = ns / NANOSEC;
  *ts = {saturate(seconds), static_cast<int32_t>(ns - seconds * NANOSEC)};
}

void hrt2ts32(hrtime_t ns, timespec* ts) { hrt2ts(ns, ts); }

void hrt2tv(hrtime_t ns, timeval* tv) {
  const timespec ts = to_timespec(ns);
  *tv = {ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC};
}
